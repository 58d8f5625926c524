/*
 * Builds the list of tiles a run would write and later produces the pixels of one tile on request.
 * Indexing walks the layout's names, settles each picture's size and hands a tiling to
 * clip_tiles(), whose tiles are collected by a callback instead of being encoded. A tile refers to
 * its sample and scale by position, so it has meaning only with the index it came from. The two
 * reader classes keep pictures or open datasets between calls behind a mutex, which is held for
 * the bookkeeping but not while pixels are decoded or read.
 */
#include "driver/tile_index.h"

#include <unistd.h>

#include <opencv2/imgproc.hpp>
#include <utility>

#include "codec/codec.h"
#include "codec/raster.h"
#include "codec/region.h"
#include "driver/pass/sample_work.h"
#include "host/errors.h"
#include "host/paths.h"
#include "tiling/tiling.h"

namespace morvell {

namespace {

// Of a picture file, this much is read for its headers.
constexpr std::size_t kHeadBytes = std::size_t{256} << 10;

// A RasterTileReader keeps up to this many idle GDAL datasets.
constexpr std::size_t kIdleRasters = 8;

[[noreturn]] void not_decodable(const std::string& path) {
  throw ValueError(python_repr(path) +
                   ": the picture is missing or cannot be decoded");
}

// The size of the picture read_picture() gives for `path`.
void picture_size(const std::string& path, bool apply_orientation,
                  std::int64_t* width, std::int64_t* height) {
  std::string bytes;
  try {
    // One limit serves for both the file held whole and the head read of a larger one: a 200 KiB
    // file arrives complete, while a 5 MiB file gives its first 256 KiB.
    const FileHead got = read_file_head(path, &bytes, kHeadBytes, kHeadBytes);
    int w = 0, h = 0;
    if (got != FileHead::kLeft && stream_size(bytes, &w, &h)) {
      *width = w;
      *height = h;
      return;
    }
    // Reached when the headers did not settle the size. A file that already came whole is not read
    // twice.
    if (got != FileHead::kWhole) read_file_into(path, &bytes, Unsized::kRead);
  } catch (const OSError&) {
    not_decodable(path);
  }
  const cv::Mat picture =
      read_picture(path, &bytes, CodecPath::kFast, apply_orientation);
  if (picture.empty()) not_decodable(path);
  *width = picture.cols;
  *height = picture.rows;
}

// The bytes of the sample's picture file.
std::string picture_bytes(const IndexedSample& sample) {
  std::string bytes;
  try {
    read_file_into(sample.picture_file, &bytes, Unsized::kRead);
  } catch (const OSError&) {
    not_decodable(sample.picture_file);
  }
  return bytes;
}

[[noreturn]] void changed_size(const IndexedSample& sample, std::int64_t width,
                               std::int64_t height) {
  throw ValueError(python_repr(sample.picture_file) + ": the picture is " +
                   std::to_string(width) + " x " + std::to_string(height) +
                   ", not the " + std::to_string(sample.width) + " x " +
                   std::to_string(sample.height) + " it was indexed at");
}

// The sample's picture decoded whole from its `bytes`, as the pass decodes
// it, at the size it was indexed at.
cv::Mat whole_picture(const IndexedSample& sample, std::string* bytes,
                      bool apply_orientation) {
  cv::Mat picture = read_picture(sample.picture_file, bytes, CodecPath::kFast,
                                 apply_orientation);
  if (picture.empty()) not_decodable(sample.picture_file);
  // Tile rectangles were computed for the indexed size, so a picture of another size is refused
  // before one is applied to it.
  if (picture.cols != sample.width || picture.rows != sample.height) {
    changed_size(sample, picture.cols, picture.rows);
  }
  return picture;
}

}  // namespace

TileIndex index_tiles(const Layout& layout) {
  TileIndex index;
  // The readers must be given the same choice as here, or a turned picture may come out with its
  // sides swapped and be refused as changed.
  const bool apply_orientation = !layout.recipe.ignore_orientation;
  index.scales = layout.recipe.scales;
  index.rescale = layout.recipe.rescale;
  const bool multi_scale = index.multi_scale();
  for (const std::string& entry : layout.names) {
    SampleWork w;
    std::tie(w.name, w.ext) = path_splitext(entry);
    IndexedSample sample;
    sample.name = w.name;
    sample.picture_file = picture_file(layout, w.name, w.ext);
    w.label_in_file = layout.coco ? layout.coco->source
                                  : path_join(layout.xml_in_dir,
                                              w.name + layout.label_in_ext);
    // The pass reads these as rasters; VOC's pictures are JPEG by name.
    sample.raster = layout.recipe.from != Format::kVoc &&
                    is_raster_path(sample.picture_file);
    if (multi_scale && sample.raster) {
      throw ValueError(sample.picture_file +
                       ": a TIFF picture is read a window at a time and "
                       "cannot be tiled at other scales (--scales)");
    }
    // Declared at this level because the blank test below reads through it while clip_tiles()
    // runs.
    std::optional<RasterFile> raster;
    if (sample.raster) {
      raster.emplace(sample.picture_file, layout.recipe.rescale);
      sample.width = raster->width();
      sample.height = raster->height();
    } else {
      picture_size(sample.picture_file, apply_orientation, &sample.width,
                   &sample.height);
    }
    // The position this sample will have in index.samples if it gets a tile. It is pushed only
    // after its tiles, so they carry the number in advance.
    const std::size_t at = index.samples.size();
    std::size_t scale = 0;
    // Captures `scale` by reference: the loop over scales below advances that same variable, and
    // each tile records the value current when it is emitted.
    const EmitTile kept = [&](TileOutput&& t) {
      IndexedTile tile;
      tile.sample = at;
      tile.idx = t.idx;
      tile.rect = t.position;
      tile.objects = std::move(t.objects);
      for (KeptObject& o : tile.objects) o.polygons.clear();
      tile.scale = scale;
      index.tiles.push_back(std::move(tile));
    };
    if (!multi_scale) {
      const Tiling tiling(sample.width, sample.height, layout.splits,
                          layout.recipe.geometry);
      // The pass's blank test: the window read, its pixels compared with
      // the nodata values.
      BlankTile blank;
      cv::Mat window;
      // Otherwise `blank` stays an empty function and indexing reads no pixels of the raster.
      if (raster && raster->has_nodata()) {
        blank = [&](const TilePosition& pos) {
          bool is_blank = false;
          raster->read(pos, layout.recipe.pad_value, &is_blank, &window);
          return is_blank;
        };
      }
      clip_tiles(
          layout, tiling, [] {}, w, kept, nullptr, blank);
    } else {
      // The pass's tile_scales(): each scale's tiling of the resized
      // picture, the labels read once at the picture's own size.
      std::optional<Sample> source;
      ScaleStep step;
      step.source_width = sample.width;
      step.source_height = sample.height;
      step.source = &source;
      // `source` outlives the loop and is reached through step.source, which is how one reading of
      // the labels serves each scale.
      for (scale = 0; scale < index.scales.size(); ++scale) {
        step.scale = index.scales[scale];
        step.index = scale;
        const Tiling tiling(scaled_side(sample.width, step.scale),
                            scaled_side(sample.height, step.scale),
                            layout.splits, layout.recipe.geometry);
        clip_tiles(
            layout, tiling, [] {}, w, kept, &step);
      }
    }
    // Tiles are appended in sample order, so the last one tells whether this sample got any. With
    // two samples stored, `at` is 2; if no tile comes, the last tile still says 1, the sample is
    // dropped, and the next one takes position 2.
    if (!index.tiles.empty() && index.tiles.back().sample == at) {
      index.samples.push_back(std::move(sample));
    }
  }
  return index;
}

std::string indexed_tile_name(const TileIndex& index, const IndexedTile& tile) {
  const std::string& name = index.samples[tile.sample].name;
  return index.multi_scale()
             ? scaled_tile_name(name, index.scales[tile.scale], tile.idx)
             : tile_name(name, tile.idx);
}

cv::Mat read_tile(const IndexedSample& sample, const TilePosition& rect,
                  int pad_value, bool apply_orientation) {
  std::string bytes = picture_bytes(sample);
  cv::Mat tile;
  int w = 0, h = 0;
  // The header's size is compared before the region is decoded. A picture indexed at 800 x 600
  // that is now 801 x 600 falls through to whole_picture(), which throws, rather than yielding a
  // region of the wrong picture.
  if (stream_size(bytes, &w, &h) && w == sample.width && h == sample.height &&
      decode_region(bytes, rect, pad_value, &tile)) {
    return tile;
  }
  // The clone gives the tile its own pixels, so it does not keep the whole decoded picture in
  // memory.
  return tile_pixels(whole_picture(sample, &bytes, apply_orientation), rect,
                     pad_value)
      .clone();
}

cv::Mat ScaledTileReader::read(const TileIndex& index, const IndexedTile& tile,
                               int pad_value, bool apply_orientation) {
  const double scale = index.scales[tile.scale];
  cv::Mat decoded, scaled;
  {
    // Copying a cv::Mat shares its counted buffer, so these copies stay valid after the lock is
    // released, even if another thread replaces the kept pictures.
    const std::lock_guard<std::mutex> lock(mutex_);
    if (decoded_sample_ == tile.sample) decoded = decoded_;
    if (scaled_sample_ == tile.sample && scale_ == tile.scale) scaled = scaled_;
  }
  // A kept resized picture is enough by itself. Scale 1 is never stored as a resized picture, so
  // it takes this branch and uses the decoded one.
  if (scale == 1 || scaled.empty()) {
    if (decoded.empty()) {
      const IndexedSample& sample = index.samples[tile.sample];
      std::string bytes = picture_bytes(sample);
      // Decoding runs without the lock, so two threads that both miss may decode the same picture;
      // the later one's result is kept and both are usable.
      decoded = whole_picture(sample, &bytes, apply_orientation);
      const std::lock_guard<std::mutex> lock(mutex_);
      decoded_sample_ = tile.sample;
      decoded_ = decoded;
    }
    if (scale == 1) return tile_pixels(decoded, tile.rect, pad_value).clone();
    // `scaled` is empty here, so the resize gets a buffer of its own and cannot write over one
    // that other threads are reading.
    resize_to_scale(decoded, scale, &scaled);
    const std::lock_guard<std::mutex> lock(mutex_);
    scaled_sample_ = tile.sample;
    scale_ = tile.scale;
    scaled_ = scaled;
  }
  return tile_pixels(scaled, tile.rect, pad_value).clone();
}

RasterTileReader::RasterTileReader() : process_(getpid()) {}

RasterTileReader::~RasterTileReader() = default;

std::unique_ptr<RasterFile> RasterTileReader::take(const TileIndex& index,
                                                   std::size_t sample) {
  // Declared outside the locked block so that datasets inherited through a fork are destroyed
  // after the lock is released. The swap leaves idle_ empty, so the search below finds nothing and
  // the child opens its own.
  std::vector<Idle> inherited;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (process_ != getpid()) {
      // Forked: the parent's datasets share their files' offsets with it.
      inherited.swap(idle_);
      process_ = getpid();
    }
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->sample == sample) {
        std::unique_ptr<RasterFile> file = std::move(it->file);
        // A reverse iterator's base() is one past its element, hence the std::next(). With idle
        // samples 4, 7, 4 and sample 4 wanted, the search stops at the last entry and position 2
        // is erased.
        idle_.erase(std::next(it).base());
        return file;
      }
    }
  }
  const IndexedSample& s = index.samples[sample];
  auto file = std::make_unique<RasterFile>(s.picture_file, index.rescale);
  // Checked once on opening; a dataset taken from the idle list passed this already.
  if (file->width() != s.width || file->height() != s.height) {
    changed_size(s, file->width(), file->height());
  }
  return file;
}

void RasterTileReader::give_back(std::size_t sample,
                                 std::unique_ptr<RasterFile> file) {
  // Receives the dataset pushed out, so that it is closed after the lock is released. The ninth
  // idle one displaces the front entry, the one given back longest ago.
  Idle oldest{0, nullptr};
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back({sample, std::move(file)});
    if (idle_.size() > kIdleRasters) {
      oldest = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
  }
}

cv::Mat RasterTileReader::read(const TileIndex& index, const IndexedTile& tile,
                               int pad_value) {
  // The dataset belongs to this call alone until it is given back. If the read throws, it is
  // destroyed with `file` and does not return to the idle list.
  std::unique_ptr<RasterFile> file = take(index, tile.sample);
  cv::Mat pixels = file->read(tile.rect, pad_value);
  give_back(tile.sample, std::move(file));
  if (pixels.channels() == 1) cv::cvtColor(pixels, pixels, cv::COLOR_GRAY2BGR);
  return pixels;
}

}  // namespace morvell
