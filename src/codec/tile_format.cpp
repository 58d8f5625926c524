#include "codec/tile_format.h"

namespace morvell {

const char* tile_format_name(TileFormat format) {
  return format == TileFormat::kPng ? "png" : "jpg";
}

std::optional<TileFormat> tile_format_from_name(std::string_view name) {
  for (TileFormat f : {TileFormat::kJpeg, TileFormat::kPng}) {
    if (name == tile_format_name(f)) return f;
  }
  return std::nullopt;
}

const char* tile_extension(TileFormat format) {
  return format == TileFormat::kPng ? ".png" : ".jpg";
}

}  // namespace morvell
