#include "driver/tile_index.h"

#include "codec/codec.h"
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

}  // namespace

TileIndex index_tiles(const Layout& layout) {
  TileIndex index;
  const bool apply_orientation = !layout.recipe.ignore_orientation;
  for (const std::string& entry : layout.names) {
    SampleWork w;
    std::tie(w.name, w.ext) = path_splitext(entry);
    IndexedSample sample;
    sample.name = w.name;
    sample.picture_file = picture_file(layout, w.name, w.ext);
    w.label_in_file = layout.coco ? layout.coco->source
                                  : path_join(layout.xml_in_dir,
                                              w.name + layout.label_in_ext);
    picture_size(sample.picture_file, apply_orientation, &sample.width,
                 &sample.height);
    const Tiling tiling(sample.width, sample.height, layout.splits,
                        layout.recipe.geometry);
    const std::size_t at = index.samples.size();
    clip_tiles(
        layout, tiling, [] {}, w,
        [&](TileOutput&& t) {
          IndexedTile tile;
          tile.sample = at;
          tile.idx = t.idx;
          tile.rect = t.position;
          tile.objects = std::move(t.objects);
          for (KeptObject& o : tile.objects) o.polygons.clear();
          index.tiles.push_back(std::move(tile));
        });
    if (!index.tiles.empty() && index.tiles.back().sample == at) {
      index.samples.push_back(std::move(sample));
    }
  }
  return index;
}

std::string indexed_tile_name(const TileIndex& index, const IndexedTile& tile) {
  return tile_name(index.samples[tile.sample].name, tile.idx);
}

cv::Mat read_tile(const IndexedSample& sample, const TilePosition& rect,
                  int pad_value, bool apply_orientation) {
  std::string bytes;
  try {
    read_file_into(sample.picture_file, &bytes, Unsized::kRead);
  } catch (const OSError&) {
    not_decodable(sample.picture_file);
  }
  cv::Mat tile;
  int w = 0, h = 0;
  if (stream_size(bytes, &w, &h) && w == sample.width && h == sample.height &&
      decode_region(bytes, rect, pad_value, &tile)) {
    return tile;
  }
  const cv::Mat picture = read_picture(sample.picture_file, &bytes,
                                       CodecPath::kFast, apply_orientation);
  if (picture.empty()) not_decodable(sample.picture_file);
  if (picture.cols != sample.width || picture.rows != sample.height) {
    throw ValueError(python_repr(sample.picture_file) + ": the picture is " +
                     std::to_string(picture.cols) + " x " +
                     std::to_string(picture.rows) + ", not the " +
                     std::to_string(sample.width) + " x " +
                     std::to_string(sample.height) + " it was indexed at");
  }
  return tile_pixels(picture, rect, pad_value).clone();
}

}  // namespace morvell
