// Reading pictures and encoding tiles, with the exact results of OpenCV's
// cv::imread (default colour mode) and cv::imencode(".jpg") at default
// settings.
//
// A fast path through libjpeg-turbo is taken only where it is proven to
// give the same pixels and the same bytes: a baseline or progressive JPEG
// in grey or YCbCr that OpenCV does not turn or flip, whose headers decode
// without error. OpenCV applies the EXIF orientation it reads from the
// first APP1 segment, whatever that segment's first six bytes are; the fast
// path reads it the same way (probe.cpp tells how OpenCV reads it). A
// damaged file (truncated, corrupt scan data) is decoded as OpenCV's file
// reader decodes it: libjpeg's warnings do not stop it, the end of the data
// reads as an end-of-image marker, and the first warning is printed on
// stderr as libjpeg prints it for OpenCV. Everything else (PNG bytes under
// .jpg, turned or flipped, CMYK/YCCK, a libjpeg error) goes through OpenCV.
// The fast path can also cut a picture while it decodes it (stream_tiles),
// so the decoded rows are encoded while they are still in the core's cache
// and the whole picture is never held. All functions are safe to call from
// several threads at once.
#pragma once

#include <functional>
#include <opencv2/core/mat.hpp>
#include <string>
#include <vector>

#include "codec/tile_format.h"
#include "host/position.h"

namespace morvell {

enum class CodecPath {
  kFast,    // TurboJPEG where exact, OpenCV elsewhere
  kOpenCV,  // OpenCV alone
  // TurboJPEG alone, only where it is exact: empty / false elsewhere.
  // For tests and benchmarks that must know which path ran.
  kTurboOnly,
};

// The picture at `path` in three 8-bit channels (BGR), or an empty Mat
// when the file is missing or cannot be decoded (the host's None). A file
// of unknown size (a device, a pipe) is left to OpenCV, which reads only
// what it needs: an endless one is never read whole. Throws MemoryError
// naming the path when the decoded picture cannot be allocated.
cv::Mat read_picture(const std::string& path,
                     CodecPath codec = CodecPath::kFast);

// The same for a file whose content `bytes` was read already, or nullptr
// when it was not read here (read_file_into's Unsized::kLeave): OpenCV then
// reads the path. Pass CodecPath::kOpenCV where the fast path is known to
// fail on these bytes. With apply_orientation false the pixels come as
// stored, an EXIF orientation ignored (OpenCV's IMREAD_IGNORE_ORIENTATION).
cv::Mat read_picture(const std::string& path, const std::string* bytes,
                     CodecPath codec, bool apply_orientation = true);

// The same from the file's bytes. Where the fast path does not apply this
// is OpenCV's memory reader, which differs from cv::imread on some damaged
// files; the pass uses read_picture(). Throws MemoryError as read_picture()
// does.
cv::Mat decode_picture(const std::string& bytes,
                       CodecPath codec = CodecPath::kFast);

// The JPEG `bytes` decoded at the smallest of libjpeg-turbo's DCT scales
// (1/8 to 1) that is still at least `min_width` pixels wide (at full size
// where none is), and at most 2^26 pixels where a scale allows, as 8-bit
// BGR: a look at a picture too large to decode
// whole, such as one beyond OpenCV's cap. Warnings of a damaged picture are
// ignored; an empty Mat where TurboJPEG cannot decode the bytes. Throws
// MemoryError when the reduced picture cannot be allocated.
cv::Mat decode_reduced(const std::string& bytes, std::int64_t min_width);

// OpenCV's default JPEG quality.
constexpr int kDefaultQuality = 95;

// The tile (any view, 8-bit BGR, non-empty) as JPEG bytes, the same bytes
// cv::imencode(".jpg", tile) gives (with IMWRITE_JPEG_QUALITY `quality`,
// 1-100). Returns false when it cannot be encoded.
bool encode_tile(const cv::Mat& tile, std::string* jpeg,
                 CodecPath codec = CodecPath::kFast,
                 int quality = kDefaultQuality);

// The tile in `format`: JPEG as encode_tile() gives it, PNG as
// cv::imencode(".png") gives it at IMWRITE_PNG_COMPRESSION 1 (fast, a few
// per cent larger than the default level), TIFF as encode_tiff() gives it
// without a place on the map (codec/raster.h). Returns false when it
// cannot be encoded.
bool encode_tile_as(TileFormat format, const cv::Mat& tile, std::string* out,
                    CodecPath codec = CodecPath::kFast,
                    int quality = kDefaultQuality);

// The size of the picture in JPEG `bytes` that the fast path decodes
// exactly as OpenCV does; false where that is not proven (not a JPEG,
// EXIF-rotated, not grey or YCbCr, unreadable header) or where OpenCV
// refuses the picture as too large (more pixels than its cap, 2^30 or
// OPENCV_IO_MAX_IMAGE_PIXELS).
bool fast_path_size(const std::string& bytes, int* width, int* height);

// The same without OpenCV's cap: the pictures stream_tiles() may cut. A
// picture beyond the cap is cut a few rows at a time like any other, so
// its memory is the tiles' encoders and their bytes, not the picture; one
// of several scans (progressive), which would hold all its coefficients,
// is refused there beyond the cap.
bool stream_size(const std::string& bytes, int* width, int* height);

// Decodes the JPEG `bytes` once, a few rows at a time, and encodes each of
// `tiles` from its rows while they are fresh, so the whole picture is never
// held: (*jpegs)[k] gets the bytes encode_tile() gives for tiles[k] of
// read_picture()'s picture; strings already in *jpegs lend their storage.
// The tiles must hold pixels, start inside the picture and be sorted by
// y1; they must lie inside it unless `pad_value` (0-255) is given, which
// fills their pixels past the right and bottom edges (tile_pixels()).
// A damaged picture streams with cv::imread's pixels and warning (above).
// Returns false, *jpegs unspecified and nothing printed, on a libjpeg
// error and wherever the fast path does not apply; the caller then reads
// the picture with cv::imread (read_picture() with CodecPath::kOpenCV).
// Rows and columns that no tile needs are not decoded, unless
// `skip_unneeded` is false (for tests and benchmarks): the bytes are the
// same either way.
//
// `done`, where given, is called with k as soon as (*jpegs)[k] is complete,
// so that the caller can hand a tile on while the rest decode: the tiles
// finish in the order of their bottom rows. (*jpegs)[k] holds tile k's
// bytes while done(k) runs: the caller takes them then (its storage, if
// left, goes to a later tile, and (*jpegs)[k] ends empty). Its exception
// ends the stream (every encoder released) and leaves stream_tiles().
//
// With `threads` above 1 and more tiles than threads, the calling thread
// decodes while threads - 1 others encode the tiles, each tile's rows on
// one of them in order; the bytes are the same. `done` is then called on
// those threads, at once for different tiles, and must be safe so; it
// still holds the tile's bytes while it runs. The decode runs ahead of the
// encoders by a few dozen strips of rows at most, so the memory is still
// that of the tiles the current rows cross. The encoding threads block
// every signal. A baseline picture of 2^24 pixels or more whose restart
// markers start rows of MCUs is cut in bands of whole tile rows instead,
// each band decoded by a decoder of its own on a thread of its own (and
// done called there), with the same bytes and the same warning; memory is
// then that of the tile rows the threads' bands are at.
constexpr int kNoPad = -1;
using TileDone = std::function<void(std::size_t)>;
bool stream_tiles(const std::string& bytes,
                  const std::vector<TilePosition>& tiles,
                  std::vector<std::string>* jpegs,
                  int quality = kDefaultQuality, int pad_value = kNoPad,
                  bool skip_unneeded = true, const TileDone& done = {},
                  int threads = 1);

// stream_tiles() of `tiles` and lossless_tiles() of `cut` from one decode
// of the JPEG `bytes`, for a picture cut partly from its coefficients:
// (*jpegs)[k] is tiles[k] as stream_tiles() gives it, (*cut_jpegs)[k] is
// cut[k] as lossless_tiles() gives it. Every row and column is decoded and
// all coefficients are held. Returns false, both unspecified and nothing
// printed, where either would, and on any libjpeg warning (a damaged
// picture): the caller then streams every tile.
bool stream_and_cut_tiles(const std::string& bytes,
                          const std::vector<TilePosition>& tiles,
                          std::vector<std::string>* jpegs,
                          const std::vector<TilePosition>& cut,
                          std::vector<std::string>* cut_jpegs,
                          int quality = kDefaultQuality,
                          int pad_value = kNoPad);

// stream_tiles() for a file too large to hold: the JPEG is read from the
// file at `path` a little at a time as it decodes, and `head` holds the
// file's first bytes, enough for its headers (else false: the caller then
// reads the file whole). A damaged file streams as a damaged `bytes` does.
// False also when the file cannot be opened.
bool stream_file_tiles(const std::string& path, const std::string& head,
                       const std::vector<TilePosition>& tiles,
                       std::vector<std::string>* jpegs,
                       int quality = kDefaultQuality, int pad_value = kNoPad,
                       bool skip_unneeded = true, const TileDone& done = {},
                       int threads = 1);

// The iMCU grid (8 or 16 px a side) of the JPEG `bytes` when tiles may be
// cut from its coefficients (lossless_tiles()): false where the fast path
// does not apply (not a JPEG, EXIF-rotated, not grey or YCbCr...).
bool lossless_grid(const std::string& bytes, int* mcu_width, int* mcu_height);

// True when `tile` can be cut without decoding: its left and top edges on
// the iMCU grid, its right and bottom edges inside the picture.
bool lossless_aligned(const TilePosition& tile, std::int64_t width,
                      std::int64_t height, int mcu_width, int mcu_height);

// How lossless_tiles() cuts.
enum class CutPath {
  // Copied from the source's Huffman-coded bits where that is proven to
  // give the transcoder's bytes (a clean baseline scan coded with the
  // tables the tiles are written with), else the transcoder.
  kAny,
  kCopy,          // copied only: false where it is not proven
  kCoefficients,  // libjpeg's transcoder from the decoded coefficients only
  // The source's segments from SOI to EOI, its scans' coded bytes
  // unparsed, less its APPn and COM segments, for each tile: false unless
  // every tile is the whole picture and the markers walk cleanly to an EOI
  // (a scan damaged inside decodes as the source's does).
  kWhole,
  kWholeOrAny,  // kWhole where it applies, else kAny: what the pass takes
};

// Cuts each of `tiles` (each lossless_aligned()) from the JPEG's DCT
// coefficients, with no decode and no re-encode: the source's quality
// tables, subsampling and coefficients, no metadata, the same bytes by
// kAny, kCopy and kCoefficients (kWhole keeps the source's own Huffman
// tables and scans, so its bytes differ, its pixels do not). (*jpegs)[k] is
// tiles[k]; *taken, where given, is the path that cut them: kWhole, kCopy
// or kCoefficients.
// Returns false, *jpegs unspecified, on any libjpeg warning or error (a
// damaged picture is re-encoded from the decode OpenCV would give).
bool lossless_tiles(const std::string& bytes,
                    const std::vector<TilePosition>& tiles,
                    std::vector<std::string>* jpegs,
                    CutPath path = CutPath::kAny, CutPath* taken = nullptr);

}  // namespace morvell
