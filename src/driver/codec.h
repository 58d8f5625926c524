// Reading pictures and encoding tiles, with the exact results of OpenCV's
// cv::imread (default colour mode) and cv::imencode(".jpg") at default
// settings.
//
// A fast path through libjpeg-turbo's TurboJPEG API is taken only where it
// is proven to give the same pixels and the same bytes: a baseline or
// progressive JPEG in grey or YCbCr, without an EXIF orientation other than
// 1, decoded without any warning. Everything else (PNG bytes under .jpg,
// rotated, CMYK/YCCK, truncated or otherwise damaged files) goes through
// OpenCV. All functions are safe to call from several threads at once.
#pragma once

#include <opencv2/core/mat.hpp>
#include <string>

namespace morvell {

enum class CodecPath {
  kFast,    // TurboJPEG where exact, OpenCV elsewhere
  kOpenCV,  // OpenCV alone
  // TurboJPEG alone, only where it is exact: empty / false elsewhere.
  // For tests and benchmarks that must know which path ran.
  kTurboOnly,
};

// The picture at `path` in three 8-bit channels (BGR), or an empty Mat
// when the file is missing or cannot be decoded (the host's None).
cv::Mat read_picture(const std::string& path,
                     CodecPath codec = CodecPath::kFast);

// The same from the file's bytes. Where the fast path does not apply this
// is OpenCV's memory reader, which differs from cv::imread on a damaged
// file; the pass uses read_picture().
cv::Mat decode_picture(const std::string& bytes,
                       CodecPath codec = CodecPath::kFast);

// The tile (any view, 8-bit BGR, non-empty) as JPEG bytes, the same bytes
// cv::imencode(".jpg", tile) gives. Returns false when it cannot be
// encoded.
bool encode_tile(const cv::Mat& tile, std::string* jpeg,
                 CodecPath codec = CodecPath::kFast);

}  // namespace morvell
