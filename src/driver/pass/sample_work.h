// The work of one sample (compute_sample()): its picture read and tiled,
// each tile clipped under the recipe's keep rule, and each tile to write
// handed on, its annotation written and its picture encoded, in index
// order, for the pass to stage and commit. What the tiles' commit, the
// counts, the preview and the host's values need of the sample is kept in
// its SampleWork.
//
// Each sample's annotation is parsed once, at its first tile, and every
// tile clips its own copy, so each tile starts from the annotation as
// stored. Failures are the host's error kinds, thrown at the first one in
// the host's order.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "annotation/geojson.h"
#include "annotation/sample.h"
#include "codec/raster.h"
#include "driver/pass/pass.h"
#include "driver/preview.h"
#include "driver/run_summary.h"
#include "driver/setup.h"
#include "host/paths.h"
#include "tiling/grid.h"
#include "tiling/tiling.h"

namespace morvell {

// One tile to write, ready for its commit.
struct TileOutput {
  std::int64_t idx = 0;
  TilePosition position;
  std::string new_name, label_out_file, jpg_out_file;
  std::string label, jpeg;  // label: none where label_out_file is empty (COCO)
  std::vector<KeptObject> objects;  // COCO: the tile's annotations
  // What the records say of it.
  std::string sample;
  std::int64_t source_w = 0, source_h = 0;  // the picture before --scales
  double scale = 1;                         // the picture's resize (--scales)
  std::size_t boxes = 0;
  bool empty = false;  // kept by --keep-empty
  // The annotation is renamed into place before the picture (YOLO: a
  // picture without its label would be taken as a background sample).
  bool label_first = false;
  BoxCounts counts;  // its boxes' outcomes
  // A file beside the tile's picture (a georeferenced tile's world file
  // and .aux.xml), renamed into place before the picture.
  struct SideFile {
    std::string target, text, staged;
  };
  std::vector<SideFile> side_files;
  // The tile's source on the map, where it has a place there; the
  // manifest gives it before the sample's first row.
  std::shared_ptr<const MapPlace> map_place;
  // The temporary files they were written to before their commit, and
  // the bytes written there.
  std::string jpg_staged, label_staged;
  std::size_t staged_bytes = 0;
};

// What the commit and the pass's observers need of one sample.
struct SampleWork {
  std::string name, ext, jpg_in_file, label_in_file;
  bool has_tile = false;
  std::int64_t last_idx = 0;
  TilePosition last_position;
  std::vector<TileOutput> tiles;  // parallel pass only
  std::exception_ptr error;       // the failure met after `tiles`
  // With --lossless: tiles that are the whole picture copied from its
  // coded data, tiles cut from the coefficients, and tiles re-encoded.
  std::int64_t copied_tiles = 0, lossless_tiles = 0, reencoded_tiles = 0;
  // What is counted of the sample beyond its written tiles.
  BoxCounts skipped;  // the outcomes on tiles not written
  PicturePath picture_path = PicturePath::kFallback;
  // The raster's place on the map, for labels in map coordinates.
  std::optional<MapFrame> map_frame;
  // --preview: whether this sample is drawn, what the pass decided for it,
  // and the picture drawn.
  bool preview = false;
  std::optional<SampleDecisions> decisions;
  std::string preview_png;
};

// Where a sample's tiles to write go, one at a time.
using EmitTile = std::function<void(TileOutput&&)>;

// Reads, tiles, clips and encodes the sample of the names entry `entry`,
// handing every tile to write to `emit` in index order. Throws at the first
// failure, emit's included. `poll` is called between tiles; `writes` stages the
// tiles of a picture too large to hold them all (driver/pass/stream_sample.h).
// w.preview says whether the sample is drawn: w.preview_png is then its
// picture. A streamed picture or a raster of many tiles is cut on
// options.jobs threads (stream_sample(), raster_sample()). With several
// scales (--scales) the picture is decoded whole once and tiled at each
// scale in turn, from a resized copy that lives while that scale's tiles
// are cut.
void compute_sample(const Layout& layout, const PassOptions& options,
                    const std::string& entry, const std::function<void()>& poll,
                    AtomicWrites& writes, SampleWork& w, const EmitTile& emit);

// One scale of a sample's multi-scale pass (--scales): the picture's
// resize and its size before it, and the sample as read at that size,
// parsed at the first tile of any scale and kept for the others.
struct ScaleStep {
  double scale = 1;
  std::size_t index = 0;  // among the recipe's scales
  std::int64_t source_width = 0, source_height = 0;
  std::optional<Sample>* source = nullptr;
};

// Whether a tile's pixels are all the picture's nodata: such a tile is
// empty, whatever boxes it meets.
using BlankTile = std::function<bool(const TilePosition&)>;

// Visits the sample's tiles in index order: parses the annotation at the
// first, clips every visited tile under the recipe's keep rule and hands
// each tile to write to `kept`, its annotation written, its picture not
// yet encoded. A tile that keeps no box is written only when it holds
// pixels and --keep-empty picks it; a tile that `blank` (where given)
// finds blank is not written, and the boxes it would keep count as
// dropped. With `step`, `tiling` is of the
// picture resized by step->scale: its labels are scaled with it, its tiles
// named by scaled_tile_name(), and --keep-empty's choice is made for
// "{name}-s{scale}" at scales other than 1. Throws at the first failure.
void clip_tiles(const Layout& layout, const Tiling& tiling,
                const std::function<void()>& poll, SampleWork& w,
                const EmitTile& kept, const ScaleStep* step = nullptr,
                const BlankTile& blank = {});

}  // namespace morvell
