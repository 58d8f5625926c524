// The file format of the written tiles (--tile-format): JPEG at a quality
// (the default), PNG, lossless, which keeps small objects free of JPEG
// artefacts, or TIFF (DEFLATE), which a raster's tiles carry with their
// place on the map inside (GeoTIFF). The codec owns what each means
// (encode_tile_as() in codec/codec.h, encode_tiff() in codec/raster.h);
// the rest of the program knows a format by its name and its files'
// extension. Nothing here throws.
#pragma once

#include <optional>
#include <string_view>

namespace morvell {

enum class TileFormat { kJpeg, kPng, kTiff };

// "jpg", "png" or "tif", as --tile-format takes it.
const char* tile_format_name(TileFormat format);

// The format of a name tile_format_name() gives, or nothing.
std::optional<TileFormat> tile_format_from_name(std::string_view name);

// The extension of the format's files: ".jpg", ".png" or ".tif".
const char* tile_extension(TileFormat format);

}  // namespace morvell
