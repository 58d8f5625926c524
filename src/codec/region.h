// One tile's pixels decoded from a JPEG without decoding the rest of the
// picture (decode_region()): the rows above the tile are skipped and only
// its columns, with a margin, are decoded, as the stream does
// (codec/stream.cpp). The pixels are those of read_picture()'s picture.
#pragma once

#include <opencv2/core/mat.hpp>
#include <string>

#include "host/position.h"

namespace morvell {

// The pixels of `tile` of the picture in the JPEG `bytes`, as 8-bit BGR
// (tile_pixels() of read_picture()'s picture: past the right and bottom
// edges filled with `pad_value`, 0-255), into *out. Returns false, *out
// unspecified and nothing printed, where the fast path does not apply
// (codec/codec.h), on a libjpeg error or warning (a damaged picture), and
// for a tile that does not start inside the picture; the caller then
// decodes the whole picture. Safe to call from several threads at once.
bool decode_region(const std::string& bytes, const TilePosition& tile,
                   int pad_value, cv::Mat* out);

}  // namespace morvell
