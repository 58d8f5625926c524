// Encoding tiles with libjpeg a few rows at a time, as cv::imencode(".jpg")
// encodes them at its defaults: the stream's encoders (stream.cpp). The
// whole-tile encode is the facade's encode_tile() (encode.cpp). Internal to
// the codec.
#pragma once

#include <cstddef>
#include <string>

#include "codec/codec.h"
#include "codec/libjpeg_glue.h"
#include "host/position.h"

namespace morvell::codec {

// How the tiles of a picture are encoded: their JPEG quality (1-100), and
// the value (0-255) of their pixels past the picture's right and bottom
// edges, or kNoPad where no tile may run past them.
struct EncodeSettings {
  int quality = kDefaultQuality;
  int pad_value = kNoPad;
  // The most bytes a tile's output takes at first (it grows beyond): the
  // bands of a huge picture hold many tiles' encoders at once.
  std::size_t first_bytes = std::size_t{4} << 20;
};

// One tile's encoder; made before libjpeg can jump, like the stream that
// holds it.
struct TileEncoder {
  jpeg_compress_struct c;
  StringDestination dest;
  bool created;   // c is to be destroyed
  bool finished;  // every row written, c destroyed
};

// Sets up *e as cv::imencode(".jpg") does at the settings' quality for the
// tile `t` (three channels, BGR), writing to *out, with the error manager
// `errors`, and starts it.
void start_tile_encoder(TileEncoder* e, const TilePosition& t, std::string* out,
                        JumpingErrors* errors, const EncodeSettings& settings);

// Ends *e once every row of its tile is written: its bytes complete in the
// string, the encoder destroyed.
void finish_tile_encoder(TileEncoder* e);

}  // namespace morvell::codec
