// What the codec reads from a picture's bytes before it decodes them:
// OpenCV's cap on a picture's pixels and big-endian marker lengths. The
// facade's stream_size(), fast_path_size() and lossless_grid() (probe.cpp)
// read the headers with these and TurboJPEG. Internal to the codec.
#pragma once

#include <cstdint>

namespace morvell::codec {

// OpenCV refuses pictures larger than this many pixels: 2^30, or the
// whole number in OPENCV_IO_MAX_IMAGE_PIXELS as OpenCV reads it at start.
std::uint64_t max_pixels();

// The 16-bit big-endian value at `p`, as JPEG marker lengths are written.
inline std::uint16_t be16(const unsigned char* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace morvell::codec
