// The tiles a run would write, found without writing or decoding anything
// but a nodata raster's windows (index_tiles()), and one tile's pixels
// decoded on demand (read_tile(), ScaledTileReader, RasterTileReader):
// a reader of the dataset as tiles straight from its sources, such as the
// module's Dataset.
//
// The index walks the samples of read_layout() (driver/setup.h) in the
// pass's order, takes each picture's size from its headers (a picture the
// fast decoder cannot read is decoded once for its size; a TIFF that the
// pass reads as a raster is opened through GDAL, codec/raster.h), and
// clips its annotation for every tile with the pass's own clip_tiles():
// the recipe's tiling, keep rule and --keep-empty choice. Its tiles are
// those the program writes with the same recipe, in the same order, and
// their objects are those of the tiles' annotations, with class ids of
// Layout::classes. With several scales (--scales) each picture is tiled
// at each scale in turn, as the pass tiles its resized copies: the tiles'
// rectangles and objects are in the resized picture's pixels, and their
// pixels are read by a ScaledTileReader.
//
// A raster's tiles are those the pass writes of it: where every band has a
// nodata value, the pass leaves out the tiles whose pixels are all nodata,
// so the index reads each tile it would keep once, a window at a time, to
// leave out the same. Their pixels are read by a RasterTileReader, the
// tile's window alone, as the pass reads it.
//
// Errors are the pass's for the same input (the annotation's, the grid
// count's, a raster's: its bands and pixel type, a missing --rescale), and
// ValueError naming a picture that is missing or cannot be decoded, or
// that changed size since it was indexed; with several scales, ValueError
// for a TIFF picture of a layout that reads rasters a window at a time, as
// the pass refuses it.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <vector>

#include "annotation/sample.h"
#include "codec/raster.h"
#include "driver/layout.h"
#include "host/position.h"
#include "tiling/scales.h"

namespace morvell {

struct IndexedSample {
  std::string name;          // the sample name (names entry less extension)
  std::string picture_file;  // its source picture
  std::int64_t width = 0, height = 0;
  bool raster = false;  // read a window at a time through GDAL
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
  std::optional<RasterScale> rescale;  // the recipe's (Recipe::rescale)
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
// index of one scale, and a sample that is not a raster.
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

// The pixels of a raster's tiles (IndexedSample::raster), as the pass reads
// them: the tile's window alone read through GDAL with the index's
// rescale (RasterFile::read()), grey spread to BGR, pad pixels
// `pad_value`. Each read takes a GDAL dataset of its sample that no other
// read holds, opening one where none is idle, and gives it back when done;
// a few idle ones are kept, the last used. Safe to call from several
// threads at once, and from a process forked from one that read (its
// datasets are not shared with the parent, whose file offsets they would
// move). Throws RasterFile's errors, and ValueError for a raster whose size
// changed since it was indexed.
class RasterTileReader {
 public:
  RasterTileReader();
  ~RasterTileReader();
  RasterTileReader(const RasterTileReader&) = delete;
  RasterTileReader& operator=(const RasterTileReader&) = delete;

  cv::Mat read(const TileIndex& index, const IndexedTile& tile, int pad_value);

 private:
  struct Idle {
    std::size_t sample;
    std::unique_ptr<RasterFile> file;
  };
  std::unique_ptr<RasterFile> take(const TileIndex& index, std::size_t sample);
  void give_back(std::size_t sample, std::unique_ptr<RasterFile> file);

  std::mutex mutex_;
  long process_;            // the process the idle datasets were opened in
  std::vector<Idle> idle_;  // the last given back last
};

}  // namespace morvell
