/*
 * Maps each tile format to its name and extension, and a name back to its format by comparing it
 * with what tile_format_name() gives, so the two directions cannot disagree.
 */
#include "codec/tile_format.h"

namespace morvell {

const char* tile_format_name(TileFormat format) {
  switch (format) {
    case TileFormat::kPng:
      return "png";
    case TileFormat::kTiff:
      return "tif";
    case TileFormat::kJpeg:
      break;
  }
  // kJpeg lands here, as would a value outside the enumerators.
  return "jpg";
}

std::optional<TileFormat> tile_format_from_name(std::string_view name) {
  for (TileFormat f :
       {TileFormat::kJpeg, TileFormat::kPng, TileFormat::kTiff}) {
    if (name == tile_format_name(f)) return f;
  }
  return std::nullopt;
}

const char* tile_extension(TileFormat format) {
  switch (format) {
    case TileFormat::kPng:
      return ".png";
    case TileFormat::kTiff:
      return ".tif";
    case TileFormat::kJpeg:
      break;
  }
  return ".jpg";
}

}  // namespace morvell
