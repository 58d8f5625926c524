// Probing a picture's headers: OpenCV's cap, the EXIF orientation as
// OpenCV reads it, and the facade's stream_size(), fast_path_size() and
// lossless_grid().
#include "codec/probe.h"

#include <turbojpeg.h>

#include <cstddef>
#include <cstdlib>

#include "codec/codec.h"
#include "codec/turbo_handles.h"

namespace morvell {

namespace codec {

std::uint64_t max_pixels() {
  static const std::uint64_t cap = [] {
    const char* given = std::getenv("OPENCV_IO_MAX_IMAGE_PIXELS");
    if (given == nullptr || *given < '0' || *given > '9') {
      return std::uint64_t{1} << 30;
    }
    char* end = nullptr;
    const unsigned long long v = std::strtoull(given, &end, 10);
    return *end == '\0' ? static_cast<std::uint64_t>(v)
                        : std::uint64_t{1} << 30;
  }();
  return cap;
}

namespace {

// The orientation OpenCV reads from the TIFF data of an APP1 segment (see
// exif_orientation): 1 for none, else 2 to 8.
int tiff_orientation(const unsigned char* tiff, std::size_t size) {
  const bool little = tiff[0] == 'I' && (size < 2 || tiff[1] == 'I');
  // A 16-bit value at `at`, or -1 past the end. Offsets are 32-bit and
  // sums of them are taken in 64 bits, so they cannot wrap.
  const auto u16 = [&](std::uint64_t at) -> std::int64_t {
    if (at + 1 >= size) return -1;
    return little ? (tiff[at] | (tiff[at + 1] << 8))
                  : ((tiff[at] << 8) | tiff[at + 1]);
  };
  if (u16(2) != 42 || u16(6) < 0) return 1;
  const std::int64_t first = u16(4), second = u16(6);
  const std::uint64_t ifd = static_cast<std::uint64_t>(
      little ? (second << 16) | first : (first << 16) | second);
  const std::int64_t entries = u16(ifd);
  for (std::int64_t e = 0; e < entries; ++e) {
    const std::uint64_t at = ifd + 2 + 12 * static_cast<std::uint64_t>(e);
    const std::int64_t tag = u16(at);
    if (tag < 0) return 1;
    if (tag == 0x0112) {
      const std::int64_t value = u16(at + 8);
      return value >= 2 && value <= 8 ? static_cast<int>(value) : 1;
    }
  }
  return 1;
}

// The orientation OpenCV 4.6's JPEG decoder applies, as found by testing
// it: 1 when it applies none, 2 to 8 when it turns or flips the picture,
// 0 when the markers are not walked with certainty (the fast path is then
// not taken). OpenCV reads only the first APP1 segment before the first
// scan, whatever its first six bytes say, as TIFF data from offset 6 when
// the segment holds more than 6 bytes. "II" reads little-endian and every
// other pair big-endian; after the mark 42 and the offset of IFD0 it walks
// IFD0 alone and takes the first Orientation entry's 16-bit value, whatever
// its type and count. A value read past the segment's end ends the walk
// with no orientation. OpenCV also stops at some other entries it cannot
// read; a walk that goes on past them can only find a turn it would not
// apply, and that turn sends the picture to OpenCV anyway.
int exif_orientation(const unsigned char* data, std::size_t size) {
  std::size_t k = 2;  // after SOI
  while (k + 2 <= size) {
    if (data[k] != 0xFF) return 0;  // libjpeg warns: not the fast path
    const unsigned char marker = data[k + 1];
    if (marker == 0xFF) {  // fill byte
      ++k;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return 1;  // no APP1 before a scan
    if (marker == 0x00 || marker == 0xD8) return 0;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      k += 2;  // TEM and RSTn carry no length: libjpeg passes over them
      continue;
    }
    if (k + 4 > size) return 0;
    const std::size_t length = be16(data + k + 2);
    if (length < 2 || k + 2 + length > size) return 0;
    if (marker == 0xE1) {
      const std::size_t seg_size = length - 2;
      if (seg_size <= 6) return 1;
      return tiff_orientation(data + k + 4 + 6, seg_size - 6);
    }
    k += 2 + length;
  }
  return 0;
}

}  // namespace

}  // namespace codec

bool stream_size(const std::string& bytes, int* width, int* height) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  if (codec::exif_orientation(data, bytes.size()) != 1) return false;
  tjhandle tj = codec::decompressor();
  if (tj == nullptr) return false;
  int subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj, data, static_cast<unsigned long>(bytes.size()),
                          width, height, &subsamp, &colorspace) != 0) {
    codec::renew_decompressor();  // it may refuse every later picture
    return false;
  }
  if (colorspace != TJCS_YCbCr && colorspace != TJCS_GRAY) return false;
  return *width > 0 && *height > 0;
}

bool fast_path_size(const std::string& bytes, int* width, int* height) {
  return stream_size(bytes, width, height) &&
         static_cast<std::uint64_t>(*width) *
                 static_cast<std::uint64_t>(*height) <=
             codec::max_pixels();
}

bool lossless_grid(const std::string& bytes, int* mcu_width, int* mcu_height) {
  int width = 0, height = 0;
  if (!stream_size(bytes, &width, &height)) return false;
  int subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(codec::decompressor(),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<unsigned long>(bytes.size()), &width,
                          &height, &subsamp, &colorspace) != 0 ||
      subsamp < 0 || subsamp >= TJ_NUMSAMP) {
    return false;
  }
  *mcu_width = tjMCUWidth[subsamp];
  *mcu_height = tjMCUHeight[subsamp];
  return true;
}

}  // namespace morvell
