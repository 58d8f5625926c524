// A recipe: every choice of a run beyond its positional arguments, as one
// value made once from the command line (cli/command_line.h) and handed
// down to set-up, the pass, the tiler, the clipper and the codec.
//
// The default Recipe is a run without options: grid mode, no overlap,
// the aspect keep rule, no empty tile, OpenCV's JPEG quality, the EXIF
// orientation applied, tiles re-encoded, no list and no manifest, Pascal
// VOC in and out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "annotation/clip.h"
#include "annotation/sample.h"
#include "codec/raster.h"
#include "codec/tile_format.h"
#include "driver/shard.h"
#include "host/version.h"
#include "tiling/scales.h"
#include "tiling/tiling.h"

namespace morvell {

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
  // --scales: each picture resized by each of these and tiled again, in
  // this order; {1} is the picture as it is (tile names and manifest as
  // without the option).
  std::vector<double> scales{1.0};
  // TIFF pictures' values mapped linearly onto 0-255; needed for rasters
  // of other than 8-bit pixels.
  std::optional<RasterScale> rescale;
  std::string list_file;      // empty: none
  std::string manifest_file;  // empty: none
  Format from = Format::kVoc;
  Format to = Format::kVoc;
  std::string classes_file;  // empty: none
  std::string coco_json;     // empty: IN_DIR/annotations.json
  bool skip_crowd = false;   // drop COCO crowd and RLE annotations
  // GeoJSON: the features' property that names their class.
  std::string class_property = "class";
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

  // True when --scales asks for more than the picture as it is.
  bool multi_scale() const { return is_multi_scale(scales); }
};

}  // namespace morvell
