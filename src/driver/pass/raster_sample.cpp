#include "driver/pass/raster_sample.h"

#include <memory>
#include <optional>

#include "codec/codec.h"
#include "codec/raster.h"
#include "driver/pass/commit.h"
#include "driver/pass/raster_parallel.h"
#include "host/errors.h"

namespace morvell {

namespace {

// A raster's tiles are held until the sample ends up to this many (the
// stream's bound); beyond, each is staged as soon as it is encoded.
constexpr std::int64_t kMaxHeldTiles = 1024;

// The world file beside a tile's picture: T.jgw for T.jpg, T.pgw for
// T.png, as GDAL looks for them.
std::string world_file_name(const std::string& picture, TileFormat format) {
  const std::string stem = path_splitext(picture).first;
  return stem + (format == TileFormat::kPng ? ".pgw" : ".jgw");
}

}  // namespace

void encode_raster_tile(const Recipe& recipe,
                        const std::shared_ptr<const MapPlace>& place,
                        const cv::Mat& window, TileOutput& t) {
  std::optional<MapPlace> at;
  if (place) at = place->moved_to(t.position.x1, t.position.y1);
  // A TIFF tile holds its place on the map; the others get theirs in a
  // world file and a .aux.xml beside them.
  const bool encoded = recipe.tile_format == TileFormat::kTiff
                           ? encode_tiff(window, at ? &*at : nullptr, &t.jpeg)
                           : encode_tile_as(recipe.tile_format, window, &t.jpeg,
                                            CodecPath::kFast, recipe.quality);
  if (!encoded) throw OSError(EIO, t.jpg_out_file);
  if (at) {
    if (recipe.tile_format != TileFormat::kTiff) {
      t.side_files.push_back(
          {world_file_name(t.jpg_out_file, recipe.tile_format),
           world_file_text(*at), ""});
      t.side_files.push_back(
          {t.jpg_out_file + ".aux.xml", aux_xml_text(*at), ""});
    }
    t.map_place = place;
  }
}

namespace {

// The raster's tiles on this thread, each read and encoded in turn.
void raster_tiles(const Layout& layout, const std::function<void()>& poll,
                  AtomicWrites& writes, SampleWork& w, const EmitTile& emit,
                  RasterFile& raster, const Tiling& tiling,
                  const std::shared_ptr<const MapPlace>& place) {
  const Recipe& recipe = layout.recipe;
  const bool stage_early = !tiling.count_at_most(kMaxHeldTiles);
  // The window the blank test read, for the tile's encoding right after.
  std::optional<TilePosition> read_at;
  cv::Mat window;
  const auto read = [&](const TilePosition& pos) -> const cv::Mat& {
    if (!read_at || !(read_at->x1 == pos.x1 && read_at->y1 == pos.y1 &&
                      read_at->x2 == pos.x2 && read_at->y2 == pos.y2)) {
      window = raster.read(pos, recipe.pad_value);
      read_at = pos;
    }
    return window;
  };
  BlankTile blank;
  if (raster.has_nodata()) {
    blank = [&](const TilePosition& pos) {
      bool is_blank = false;
      window = raster.read(pos, recipe.pad_value, &is_blank);
      read_at = pos;
      return is_blank;
    };
  }
  clip_tiles(
      layout, tiling, poll, w,
      [&](TileOutput&& t) {
        encode_raster_tile(recipe, place, read(t.position), t);
        read_at.reset();
        window.release();
        if (stage_early) stage_tile(t, writes);
        emit(std::move(t));
      },
      nullptr, blank);
}

}  // namespace

void raster_sample(const Layout& layout, const std::function<void()>& poll,
                   AtomicWrites& writes, SampleWork& w, const EmitTile& emit,
                   int threads) {
  const Recipe& recipe = layout.recipe;
  // A raster is read a window at a time, never whole: it has no resized
  // copy to tile.
  if (recipe.multi_scale()) {
    throw ValueError(w.jpg_in_file +
                     ": a TIFF picture is read a window at a time and "
                     "cannot be tiled at other scales (--scales)");
  }
  RasterFile raster(w.jpg_in_file, recipe.rescale);
  w.picture_path = PicturePath::kRaster;
  const Tiling tiling(raster.width(), raster.height(), layout.splits,
                      recipe.geometry);
  std::shared_ptr<const MapPlace> place;
  if (raster.map_place()) {
    place = std::make_shared<const MapPlace>(*raster.map_place());
    w.map_frame = MapFrame{place->transform, place->crs};
  }
  if (!raster_tiles_in_parallel(layout, poll, writes, w, emit, raster, tiling,
                                place, threads)) {
    raster_tiles(layout, poll, writes, w, emit, raster, tiling, place);
  }
  if (w.decisions) {
    w.preview_png =
        encode_png(draw_preview(raster.read_reduced(recipe.preview_width),
                                *w.decisions, recipe.preview_width));
    w.decisions.reset();
  }
}

}  // namespace morvell
