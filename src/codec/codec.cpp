#include "codec/codec.h"

#include <fcntl.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <opencv2/imgcodecs.hpp>
#include <vector>

// jpeglib.h needs FILE declared first; jerror.h holds libjpeg's message
// codes, for the file source's warning.
#include <jerror.h>
#include <jpeglib.h>

#include "codec/entropy/entropy_copy.h"
#include "host/errors.h"
#include "host/paths.h"

namespace morvell {

namespace {

using codec::entropy::EntropyCopy;
using codec::entropy::HuffmanTable;
using codec::entropy::ScanLayout;

// OpenCV refuses pictures larger than this many pixels: 2^30, or the
// whole number in OPENCV_IO_MAX_IMAGE_PIXELS as OpenCV reads it at start.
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
  void replace(tjhandle h) {
    if (h_ != nullptr) tjDestroy(h_);
    h_ = h;
  }

 private:
  tjhandle h_;
};

TjHandle& decompressor_handle() {
  thread_local TjHandle h(tjInitDecompress());
  return h;
}

tjhandle decompressor() { return decompressor_handle().get(); }

tjhandle compressor() {
  thread_local TjHandle h(tjInitCompress());
  return h.get();
}

std::uint16_t be16(const unsigned char* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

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

bool stream_size(const std::string& bytes, int* width, int* height) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  if (exif_orientation(data, bytes.size()) != 1) return false;
  tjhandle tj = decompressor();
  if (tj == nullptr) return false;
  int subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj, data, static_cast<unsigned long>(bytes.size()),
                          width, height, &subsamp, &colorspace) != 0) {
    // A header that ends inside a scan's header leaves the handle in a
    // state where it refuses every later picture: start afresh.
    decompressor_handle().replace(tjInitDecompress());
    return false;
  }
  if (colorspace != TJCS_YCbCr && colorspace != TJCS_GRAY) return false;
  return *width > 0 && *height > 0;
}

bool fast_path_size(const std::string& bytes, int* width, int* height) {
  return stream_size(bytes, width, height) &&
         static_cast<std::uint64_t>(*width) *
                 static_cast<std::uint64_t>(*height) <=
             max_pixels();
}

namespace {

cv::Mat decode_whole(const std::string& bytes, int width, int height);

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

cv::Mat decode_reduced(const std::string& bytes, std::int64_t min_width) {
  // A handle of its own: whatever a damaged picture leaves in it stays out
  // of the thread's handle, which the pass goes on with.
  const TjHandle handle(tjInitDecompress());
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

bool encode_tile(const cv::Mat& tile, std::string* jpeg, CodecPath codec,
                 int quality) {
  if (tile.empty()) return false;
  if (codec != CodecPath::kOpenCV && tile.type() == CV_8UC3) {
    tjhandle tj = compressor();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (tj != nullptr &&
        tjCompress2(tj, tile.data, tile.cols, static_cast<int>(tile.step[0]),
                    tile.rows, TJPF_BGR, &out, &size, TJSAMP_420, quality,
                    TJFLAG_ACCURATEDCT) == 0) {
      jpeg->assign(reinterpret_cast<const char*>(out), size);
      tjFree(out);
      return true;
    }
    if (out != nullptr) tjFree(out);
    if (codec == CodecPath::kTurboOnly) return false;
  }
  std::vector<unsigned char> bytes;
  try {
    const std::vector<int> params{cv::IMWRITE_JPEG_QUALITY, quality};
    if (!cv::imencode(".jpg", tile, bytes, params)) return false;
  } catch (const cv::Exception&) {
    return false;
  }
  jpeg->assign(bytes.begin(), bytes.end());
  return true;
}

namespace {

// libjpeg reports an error through a callback that must not return: the
// stream jumps back to where it started and gives up. A decoder's warning
// (damaged data) does not stop it, as it does not stop OpenCV's reader:
// libjpeg goes on as its file reader does (at the end of the data, a fake
// end-of-image marker) and the first warning is printed as libjpeg prints
// it for OpenCV, once the decode has worked (when it has not, OpenCV
// decodes the file and prints it itself). An encoder's warning ends the
// stream.
struct JumpingErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf* jump;
  char first_warning[JMSG_LENGTH_MAX];
};

[[noreturn]] void jump_on_error(j_common_ptr c) {
  std::longjmp(*reinterpret_cast<JumpingErrors*>(c->err)->jump, 1);
}

void jump_on_warning(j_common_ptr c, int level) {
  if (level < 0) jump_on_error(c);  // levels >= 0 are trace messages
}

// libjpeg's own rule: the first warning is shown, later ones only counted.
void note_warning(j_common_ptr c, int level) {
  if (level >= 0) return;
  if (c->err->num_warnings == 0) {
    c->err->format_message(
        c, reinterpret_cast<JumpingErrors*>(c->err)->first_warning);
  }
  ++c->err->num_warnings;
}

void print_first_warning(const JumpingErrors& errors) {
  if (errors.mgr.num_warnings > 0) {
    std::fprintf(stderr, "%s\n", errors.first_warning);
  }
}

// Reads a JPEG from a file a large buffer at a time (libjpeg's fast
// Huffman decoder wants some kilobytes ahead of it) and ends it as libjpeg's
// own sources do: a warning, then a fake end-of-image marker. A read error
// ends the data as the end of the file does, as it does for OpenCV's file
// reader.
struct FileSource {
  jpeg_source_mgr pub;
  int fd;
  std::vector<JOCTET> buffer;
  bool started;
};

constexpr std::size_t kFileBufferBytes = std::size_t{1} << 20;

void file_source_init(j_decompress_ptr) {}

boolean file_source_fill(j_decompress_ptr d) {
  auto* src = reinterpret_cast<FileSource*>(d->src);
  ssize_t n = 0;
  do {
    n = ::read(src->fd, src->buffer.data(), src->buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    if (!src->started) ERREXIT(d, JERR_INPUT_EMPTY);
    WARNMS(d, JWRN_JPEG_EOF);
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    n = 2;
  }
  src->started = true;
  src->pub.next_input_byte = src->buffer.data();
  src->pub.bytes_in_buffer = static_cast<std::size_t>(n);
  return TRUE;
}

void file_source_skip(j_decompress_ptr d, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* src = d->src;
  while (static_cast<std::size_t>(count) > src->bytes_in_buffer) {
    count -= static_cast<long>(src->bytes_in_buffer);
    file_source_fill(d);
  }
  src->next_input_byte += count;
  src->bytes_in_buffer -= static_cast<std::size_t>(count);
}

void file_source_term(j_decompress_ptr) {}

// Starts decoding the JPEG `bytes`, or the file `file` reads (when not
// null), to BGR with the error manager `errors`; false when it is not the
// picture of the size expected. `buffered`: every scan is read first and
// the coefficients are kept (libjpeg's buffered-image mode), so that they
// can be read after the pixels.
bool start_decoder(jpeg_decompress_struct* d, JumpingErrors* errors,
                   bool* created, const std::string& bytes, JDIMENSION width,
                   JDIMENSION height, FileSource* file = nullptr,
                   bool buffered = false) {
  d->err = jpeg_std_error(&errors->mgr);
  errors->mgr.error_exit = jump_on_error;
  errors->mgr.emit_message = note_warning;
  jpeg_create_decompress(d);
  *created = true;
  if (file != nullptr) {
    file->pub.init_source = file_source_init;
    file->pub.fill_input_buffer = file_source_fill;
    file->pub.skip_input_data = file_source_skip;
    file->pub.resync_to_restart = jpeg_resync_to_restart;
    file->pub.term_source = file_source_term;
    file->pub.bytes_in_buffer = 0;
    file->pub.next_input_byte = nullptr;
    d->src = &file->pub;
  } else {
    jpeg_mem_src(d, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
  }
  if (jpeg_read_header(d, TRUE) != JPEG_HEADER_OK) return false;
  // Beyond OpenCV's cap only a picture that streams a few rows at a time is
  // taken. One of several scans (progressive) holds every coefficient of
  // the picture before its first row, as much memory as the cap is there to
  // refuse, whatever size its header claims: it goes to OpenCV, which
  // refuses it.
  if (jpeg_has_multiple_scans(d) &&
      std::uint64_t{d->image_width} * d->image_height > max_pixels()) {
    return false;
  }
  d->out_color_space = JCS_EXT_BGR;
  d->buffered_image = buffered ? TRUE : FALSE;
  jpeg_start_decompress(d);
  if (buffered) {
    while (!jpeg_input_complete(d)) {
      if (jpeg_consume_input(d) == JPEG_SUSPENDED) return false;
    }
    jpeg_start_output(d, d->input_scan_number);
  }
  return d->output_width == width && d->output_height == height &&
         d->output_components == 3;
}

// A whole-picture decode; like Stream below, made before libjpeg can jump.
struct WholeDecode {
  const std::string* bytes;
  cv::Mat* picture;
  std::jmp_buf jump;
  JumpingErrors errors;
  jpeg_decompress_struct d;
  bool created;
};

bool decode_body(WholeDecode* w) {
  cv::Mat& picture = *w->picture;
  if (!start_decoder(&w->d, &w->errors, &w->created, *w->bytes,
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

bool run_decode(WholeDecode* w) {
  if (setjmp(w->jump) != 0) return false;
  return decode_body(w);
}

cv::Mat decode_whole(const std::string& bytes, int width, int height) {
  cv::Mat picture(height, width, CV_8UC3);
  WholeDecode w{};
  w.bytes = &bytes;
  w.picture = &picture;
  w.errors.jump = &w.jump;
  const bool ok = run_decode(&w);
  if (w.created) jpeg_destroy_decompress(&w.d);
  if (!ok) return cv::Mat();
  print_first_warning(w.errors);
  return picture;
}

// Compressed bytes go straight into a string, grown as needed.
struct StringDestination {
  jpeg_destination_mgr pub;
  std::string* out;
  std::size_t first_size;
};

constexpr std::size_t kMinGrowth = std::size_t{64} << 10;

bool grow(StringDestination* d, std::size_t used) noexcept {
  try {
    // Whatever the string holds already is used before it reallocates.
    // Beyond the first size it grows by a quarter, not twice: resize()
    // writes every byte it adds, so what is added and never used is memory
    // held all the same, and a huge picture's tiles are all held until the
    // last is done.
    const std::size_t size = d->out->size();
    d->out->resize(std::max({size + std::max(size / 4, kMinGrowth),
                             d->first_size, d->out->capacity()}));
  } catch (...) {
    return false;
  }
  d->pub.next_output_byte = reinterpret_cast<JOCTET*>(d->out->data()) + used;
  d->pub.free_in_buffer = d->out->size() - used;
  return true;
}

void destination_init(j_compress_ptr c) {
  auto* d = reinterpret_cast<StringDestination*>(c->dest);
  d->out->clear();
  if (!grow(d, 0)) jump_on_error(reinterpret_cast<j_common_ptr>(c));
}

boolean destination_full(j_compress_ptr c) {
  auto* d = reinterpret_cast<StringDestination*>(c->dest);
  if (!grow(d, d->out->size())) {
    jump_on_error(reinterpret_cast<j_common_ptr>(c));
  }
  return TRUE;
}

void destination_term(j_compress_ptr c) {
  auto* d = reinterpret_cast<StringDestination*>(c->dest);
  d->out->resize(d->out->size() - d->pub.free_in_buffer);
}

// A tile's window on the source's DCT coefficients: the encoder asks for
// rows of blocks and is handed the source's own rows, moved to the tile's
// corner, so that no block is copied and no array of the tile's size is
// allocated.
struct CoefficientWindow {
  jvirt_barray_ptr source;          // the decoder's array of this component
  JDIMENSION first_row, first_col;  // the tile's corner, in blocks
  JBLOCKROW rows[MAX_SAMP_FACTOR];
};

// Cuts tiles from a decoder's coefficients (cut_tiles); made before libjpeg
// can jump, like the streams below.
struct Cutter {
  const jpeg_decompress_struct* d;  // the source's decoder
  CoefficientWindow windows[MAX_COMPONENTS];
  // What the encoder takes for its coefficient arrays: the windows.
  jvirt_barray_ptr handles[MAX_COMPONENTS];
  // The encoder's own memory manager's access, for arrays of its own.
  decltype(jpeg_memory_mgr::access_virt_barray) own_access;
  StringDestination dest;
  jpeg_compress_struct c;
  bool created;
};

JBLOCKARRAY access_window(j_common_ptr c, jvirt_barray_ptr array,
                          JDIMENSION first, JDIMENSION count,
                          boolean writable) {
  auto* cut = static_cast<Cutter*>(c->client_data);
  for (int k = 0; k < MAX_COMPONENTS; ++k) {
    if (cut->handles[k] != array) continue;
    CoefficientWindow& w = cut->windows[k];
    if (writable || count > MAX_SAMP_FACTOR) jump_on_error(c);
    auto* d = const_cast<jpeg_decompress_struct*>(cut->d);
    JBLOCKARRAY rows =
        d->mem->access_virt_barray(reinterpret_cast<j_common_ptr>(d), w.source,
                                   w.first_row + first, count, FALSE);
    for (JDIMENSION r = 0; r < count; ++r) w.rows[r] = rows[r] + w.first_col;
    return w.rows;
  }
  return cut->own_access(c, array, first, count, writable);
}

// True when every tile's corner falls on a whole block of every component
// of the picture `d` has read the header of, and the tile lies inside it.
bool cuttable(const jpeg_decompress_struct* d,
              const std::vector<TilePosition>& tiles) {
  const std::int64_t unit_w = std::int64_t{DCTSIZE} * d->max_h_samp_factor;
  const std::int64_t unit_h = std::int64_t{DCTSIZE} * d->max_v_samp_factor;
  for (const TilePosition& t : tiles) {
    if (!lossless_aligned(t, d->image_width, d->image_height, 1, 1)) {
      return false;
    }
    for (int k = 0; k < d->num_components; ++k) {
      const jpeg_component_info& comp = d->comp_info[k];
      if (t.x1 * comp.h_samp_factor % unit_w != 0 ||
          t.y1 * comp.v_samp_factor % unit_h != 0) {
        return false;
      }
    }
  }
  return true;
}

// Writes each of `tiles` (cuttable()) into (*jpegs)[k] from `source`, the
// coefficients `d` read from a file of `file_bytes` bytes, with the error
// manager `errors` (which must jump on warnings).
void cut_tiles(Cutter* s, const jpeg_decompress_struct* d,
               jvirt_barray_ptr* source, std::size_t file_bytes,
               const std::vector<TilePosition>& tiles,
               std::vector<std::string>* jpegs, JumpingErrors* errors) {
  s->d = d;
  jpeg_compress_struct* c = &s->c;
  c->err = &errors->mgr;
  jpeg_create_compress(c);
  s->created = true;
  c->client_data = s;
  s->own_access = c->mem->access_virt_barray;
  c->mem->access_virt_barray = access_window;
  s->dest.pub.init_destination = destination_init;
  s->dest.pub.empty_output_buffer = destination_full;
  s->dest.pub.term_destination = destination_term;
  c->dest = &s->dest.pub;
  for (int k = 0; k < d->num_components; ++k) {
    s->windows[k].source = source[k];
    s->handles[k] = reinterpret_cast<jvirt_barray_ptr>(&s->windows[k]);
  }
  const std::int64_t unit_w = std::int64_t{DCTSIZE} * d->max_h_samp_factor;
  const std::int64_t unit_h = std::int64_t{DCTSIZE} * d->max_v_samp_factor;
  const double bytes_a_pixel =
      static_cast<double>(file_bytes) /
      (static_cast<double>(d->image_width) * d->image_height);
  jpegs->resize(tiles.size());
  for (std::size_t n = 0; n < tiles.size(); ++n) {
    const TilePosition& t = tiles[n];
    for (int k = 0; k < d->num_components; ++k) {
      const jpeg_component_info& comp = d->comp_info[k];
      s->windows[k].first_col =
          static_cast<JDIMENSION>(t.x1 * comp.h_samp_factor / unit_w);
      s->windows[k].first_row =
          static_cast<JDIMENSION>(t.y1 * comp.v_samp_factor / unit_h);
    }
    s->dest.out = &(*jpegs)[n];
    // The source's bytes a pixel, and a little more for the headers: the
    // string seldom grows.
    s->dest.first_size = static_cast<std::size_t>(
        bytes_a_pixel * static_cast<double>((t.x2 - t.x1) * (t.y2 - t.y1)) *
            1.1 +
        2048);
    jpeg_copy_critical_parameters(const_cast<jpeg_decompress_struct*>(d), c);
    c->image_width = static_cast<JDIMENSION>(t.x2 - t.x1);
    c->image_height = static_cast<JDIMENSION>(t.y2 - t.y1);
    jpeg_write_coefficients(c, s->handles);
    jpeg_finish_compress(c);
  }
}

struct TileEncoder {
  jpeg_compress_struct c;
  StringDestination dest;
  bool created;
  bool finished;
};

// Rows decoded at once: small enough to stay in the core's cache while
// the tiles they cross are encoded from them.
constexpr int kStripRows = 16;

// Everything a stream works on, made before it starts, so that a jump out
// of libjpeg skips no destructor.
struct Stream {
  const std::string* bytes;
  FileSource* file;  // where the JPEG is read from when not null
  const std::vector<TilePosition>* tiles;
  std::vector<std::string>* jpegs;
  // Tiles cut from the coefficients of the same decode, or null.
  const std::vector<TilePosition>* cut;
  std::vector<std::string>* cut_jpegs;
  Cutter cutter;
  int quality;
  JDIMENSION width, height;
  std::vector<TileEncoder> encoders;
  std::vector<JSAMPLE> strip;  // kStripRows decoded rows
  int pad_value;
  bool skip;  // rows and columns no tile needs are not decoded
  // kStripRows rows of the widest tile that runs past an edge: its rows
  // with the pad pixels added.
  std::vector<JSAMPLE> padded;
  std::jmp_buf jump;
  JumpingErrors errors;          // the decoder's
  JumpingErrors encoder_errors;  // the encoders'
  jpeg_decompress_struct d;
  bool decompressor_created;
};

// Sets up the encoder of tile k as cv::imencode(".jpg") does at its
// defaults, and starts it.
void start_encoder(Stream* s, std::size_t k) {
  const TilePosition& t = (*s->tiles)[k];
  TileEncoder& e = s->encoders[k];
  jpeg_compress_struct* c = &e.c;
  c->err = &s->encoder_errors.mgr;
  jpeg_create_compress(c);
  e.created = true;
  e.dest.pub.init_destination = destination_init;
  e.dest.pub.empty_output_buffer = destination_full;
  e.dest.pub.term_destination = destination_term;
  e.dest.out = &(*s->jpegs)[k];
  // About a byte a pixel at this quality, but no more than 4 MiB at first:
  // the string grows beyond, and the tiles of a huge picture (held until
  // the last is done) take what their bytes need, not their pixels.
  e.dest.first_size = std::clamp<std::size_t>(
      static_cast<std::size_t>((t.x2 - t.x1) * (t.y2 - t.y1)), 4096,
      std::size_t{4} << 20);
  c->dest = &e.dest.pub;
  c->image_width = static_cast<JDIMENSION>(t.x2 - t.x1);
  c->image_height = static_cast<JDIMENSION>(t.y2 - t.y1);
  c->input_components = 3;
  c->in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(c);
  jpeg_set_quality(c, s->quality, TRUE);
  jpeg_start_compress(c, TRUE);
}

// The stream itself; false when the picture is not what the fast path
// decodes. libjpeg may jump out of it at any call (see run_stream).
bool stream_body(Stream* s) {
  jpeg_decompress_struct* d = &s->d;
  const bool cutting = s->cut != nullptr;
  if (!start_decoder(d, &s->errors, &s->decompressor_created, *s->bytes,
                     s->width, s->height, s->file, cutting)) {
    return false;
  }
  // A cut takes no damaged picture; and the rows and columns of a
  // buffered decode are all decoded, skipping them there being unproven.
  if (cutting && (s->errors.mgr.num_warnings > 0 || !cuttable(d, *s->cut))) {
    return false;
  }
  const std::vector<TilePosition>& tiles = *s->tiles;
  const std::size_t row_bytes = std::size_t{s->width} * 3;
  JSAMPROW rows[kStripRows];
  JSAMPROW tile_rows[kStripRows];
  for (int r = 0; r < kStripRows; ++r) rows[r] = &s->strip[r * row_bytes];
  // Columns and rows that no tile needs are not decoded. The decode is
  // kept to the tiles' columns and one iMCU more on each side, and rows are
  // skipped up to two iMCU rows before the next tile's first: where the
  // cropped or skipped decode sees no neighbour, upsampling (and block
  // smoothing of an incomplete progressive picture) may differ from the
  // whole decode's, and those margins keep it outside every tile.
  const std::int64_t col_margin = d->max_h_samp_factor * DCTSIZE;
  const std::int64_t row_margin = 2 * d->max_v_samp_factor * DCTSIZE;
  // A progressive picture whose coefficients are not all known (cut, or
  // scans missing) is smoothed across blocks further than the margins
  // reach: it is decoded whole.
  bool skip = s->skip && !cutting;
  if (d->progressive_mode) {
    for (int c = 0; c < d->num_components && skip; ++c) {
      for (int k = 0; k < 10; ++k) skip = skip && d->coef_bits[c][k] == 0;
    }
  }
  std::int64_t x_offset = 0;
  if (skip && !tiles.empty()) {
    std::int64_t lo = s->width, hi = 0;
    for (const TilePosition& t : tiles) {
      lo = std::min(lo, t.x1);
      hi = std::max(hi, std::min<std::int64_t>(t.x2, s->width));
    }
    const std::int64_t from = std::max<std::int64_t>(0, lo - col_margin);
    const std::int64_t to = std::min<std::int64_t>(s->width, hi + col_margin);
    if (from > 0 || to < s->width) {
      auto offset = static_cast<JDIMENSION>(from);
      auto width = static_cast<JDIMENSION>(to - from);
      jpeg_crop_scanline(d, &offset, &width);  // widened to the iMCU grid
      x_offset = offset;
    }
  }
  std::size_t first_open = 0;  // tiles before it are finished
  while (d->output_scanline < s->height) {
    if (skip) {
      const std::int64_t now = d->output_scanline;
      std::int64_t need = s->height;  // the first row a tile still needs
      for (std::size_t k = first_open; k < tiles.size() && tiles[k].y1 < need;
           ++k) {
        if (!s->encoders[k].finished) {
          need = std::max<std::int64_t>(tiles[k].y1, now);
        }
      }
      if (need - row_margin > now) {
        jpeg_skip_scanlines(d,
                            static_cast<JDIMENSION>(need - row_margin - now));
        continue;
      }
    }
    const JDIMENSION top = d->output_scanline;
    const JDIMENSION count = std::min<JDIMENSION>(kStripRows, s->height - top);
    for (JDIMENSION got = 0; got < count;) {
      const JDIMENSION n = jpeg_read_scanlines(d, rows + got, count - got);
      if (n == 0) return false;
      got += n;
    }
    const std::int64_t bottom = top + count;
    for (std::size_t k = first_open; k < tiles.size() && tiles[k].y1 < bottom;
         ++k) {
      TileEncoder& e = s->encoders[k];
      const TilePosition& t = tiles[k];
      if (e.finished || t.y2 <= top) continue;
      if (!e.created) start_encoder(s, k);
      const std::int64_t from = std::max<std::int64_t>(t.y1, top);
      const std::int64_t to = std::min(t.y2, bottom);
      const std::int64_t inside = std::min<std::int64_t>(t.x2, s->width);
      for (std::int64_t y = from; y < to; ++y) {
        JSAMPROW row = rows[y - top] + (t.x1 - x_offset) * 3;
        if (t.x2 > inside) {  // past the right edge: copy and pad
          JSAMPROW padded = &s->padded[(y - from) * (t.x2 - t.x1) * 3];
          std::memcpy(padded, row, (inside - t.x1) * 3);
          std::memset(padded + (inside - t.x1) * 3, s->pad_value,
                      (t.x2 - inside) * 3);
          row = padded;
        }
        tile_rows[y - from] = row;
      }
      const auto lines = static_cast<JDIMENSION>(to - from);
      if (jpeg_write_scanlines(&e.c, tile_rows, lines) != lines) return false;
      if (t.y2 <= bottom) {
        jpeg_finish_compress(&e.c);
        jpeg_destroy_compress(&e.c);
        e.created = false;
        e.finished = true;
      }
    }
    while (first_open < tiles.size() && s->encoders[first_open].finished) {
      ++first_open;
    }
  }
  if (cutting) {
    jpeg_finish_output(d);
    if (s->errors.mgr.num_warnings > 0) return false;
    jvirt_barray_ptr* source = jpeg_read_coefficients(d);
    if (source == nullptr) return false;
    cut_tiles(&s->cutter, d, source, s->bytes->size(), *s->cut, s->cut_jpegs,
              &s->encoder_errors);
  }
  jpeg_finish_decompress(d);
  // Tiles that run past the bottom get rows of pad pixels to their end.
  for (std::size_t k = first_open; k < tiles.size(); ++k) {
    TileEncoder& e = s->encoders[k];
    const TilePosition& t = tiles[k];
    if (e.finished) continue;
    if (!e.created || t.y2 <= s->height) return false;
    const std::size_t tile_row_bytes =
        static_cast<std::size_t>(t.x2 - t.x1) * 3;
    std::memset(s->padded.data(), s->pad_value, kStripRows * tile_row_bytes);
    for (int r = 0; r < kStripRows; ++r) {
      tile_rows[r] = &s->padded[r * tile_row_bytes];
    }
    for (std::int64_t y = s->height; y < t.y2;) {
      const auto lines =
          static_cast<JDIMENSION>(std::min<std::int64_t>(kStripRows, t.y2 - y));
      if (jpeg_write_scanlines(&e.c, tile_rows, lines) != lines) return false;
      y += lines;
    }
    jpeg_finish_compress(&e.c);
    jpeg_destroy_compress(&e.c);
    e.created = false;
    e.finished = true;
  }
  return true;
}

// Only plain values live in this frame, so the jump back into it from
// libjpeg skips nothing that needs destroying; the caller cleans up.
bool run_stream(Stream* s) {
  if (setjmp(s->jump) != 0) return false;
  return stream_body(s);
}

}  // namespace

namespace {

// stream_tiles() from `bytes`, or from the file `file` reads, whose
// headers are in `bytes`; and the tiles `cut` cut from the same decode when
// not null.
bool stream_from(const std::string& bytes, FileSource* file,
                 const std::vector<TilePosition>& tiles,
                 std::vector<std::string>* jpegs, int quality, int pad_value,
                 bool skip_unneeded,
                 const std::vector<TilePosition>* cut = nullptr,
                 std::vector<std::string>* cut_jpegs = nullptr) {
  int width = 0, height = 0;
  if (!stream_size(bytes, &width, &height)) return false;
  const bool pad = pad_value >= 0 && pad_value <= 255;
  std::int64_t widest_padded = 0;
  for (std::size_t k = 0; k < tiles.size(); ++k) {
    const TilePosition& t = tiles[k];
    if (t.x1 < 0 || t.y1 < 0 || t.x1 >= width || t.y1 >= height ||
        t.x1 >= t.x2 || t.y1 >= t.y2 || (k > 0 && tiles[k - 1].y1 > t.y1)) {
      return false;
    }
    if (t.x2 > width || t.y2 > height) {
      if (!pad || t.x2 - t.x1 > 65535 || t.y2 - t.y1 > 65535) return false;
      widest_padded = std::max(widest_padded, t.x2 - t.x1);
    }
  }
  jpegs->resize(tiles.size());  // strings kept for their storage
  Stream s{};
  s.bytes = &bytes;
  s.file = file;
  s.cut = cut;
  s.cut_jpegs = cut_jpegs;
  s.tiles = &tiles;
  s.jpegs = jpegs;
  s.quality = quality;
  s.width = static_cast<JDIMENSION>(width);
  s.height = static_cast<JDIMENSION>(height);
  s.encoders.resize(tiles.size());
  s.strip.resize(std::size_t{kStripRows} * s.width * 3);
  s.pad_value = pad_value;
  s.skip = skip_unneeded;
  s.padded.resize(std::size_t{kStripRows} *
                  static_cast<std::size_t>(widest_padded) * 3);
  s.errors.jump = &s.jump;
  s.encoder_errors.jump = &s.jump;
  jpeg_std_error(&s.encoder_errors.mgr);
  s.encoder_errors.mgr.error_exit = jump_on_error;
  s.encoder_errors.mgr.emit_message = jump_on_warning;
  const bool ok = run_stream(&s);
  for (TileEncoder& e : s.encoders) {
    if (e.created) jpeg_destroy_compress(&e.c);
  }
  if (s.cutter.created) jpeg_destroy_compress(&s.cutter.c);
  if (s.decompressor_created) jpeg_destroy_decompress(&s.d);
  if (ok) print_first_warning(s.errors);
  return ok;
}

}  // namespace

bool stream_tiles(const std::string& bytes,
                  const std::vector<TilePosition>& tiles,
                  std::vector<std::string>* jpegs, int quality, int pad_value,
                  bool skip_unneeded) {
  return stream_from(bytes, nullptr, tiles, jpegs, quality, pad_value,
                     skip_unneeded);
}

bool stream_and_cut_tiles(const std::string& bytes,
                          const std::vector<TilePosition>& tiles,
                          std::vector<std::string>* jpegs,
                          const std::vector<TilePosition>& cut,
                          std::vector<std::string>* cut_jpegs, int quality,
                          int pad_value) {
  return stream_from(bytes, nullptr, tiles, jpegs, quality, pad_value, false,
                     &cut, cut_jpegs);
}

bool stream_file_tiles(const std::string& path, const std::string& head,
                       const std::vector<TilePosition>& tiles,
                       std::vector<std::string>* jpegs, int quality,
                       int pad_value, bool skip_unneeded) {
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } opened{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (opened.fd < 0) return false;
  FileSource file{};
  file.fd = opened.fd;
  file.buffer.resize(kFileBufferBytes);
  return stream_from(head, &file, tiles, jpegs, quality, pad_value,
                     skip_unneeded);
}

bool lossless_grid(const std::string& bytes, int* mcu_width, int* mcu_height) {
  int width = 0, height = 0;
  if (!stream_size(bytes, &width, &height)) return false;
  int subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(decompressor(),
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

bool lossless_aligned(const TilePosition& tile, std::int64_t width,
                      std::int64_t height, int mcu_width, int mcu_height) {
  return tile.x1 >= 0 && tile.y1 >= 0 && tile.x1 < tile.x2 &&
         tile.y1 < tile.y2 && tile.x2 <= width && tile.y2 <= height &&
         tile.x1 % mcu_width == 0 && tile.y1 % mcu_height == 0;
}

namespace {

// A cut from the coefficients alone; like Stream, made before libjpeg can
// jump.
struct Cut {
  const std::string* bytes;
  const std::vector<TilePosition>* tiles;
  std::vector<std::string>* jpegs;
  std::jmp_buf jump;
  JumpingErrors errors;  // a warning from either ends the cut
  jpeg_decompress_struct d;
  bool created;
  Cutter cutter;
};

// Makes *d a decoder of `bytes` that jumps on any warning, as *created
// records, and reads its headers: false where they are not a JPEG's.
bool read_strict_header(const std::string& bytes, jpeg_decompress_struct* d,
                        JumpingErrors* errors, bool* created) {
  d->err = jpeg_std_error(&errors->mgr);
  errors->mgr.error_exit = jump_on_error;
  errors->mgr.emit_message = jump_on_warning;
  jpeg_create_decompress(d);
  *created = true;
  jpeg_mem_src(d, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  return jpeg_read_header(d, TRUE) == JPEG_HEADER_OK;
}

bool cut_body(Cut* s) {
  jpeg_decompress_struct* d = &s->d;
  if (!read_strict_header(*s->bytes, d, &s->errors, &s->created)) {
    return false;
  }
  if (!cuttable(d, *s->tiles)) return false;
  jvirt_barray_ptr* source = jpeg_read_coefficients(d);
  if (source == nullptr) return false;
  cut_tiles(&s->cutter, d, source, s->bytes->size(), *s->tiles, s->jpegs,
            &s->errors);
  return true;
}

bool run_cut(Cut* s) {
  if (setjmp(s->jump) != 0) return false;
  return cut_body(s);
}

// A cut by copying the source's coded bits (entropy_copy.h); like Cut,
// made before libjpeg can jump. libjpeg reads the headers and writes the
// tiles' headers; the scan is read here.
struct Copy {
  const std::string* bytes;
  const std::vector<TilePosition>* tiles;
  std::jmp_buf jump;
  JumpingErrors errors;  // a warning from either ends the copy
  jpeg_decompress_struct d;
  bool created;
  jpeg_compress_struct c;
  bool c_created;
  StringDestination dest;
  ScanLayout layout;
  const unsigned char* data;  // the entropy-coded data and its size
  std::size_t data_size;
  std::string header;  // a tile's headers, to its SOS segment's end
  std::size_t sof_at;  // where the header's SOF marker starts
};

bool same_table(const JHUFF_TBL* a, const JHUFF_TBL* b) {
  if (a == nullptr || b == nullptr) return false;
  int count = 0;
  for (int l = 1; l <= 16; ++l) {
    if (a->bits[l] != b->bits[l]) return false;
    count += a->bits[l];
  }
  return count <= 256 && std::memcmp(a->huffval, b->huffval,
                                     static_cast<std::size_t>(count)) == 0;
}

HuffmanTable table_of(const JHUFF_TBL* t) {
  HuffmanTable table;
  if (t == nullptr) return table;
  int count = 0;
  for (int l = 1; l <= 16; ++l) {
    table.bits[l] = t->bits[l];
    count += t->bits[l];
  }
  table.values.assign(t->huffval, t->huffval + std::min(count, 256));
  return table;
}

// Reads the headers and proves the copy exact: one baseline scan of every
// component in order, coded with the tables the tiles are written with,
// so that every code the copy keeps is the code libjpeg would write. Then
// the headers of a tile of one iMCU, from libjpeg.
bool copy_body(Copy* s) {
  jpeg_decompress_struct* d = &s->d;
  if (!read_strict_header(*s->bytes, d, &s->errors, &s->created)) {
    return false;
  }
  // A sequential scan's spectral and approximation fields other than
  // libjpeg's own are warned about when it decodes.
  if (d->progressive_mode || d->arith_code || d->data_precision != 8 ||
      d->num_components > 3 || d->comps_in_scan != d->num_components ||
      d->Ss != 0 || d->Se != DCTSIZE2 - 1 || d->Ah != 0 || d->Al != 0 ||
      !cuttable(d, *s->tiles)) {
    return false;
  }
  jpeg_compress_struct* c = &s->c;
  c->err = &s->errors.mgr;
  jpeg_create_compress(c);
  s->c_created = true;
  jpeg_copy_critical_parameters(d, c);
  s->layout.width = d->image_width;
  s->layout.height = d->image_height;
  s->layout.restart_interval = d->restart_interval;
  for (int k = 0; k < d->num_components; ++k) {
    const jpeg_component_info& in = d->comp_info[k];
    const jpeg_component_info& out = c->comp_info[k];
    // The scan's table numbers are as the file gives them (0-15): libjpeg
    // checks them only when it decodes.
    if (d->cur_comp_info[k] != &d->comp_info[k] || in.dc_tbl_no < 0 ||
        in.dc_tbl_no >= NUM_HUFF_TBLS || in.ac_tbl_no < 0 ||
        in.ac_tbl_no >= NUM_HUFF_TBLS ||
        !same_table(d->dc_huff_tbl_ptrs[in.dc_tbl_no],
                    c->dc_huff_tbl_ptrs[out.dc_tbl_no]) ||
        !same_table(d->ac_huff_tbl_ptrs[in.ac_tbl_no],
                    c->ac_huff_tbl_ptrs[out.ac_tbl_no])) {
      return false;
    }
    s->layout.components.push_back(
        {in.h_samp_factor, in.v_samp_factor, in.dc_tbl_no, in.ac_tbl_no});
    s->layout.dc[in.dc_tbl_no] = table_of(d->dc_huff_tbl_ptrs[in.dc_tbl_no]);
    s->layout.ac[in.ac_tbl_no] = table_of(d->ac_huff_tbl_ptrs[in.ac_tbl_no]);
  }
  // The scan's data starts where the header's reading stopped.
  s->data = d->src->next_input_byte;
  s->data_size = d->src->bytes_in_buffer;

  jvirt_barray_ptr zero[MAX_COMPONENTS] = {};
  for (int k = 0; k < d->num_components; ++k) {
    const jpeg_component_info& comp = d->comp_info[k];
    zero[k] = d->mem->request_virt_barray(
        reinterpret_cast<j_common_ptr>(d), JPOOL_IMAGE, TRUE,
        static_cast<JDIMENSION>(comp.h_samp_factor),
        static_cast<JDIMENSION>(comp.v_samp_factor),
        static_cast<JDIMENSION>(comp.v_samp_factor));
  }
  d->mem->realize_virt_arrays(reinterpret_cast<j_common_ptr>(d));
  s->dest.pub.init_destination = destination_init;
  s->dest.pub.empty_output_buffer = destination_full;
  s->dest.pub.term_destination = destination_term;
  s->dest.out = &s->header;
  s->dest.first_size = 4096;
  c->dest = &s->dest.pub;
  c->image_width = static_cast<JDIMENSION>(DCTSIZE * d->max_h_samp_factor);
  c->image_height = static_cast<JDIMENSION>(DCTSIZE * d->max_v_samp_factor);
  jpeg_write_coefficients(c, zero);
  jpeg_finish_compress(c);
  return true;
}

bool run_copy(Copy* s) {
  if (setjmp(s->jump) != 0) return false;
  return copy_body(s);
}

// Cuts s->header to its SOS segment's end and finds its SOF marker; false
// where the markers do not walk to a SOS.
bool find_scan_header(Copy* s) {
  const auto* h = reinterpret_cast<const unsigned char*>(s->header.data());
  const std::size_t size = s->header.size();
  s->sof_at = 0;
  for (std::size_t k = 2; k + 4 <= size;) {
    if (h[k] != 0xFF) return false;
    const unsigned char marker = h[k + 1];
    const std::size_t length = be16(h + k + 2);
    if (marker == 0xC0 || marker == 0xC1) s->sof_at = k;
    if (k + 2 + length > size) return false;
    k += 2 + length;
    if (marker == 0xDA) {
      s->header.resize(k);
      return s->sof_at != 0 && s->sof_at + 9 <= k;
    }
  }
  return false;
}

bool copy_tiles(const std::string& bytes,
                const std::vector<TilePosition>& tiles,
                std::vector<std::string>* jpegs) {
  Copy s{};
  s.bytes = &bytes;
  s.tiles = &tiles;
  s.errors.jump = &s.jump;
  bool ok = run_copy(&s);
  if (s.c_created) jpeg_destroy_compress(&s.c);
  // One per thread, so that its buffers (about the file's size) are not
  // taken from the system and given back for every picture; but not kept
  // after a large picture.
  constexpr std::size_t kKeptBytes = std::size_t{16} << 20;
  thread_local EntropyCopy kept;
  EntropyCopy large;
  EntropyCopy& copy = bytes.size() <= kKeptBytes ? kept : large;
  ok = ok && find_scan_header(&s) && copy.read(s.layout, s.data, s.data_size);
  // The source stays read: s.data points into `bytes`, not into libjpeg.
  if (s.created) jpeg_destroy_decompress(&s.d);
  if (!ok) return false;
  const double bytes_a_pixel = static_cast<double>(bytes.size()) /
                               (static_cast<double>(s.layout.width) *
                                static_cast<double>(s.layout.height));
  jpegs->resize(tiles.size());
  for (std::size_t n = 0; n < tiles.size(); ++n) {
    const TilePosition& t = tiles[n];
    std::string& out = (*jpegs)[n];
    out.clear();
    out.reserve(s.header.size() + 2 +
                static_cast<std::size_t>(
                    bytes_a_pixel *
                    static_cast<double>((t.x2 - t.x1) * (t.y2 - t.y1)) * 1.1));
    out.append(s.header);
    const std::int64_t w = t.x2 - t.x1, h = t.y2 - t.y1;
    out[s.sof_at + 5] = static_cast<char>(h >> 8);
    out[s.sof_at + 6] = static_cast<char>(h & 0xFF);
    out[s.sof_at + 7] = static_cast<char>(w >> 8);
    out[s.sof_at + 8] = static_cast<char>(w & 0xFF);
    if (!copy.write_tile(t.x1, t.y1, w, h, &out)) return false;
    out.append("\xFF\xD9", 2);
  }
  return true;
}

}  // namespace

bool lossless_tiles(const std::string& bytes,
                    const std::vector<TilePosition>& tiles,
                    std::vector<std::string>* jpegs, CutPath path) {
  jpegs->resize(tiles.size());
  if (tiles.empty()) return true;
  if (path != CutPath::kCoefficients) {
    if (copy_tiles(bytes, tiles, jpegs)) return true;
    if (path == CutPath::kCopy) return false;
  }
  Cut s{};
  s.bytes = &bytes;
  s.tiles = &tiles;
  s.jpegs = jpegs;
  s.errors.jump = &s.jump;
  const bool ok = run_cut(&s);
  if (s.cutter.created) jpeg_destroy_compress(&s.cutter.c);
  if (s.created) jpeg_destroy_decompress(&s.d);
  return ok;
}

}  // namespace morvell
