// Decoding whole pictures: the facade's read_picture(), decode_picture()
// and decode_reduced(). The fast path decodes with libjpeg where the probe
// proves it exact (fast_path_size()); everything else goes to OpenCV.
#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <opencv2/imgcodecs.hpp>

#include "codec/codec.h"
#include "codec/libjpeg_glue.h"
#include "codec/turbo_handles.h"
#include "host/errors.h"
#include "host/paths.h"

namespace morvell {

namespace {

// A whole-picture decode, made before libjpeg can jump (run_guarded).
struct WholeDecode {
  const std::string* bytes;
  cv::Mat* picture;
  std::jmp_buf jump;
  codec::JumpingErrors errors;
  jpeg_decompress_struct d;
  bool created;
};

bool decode_body(WholeDecode* w) {
  cv::Mat& picture = *w->picture;
  if (!codec::start_decoder(&w->d, &w->errors, &w->created, *w->bytes,
                            static_cast<JDIMENSION>(picture.cols),
                            static_cast<JDIMENSION>(picture.rows))) {
    return false;
  }
  while (w->d.output_scanline < w->d.output_height) {
    JSAMPROW rows[4];
    const JDIMENSION top = w->d.output_scanline;
    const JDIMENSION count = std::min<JDIMENSION>(4, w->d.output_height - top);
    for (JDIMENSION r = 0; r < count; ++r) rows[r] = picture.ptr(top + r);
    if (jpeg_read_scanlines(&w->d, rows, count) == 0) return false;
  }
  jpeg_finish_decompress(&w->d);
  return true;
}

cv::Mat decode_whole(const std::string& bytes, int width, int height) {
  cv::Mat picture(height, width, CV_8UC3);
  WholeDecode w{};
  w.bytes = &bytes;
  w.picture = &picture;
  w.errors.jump = &w.jump;
  const bool ok = codec::run_guarded(w.jump, [&w] { return decode_body(&w); });
  if (w.created) jpeg_destroy_decompress(&w.d);
  if (!ok) return cv::Mat();
  codec::print_first_warning(w.errors);
  return picture;
}

// Decodes on the fast path when that is exactly what OpenCV would give;
// an empty Mat means "not proven here, ask OpenCV".
cv::Mat fast_decode(const std::string& bytes) {
  int width = 0, height = 0;
  if (!fast_path_size(bytes, &width, &height)) return cv::Mat();
  return decode_whole(bytes, width, height);
}

cv::Mat opencv_decode(const std::string& bytes) {
  const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8U,
                       const_cast<char*>(bytes.data()));
  return cv::imdecode(buffer, cv::IMREAD_COLOR);
}

// Runs a decoder. A failure to allocate the picture (OpenCV's "Insufficient
// memory", or one of ours) is a MemoryError naming it (`what`); any other
// failure of OpenCV's is the host's None.
template <typename Decode>
cv::Mat guarded(const std::string& what, Decode&& decode) {
  try {
    return decode();
  } catch (const cv::Exception& e) {
    if (e.code != cv::Error::StsNoMem) return cv::Mat();
  } catch (const std::bad_alloc&) {
  }
  throw MemoryError(what + ": the decoded picture could not be allocated");
}

}  // namespace

cv::Mat decode_picture(const std::string& bytes, CodecPath codec) {
  if (bytes.empty()) return cv::Mat();
  return guarded("a picture of " + std::to_string(bytes.size()) + " bytes",
                 [&] {
                   if (codec != CodecPath::kOpenCV) {
                     cv::Mat picture = fast_decode(bytes);
                     if (!picture.empty() || codec == CodecPath::kTurboOnly) {
                       return picture;
                     }
                   }
                   return opencv_decode(bytes);
                 });
}

cv::Mat read_picture(const std::string& path, const std::string* bytes,
                     CodecPath codec, bool apply_orientation) {
  return guarded(path, [&] {
    if (bytes != nullptr && codec != CodecPath::kOpenCV) {
      cv::Mat picture = fast_decode(*bytes);
      if (!picture.empty()) return picture;
    }
    if (codec == CodecPath::kTurboOnly) return cv::Mat();
    // OpenCV reads the file itself: on a damaged file its file reader and
    // its memory reader do not give the same partial picture, and a file of
    // unknown size (a device, a pipe) is read only as far as it needs.
    return cv::imread(path,
                      apply_orientation
                          ? cv::IMREAD_COLOR
                          : cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  });
}

cv::Mat read_picture(const std::string& path, CodecPath codec) {
  std::string bytes;
  bool sized = false;
  try {
    sized = read_file_into(path, &bytes, Unsized::kLeave);
  } catch (const OSError&) {
    return cv::Mat();  // missing or unreadable: the host's None
  }
  return read_picture(path, sized ? &bytes : nullptr, codec);
}

cv::Mat decode_reduced(const std::string& bytes, std::int64_t min_width) {
  // A handle of its own: whatever a damaged picture leaves in it stays out
  // of the thread's handle, which the pass goes on with.
  const codec::TjHandle handle(tjInitDecompress());
  tjhandle tj = handle.get();
  if (tj == nullptr || bytes.empty()) return cv::Mat();
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj, data, size, &width, &height, &subsamp,
                          &colorspace) != 0 ||
      width <= 0 || height <= 0) {
    return cv::Mat();
  }
  // The narrowest reduction at least min_width wide; but a picture so
  // large that it would still hold more than kMostPixels takes the
  // largest reduction within them, or else the smallest there is.
  constexpr std::int64_t kMostPixels = std::int64_t{1} << 26;
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  int w = width, h = height;
  int small_w = width, small_h = height;  // the smallest reduction
  int fit_w = 0, fit_h = 0;               // the largest one within kMostPixels
  for (int k = 0; factors != nullptr && k < count; ++k) {
    const tjscalingfactor& f = factors[k];
    if (f.num > f.denom) continue;  // only reductions
    const int sw = TJSCALED(width, f), sh = TJSCALED(height, f);
    if (sw >= min_width && sw < w) {
      w = sw;
      h = sh;
    }
    if (sw < small_w) {
      small_w = sw;
      small_h = sh;
    }
    if (std::int64_t{sw} * sh <= kMostPixels && sw > fit_w) {
      fit_w = sw;
      fit_h = sh;
    }
  }
  if (std::int64_t{w} * h > kMostPixels) {
    w = fit_w > 0 ? fit_w : small_w;
    h = fit_w > 0 ? fit_h : small_h;
  }
  return guarded(
      "a picture of " + std::to_string(bytes.size()) + " bytes", [&] {
        cv::Mat picture(h, w, CV_8UC3);
        if (tjDecompress2(tj, data, size, picture.data, w, 0, h, TJPF_BGR, 0) !=
                0 &&
            tjGetErrorCode(tj) != TJERR_WARNING) {
          return cv::Mat();
        }
        return picture;
      });
}

}  // namespace morvell
