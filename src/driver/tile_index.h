// The tiles a run would write, found without writing or decoding anything
// (index_tiles()), and one tile's pixels decoded on demand (read_tile()):
// a reader of the dataset as tiles straight from its sources, such as the
// module's Dataset.
//
// The index walks the samples of read_layout() (driver/setup.h) in the
// pass's order, takes each picture's size from its headers (a picture the
// fast decoder cannot read is decoded once for its size), and clips its
// annotation for every tile with the pass's own clip_tiles(): the recipe's
// tiling, keep rule and --keep-empty choice. Its tiles are those the
// program writes with the same recipe, in the same order, and their
// objects are those of the tiles' annotations, with class ids of
// Layout::classes. With several scales (--scales) each picture is tiled
// at each scale in turn, as the pass tiles its resized copies: the tiles'
// rectangles and objects are in the resized picture's pixels, and their
// pixels are read by a ScaledTileReader.
//
// Errors are the pass's for the same input (the annotation's, the grid
// count's), and ValueError naming a picture that is missing or cannot be
// decoded, or that changed size since it was indexed; with several
// scales, ValueError for a TIFF picture of a layout that reads rasters a
// window at a time, as the pass refuses it.
#pragma once

#include <cstdint>
#include <limits>
#include <mutex>
#include <opencv2/core/mat.hpp>
#include <string>
#include <vector>

#include "annotation/sample.h"
#include "driver/layout.h"
#include "host/position.h"
#include "tiling/scales.h"

namespace morvell {

struct IndexedSample {
  std::string name;          // the sample name (names entry less extension)
  std::string picture_file;  // its source picture
  std::int64_t width = 0, height = 0;
};

struct IndexedTile {
  std::size_t sample = 0;  // in TileIndex::samples
  std::int64_t idx = 0;    // the tile's index in its sample: its name's end
  TilePosition rect;       // in the source picture; pad tiles run past it
  std::vector<KeptObject> objects;  // in tile pixels
  std::size_t scale = 0;            // in TileIndex::scales
};

struct TileIndex {
  std::vector<double> scales{1.0};     // the recipe's (Recipe::scales)
  std::vector<IndexedSample> samples;  // those with at least one tile
  std::vector<IndexedTile> tiles;      // scale by scale within a sample

  bool multi_scale() const { return is_multi_scale(scales); }
};

// The layout's recipe must write COCO (Recipe::to), whose tiles carry their
// objects with class ids; `layout` is read_layout()'s.
TileIndex index_tiles(const Layout& layout);

// The tile's name, as the program writes its files: "{sample}-{idx}", or
// scaled_tile_name()'s with several scales.
std::string indexed_tile_name(const TileIndex& index, const IndexedTile& tile);

// The tile's pixels, 8-bit BGR, as the program encodes them: the JPEG's
// region alone decoded where the fast decoder reads it
// (codec/region.h), else the whole picture decoded and the tile taken; pad
// pixels `pad_value`. Safe to call from several threads at once. For an
// index of one scale.
cv::Mat read_tile(const IndexedSample& sample, const TilePosition& rect,
                  int pad_value, bool apply_orientation);

// The pixels of an index's tiles at any of its scales, as the pass makes
// them for --scales: the sample's picture decoded whole, resized to the
// tile's scale (resize_to_scale(); at scale 1 taken as it is) and the tile
// taken from it, pad pixels `pad_value`. The picture last decoded and the
// one last resized are kept, so that a sample's tiles read in the index's
// order decode it once and resize it once per scale. Safe to call from
// several threads at once; one reader serves one index.
class ScaledTileReader {
 public:
  cv::Mat read(const TileIndex& index, const IndexedTile& tile, int pad_value,
               bool apply_orientation);

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::mutex mutex_;
  std::size_t decoded_sample_ = kNone;
  cv::Mat decoded_;
  std::size_t scaled_sample_ = kNone, scale_ = kNone;
  cv::Mat scaled_;
};

}  // namespace morvell
