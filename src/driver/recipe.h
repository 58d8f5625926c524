// A recipe: every choice of a run beyond its positional arguments, as one
// value made once from the command line (cli/command_line.h) and handed
// down to set-up, the pass, the tiler, the clipper and the codec.
//
// The default Recipe is a run without options: grid mode, no overlap,
// the aspect keep rule, no empty tile, OpenCV's JPEG quality, the EXIF
// orientation applied, tiles re-encoded, no list and no manifest, Pascal
// VOC in and out.
//
// A shard (--shard K/N) is one of N contiguous blocks of the sample list,
// so that N runs, on one machine or many, share one job: each writes its
// block's tiles and its own list and manifest, and the N shards together
// give exactly one run's files, lines and rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "annotation/clip.h"
#include "annotation/sample.h"
#include "codec/tile_format.h"
#include "host/version.h"
#include "tiling/tiling.h"

namespace morvell {

// The block of the sample list a run takes: K of N. A run without --shard
// is the single block 0 of 1.
struct Shard {
  std::int64_t index = 0;  // K, 0 <= K < N
  std::int64_t count = 1;  // N
  bool given = false;      // --shard given: the records are per shard
};

struct Recipe {
  Geometry geometry;
  int pad_value = 0;  // pixels of pad tiles past the picture
  KeepRule keep;
  double keep_empty = 0;  // the fraction of empty tiles written
  std::uint64_t seed = 0;
  int quality = 95;
  TileFormat tile_format = TileFormat::kJpeg;  // the tiles' files
  bool ignore_orientation = false;
  // Tiles on the JPEG's iMCU grid cut from its coefficients, not re-encoded.
  bool lossless = false;
  std::string list_file;      // empty: none
  std::string manifest_file;  // empty: none
  Format from = Format::kVoc;
  Format to = Format::kVoc;
  std::string classes_file;  // empty: none
  std::string coco_json;     // empty: IN_DIR/annotations.json
  bool skip_crowd = false;   // drop COCO crowd and RLE annotations
  Shard shard;
  // What the run shows of itself; none of it changes the dataset written.
  std::string preview_dir;  // empty: no preview pictures
  std::int64_t preview_count = 16;
  std::int64_t preview_width = 1600;
  bool quiet = false;  // no run summary on standard error

  // The lines that describe every value that shapes the dataset, defaults
  // included, as "--option value" (the manifest's comment lines); --shard
  // only when it was given, as the K/N the run took.
  std::vector<std::string> describe() const;
};

// The samples [first, end) of shard K of N over a list of `count`: N
// contiguous blocks in list order, of count / N samples each, the first
// count % N of them one longer (blocks past the list's end are empty).
struct SampleBlock {
  std::size_t first = 0;
  std::size_t end = 0;
};
SampleBlock shard_block(std::size_t count, const Shard& shard);

// The file a run writes for a list or manifest given as `file`: itself
// without --shard, else with ".K" before its extension ("m.csv" as
// "m.3.csv", "m" as "m.3"), so that the shards of a job never share one.
// An empty name (no such file) stays empty.
std::string shard_file(const std::string& file, const Shard& shard);

// True when the empty tile `idx` of sample `name` is written under
// keep_empty `fraction`: a hash of (name, idx, seed), so the choice is the
// same in every run, for any number of threads and any list order.
bool keep_empty_tile(const std::string& name, std::int64_t idx,
                     std::uint64_t seed, double fraction);

}  // namespace morvell
