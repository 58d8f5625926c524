/*
 * Decodes pictures to BGR and encodes tiles as JPEG, trying TurboJPEG first and falling back on
 * OpenCV. Both decoding entry points pass the file's bytes to fast_decode(), whose empty Mat means
 * that OpenCV has to decide; kTurboOnly returns that empty Mat as it is, and kOpenCV skips the
 * attempt. Encoding takes the same two steps for 8-bit BGR tiles. Calls on one thread share its
 * TurboJPEG handles, and OpenCV's exceptions from reading, decoding or encoding become an empty
 * Mat or false.
 */
#include "driver/codec.h"

#include <turbojpeg.h>

#include <cstdint>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <vector>

#include "host/errors.h"
#include "host/paths.h"

namespace morvell {

namespace {

// OpenCV refuses pictures larger than this many pixels.
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 30;

// OpenCV's default JPEG quality.
constexpr int kQuality = 95;

// One TurboJPEG handle of each kind per thread: handles are not shared.
class TjHandle {
 public:
  explicit TjHandle(tjhandle h) : h_(h) {}
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
  ~TjHandle() {
    if (h_ != nullptr) tjDestroy(h_);
  }
  tjhandle get() const { return h_; }

 private:
  tjhandle h_;
};

tjhandle decompressor() {
  // Initialised once per thread: if that fails, the null stays for the thread's lifetime and
  // fast_decode() gives way each time.
  thread_local TjHandle h(tjInitDecompress());
  return h.get();
}

tjhandle compressor() {
  thread_local TjHandle h(tjInitCompress());
  return h.get();
}

std::uint16_t be16(const unsigned char* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// The EXIF orientation of a JPEG's first Exif APP1 segment: 1 when there is
// none, 0 when it cannot be read with certainty.
int exif_orientation(const unsigned char* data, std::size_t size) {
  std::size_t k = 2;  // after SOI
  while (k + 4 <= size) {
    if (data[k] != 0xFF) return 0;
    const unsigned char marker = data[k + 1];
    if (marker == 0xFF) {  // fill byte
      ++k;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return 1;  // image data: no EXIF
    const std::size_t length = be16(data + k + 2);
    // The length counts its own two bytes, so a value below 2 is malformed and would make the
    // subtraction for seg_size wrap.
    if (length < 2 || k + 2 + length > size) return 0;
    const unsigned char* seg = data + k + 4;
    const std::size_t seg_size = length - 2;
    // An APP1 segment with another identifier, such as XMP, is stepped over like any other
    // segment.
    if (marker == 0xE1 && seg_size >= 6 &&
        std::memcmp(seg, "Exif\0\0", 6) == 0) {
      const unsigned char* tiff = seg + 6;
      const std::size_t tiff_size = seg_size - 6;
      if (tiff_size < 8) return 0;
      const bool little = tiff[0] == 'I' && tiff[1] == 'I';
      if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 0;
      // Both readers take offsets from the start of the TIFF header, in the byte order it
      // declares: the bytes 01 12 read as 0x0112 under MM and 0x1201 under II.
      const auto u16 = [&](std::size_t at) -> std::uint32_t {
        return little ? (tiff[at] | (tiff[at + 1] << 8))
                      : ((tiff[at] << 8) | tiff[at + 1]);
      };
      const auto u32 = [&](std::size_t at) -> std::uint32_t {
        return little ? (u16(at) | (u16(at + 2) << 16))
                      : ((u16(at) << 16) | u16(at + 2));
      };
      const std::uint32_t ifd = u32(4);
      if (ifd + 2 > tiff_size) return 0;
      const std::uint32_t entries = u16(ifd);
      for (std::uint32_t e = 0; e < entries; ++e) {
        // Entries are 12 bytes each after a two-byte count: with the IFD at 8, they start at 10,
        // 22, 34 and so on.
        const std::size_t at = ifd + 2 + 12 * std::size_t{e};
        if (at + 12 > tiff_size) return 0;
        if (u16(at) == 0x0112) {
          const std::uint32_t value = u16(at + 8);
          // Type 3 is SHORT, whose value fills the first two bytes of the value field in either
          // byte order. Another type, or a value outside 1 to 8, gives 0 and so leaves the picture
          // to OpenCV.
          return (u16(at + 2) == 3 && value >= 1 && value <= 8)
                     ? static_cast<int>(value)
                     : 0;
        }
      }
      // The first Exif segment settles the answer, even when it has no orientation entry.
      return 1;
    }
    k += 2 + length;
  }
  return 0;
}

// Decodes through TurboJPEG when that is exactly what OpenCV would give;
// an empty Mat means "not proven here, ask OpenCV".
cv::Mat fast_decode(const std::string& bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 4 || data[0] != 0xFF || data[1] != 0xD8) return cv::Mat();
  // OpenCV turns the picture by its orientation and TurboJPEG does not, so only orientation 1 can
  // give the same pixels.
  if (exif_orientation(data, bytes.size()) != 1) return cv::Mat();
  tjhandle tj = decompressor();
  if (tj == nullptr) return cv::Mat();
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj, data, static_cast<unsigned long>(bytes.size()),
                          &width, &height, &subsamp, &colorspace) != 0) {
    return cv::Mat();
  }
  if (colorspace != TJCS_YCbCr && colorspace != TJCS_GRAY) {
    return cv::Mat();
  }
  // The product is taken in 64 bits: 65535 x 65535 is 4294836225, too large for a 32-bit int.
  if (width <= 0 || height <= 0 ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) >
          kMaxPixels) {
    return cv::Mat();
  }
  cv::Mat picture(height, width, CV_8UC3);
  const int r =
      tjDecompress2(tj, data, static_cast<unsigned long>(bytes.size()),
                    picture.data, width, static_cast<int>(picture.step[0]),
                    height, TJPF_BGR, TJFLAG_STOPONWARNING);
  if (r != 0) return cv::Mat();  // an error or a warning: OpenCV decides
  return picture;
}

cv::Mat opencv_decode(const std::string& bytes) {
  try {
    // The Mat borrows the string's memory without a copy; the const_cast only satisfies its
    // constructor, as imdecode() just reads.
    const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8U,
                         const_cast<char*>(bytes.data()));
    return cv::imdecode(buffer, cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    return cv::Mat();
  }
}

}  // namespace

cv::Mat decode_picture(const std::string& bytes, CodecPath codec) {
  if (bytes.empty()) return cv::Mat();
  if (codec != CodecPath::kOpenCV) {
    cv::Mat picture = fast_decode(bytes);
    if (!picture.empty() || codec == CodecPath::kTurboOnly) return picture;
  }
  return opencv_decode(bytes);
}

cv::Mat read_picture(const std::string& path, CodecPath codec) {
  if (codec != CodecPath::kOpenCV) {
    std::string bytes;
    try {
      bytes = read_file(path);
    } catch (const OSError&) {
      return cv::Mat();  // missing or unreadable: the host's None
    }
    cv::Mat picture = fast_decode(bytes);
    if (!picture.empty() || codec == CodecPath::kTurboOnly) return picture;
  }
  // OpenCV reads the file itself: on a damaged file its file reader and its
  // memory reader do not give the same partial picture.
  try {
    return cv::imread(path, cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    return cv::Mat();
  }
}

bool encode_tile(const cv::Mat& tile, std::string* jpeg, CodecPath codec) {
  if (tile.empty()) return false;
  if (codec != CodecPath::kOpenCV && tile.type() == CV_8UC3) {
    tjhandle tj = compressor();
    // Left null so that TurboJPEG allocates the output, which tjFree() must then release on both
    // paths.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (tj != nullptr &&
        tjCompress2(tj, tile.data, tile.cols, static_cast<int>(tile.step[0]),
                    tile.rows, TJPF_BGR, &out, &size, TJSAMP_420, kQuality,
                    TJFLAG_ACCURATEDCT) == 0) {
      jpeg->assign(reinterpret_cast<const char*>(out), size);
      tjFree(out);
      return true;
    }
    // A failed compression may still have allocated a buffer. *jpeg has not been touched yet, and
    // it stays unchanged wherever this function returns false.
    if (out != nullptr) tjFree(out);
    if (codec == CodecPath::kTurboOnly) return false;
  }
  std::vector<unsigned char> bytes;
  try {
    if (!cv::imencode(".jpg", tile, bytes)) return false;
  } catch (const cv::Exception&) {
    return false;
  }
  jpeg->assign(bytes.begin(), bytes.end());
  return true;
}

}  // namespace morvell
