#include "driver/tile_index.h"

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

[[noreturn]] void not_decodable(const std::string& path) {
  throw ValueError(python_repr(path) +
                   ": the picture is missing or cannot be decoded");
}

// The size of the picture read_picture() gives for `path`.
void picture_size(const std::string& path, bool apply_orientation,
                  std::int64_t* width, std::int64_t* height) {
  std::string bytes;
  try {
    const FileHead got = read_file_head(path, &bytes, kHeadBytes, kHeadBytes);
    int w = 0, h = 0;
    if (got != FileHead::kLeft && stream_size(bytes, &w, &h)) {
      *width = w;
      *height = h;
      return;
    }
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

// The sample's picture decoded whole from its `bytes`, as the pass decodes
// it, at the size it was indexed at.
cv::Mat whole_picture(const IndexedSample& sample, std::string* bytes,
                      bool apply_orientation) {
  cv::Mat picture = read_picture(sample.picture_file, bytes, CodecPath::kFast,
                                 apply_orientation);
  if (picture.empty()) not_decodable(sample.picture_file);
  if (picture.cols != sample.width || picture.rows != sample.height) {
    throw ValueError(python_repr(sample.picture_file) + ": the picture is " +
                     std::to_string(picture.cols) + " x " +
                     std::to_string(picture.rows) + ", not the " +
                     std::to_string(sample.width) + " x " +
                     std::to_string(sample.height) + " it was indexed at");
  }
  return picture;
}

}  // namespace

TileIndex index_tiles(const Layout& layout) {
  TileIndex index;
  const bool apply_orientation = !layout.recipe.ignore_orientation;
  index.scales = layout.recipe.scales;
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
    if (multi_scale && layout.recipe.from != Format::kVoc &&
        is_raster_path(sample.picture_file)) {
      throw ValueError(sample.picture_file +
                       ": a TIFF picture is read a window at a time and "
                       "cannot be tiled at other scales (--scales)");
    }
    picture_size(sample.picture_file, apply_orientation, &sample.width,
                 &sample.height);
    const std::size_t at = index.samples.size();
    std::size_t scale = 0;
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
      clip_tiles(
          layout, tiling, [] {}, w, kept);
    } else {
      // The pass's tile_scales(): each scale's tiling of the resized
      // picture, the labels read once at the picture's own size.
      std::optional<Sample> source;
      ScaleStep step;
      step.source_width = sample.width;
      step.source_height = sample.height;
      step.source = &source;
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
  if (stream_size(bytes, &w, &h) && w == sample.width && h == sample.height &&
      decode_region(bytes, rect, pad_value, &tile)) {
    return tile;
  }
  return tile_pixels(whole_picture(sample, &bytes, apply_orientation), rect,
                     pad_value)
      .clone();
}

cv::Mat ScaledTileReader::read(const TileIndex& index, const IndexedTile& tile,
                               int pad_value, bool apply_orientation) {
  const double scale = index.scales[tile.scale];
  cv::Mat decoded, scaled;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (decoded_sample_ == tile.sample) decoded = decoded_;
    if (scaled_sample_ == tile.sample && scale_ == tile.scale) scaled = scaled_;
  }
  if (scale == 1 || scaled.empty()) {
    if (decoded.empty()) {
      const IndexedSample& sample = index.samples[tile.sample];
      std::string bytes = picture_bytes(sample);
      decoded = whole_picture(sample, &bytes, apply_orientation);
      const std::lock_guard<std::mutex> lock(mutex_);
      decoded_sample_ = tile.sample;
      decoded_ = decoded;
    }
    if (scale == 1) return tile_pixels(decoded, tile.rect, pad_value).clone();
    resize_to_scale(decoded, scale, &scaled);
    const std::lock_guard<std::mutex> lock(mutex_);
    scaled_sample_ = tile.sample;
    scale_ = tile.scale;
    scaled_ = scaled;
  }
  return tile_pixels(scaled, tile.rect, pad_value).clone();
}

}  // namespace morvell
