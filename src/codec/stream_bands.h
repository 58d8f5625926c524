// A huge baseline JPEG streamed in bands, each band decoded on its own
// thread by its own decoder: the stream of stream.cpp (stream_tiles(),
// stream_file_tiles()) where the picture allows it. Internal to the codec.
//
// A restart marker ends the coded data's dependence on what came before
// it: the Huffman bits start afresh and every DC prediction is zero. Where
// an interval starts at a row of MCUs, the rows from there on are a JPEG
// of their own: the source's headers with the band's height, the coded
// bytes from that marker on with the markers numbered from RST0, then an
// end-of-image marker. The pixels of such a band equal the whole decode's
// but for its first and last iMCU rows, which upsampling smooths with rows
// the band lacks: each band is decoded from an iMCU row (or more) above
// the rows its tiles need to one below them, and the margins are
// discarded. Each band streams its own tiles, whole tile rows of them, so
// every tile's encoder takes its rows in order from one decoder.
//
// Without restart markers a band's rows have no place to start in the
// coded bytes: the Huffman codes are read once for the whole scan
// (CodedScan), and each band's coded data is written from that reading.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/encode.h"
#include "codec/entropy/entropy_copy.h"
#include "codec/libjpeg_glue.h"

namespace morvell::codec {

// Pictures of fewer pixels keep one decoder: bands gain little there.
constexpr std::int64_t kBandPixels = std::int64_t{1} << 24;

// Where a band may start: an interval that begins a row of MCUs (and of
// iMCUs), its first pixel row, where its marker's bytes start (the 0xFF
// that opens it, fill bytes included) and where its coded data starts.
struct Boundary {
  std::int64_t row;
  std::uint64_t interval;
  std::uint64_t marker_at, data_at;
};

// The scan of a picture that can be cut in bands, indexed once.
struct ScanIndex {
  std::string header;        // from SOI to the end of the SOS segment
  std::size_t height_at;     // the SOF's height field in `header`
  int imcu_rows;             // the height of an iMCU row, the bands' margin
  std::int64_t spacing;      // the most rows between boundaries
  std::vector<Boundary> at;  // by row, the first at row 0
  std::uint64_t end;         // just past the EOI
};

// pread() of n bytes at `at` into `out`, to the end of the file: the
// bytes read, 0 at the end or on an error.
std::size_t read_at(int fd, unsigned char* out, std::size_t n,
                    std::uint64_t at);

// The segments from SOI to SOS: where the SOF's height is and where the
// coded data starts. False for a frame other than baseline or extended
// Huffman, or headers not all in `head`.
bool walk_headers(const std::string& head, std::size_t* height_at,
                  std::size_t* data_at);

// The headers of `head` walked (walk_headers()) and read without a
// warning by a decompressor, which `look` is then shown before it is
// destroyed: false where they are not, else what `look` returns.
bool look_at_headers(
    const std::string& head, std::size_t* height_at, std::size_t* data_at,
    const std::function<bool(const jpeg_decompress_struct&)>& look);

// Indexes the scan of the JPEG whose first bytes are `head` (all of it
// where fd < 0, else read from the file `fd` with pread): true only for a
// baseline or extended Huffman picture of one scan of every component with
// a restart interval, whose headers read without a warning and are all in
// `head`, whose coded data holds every restart marker in turn and nothing
// else up to an EOI (a truncated or damaged file is not indexed), and
// where intervals start at a row of MCUs now and then.
bool index_scan(const std::string& head, int fd, std::int64_t width,
                std::int64_t height, ScanIndex* index);

// A scan without restart markers, for bands of it: its Huffman codes read
// once by the entropy copy (entropy/entropy_copy.h), which then writes
// each band's rows as a scan of their own, their first DC codes re-coded
// from a prediction of zero. libjpeg decodes that scan to the coefficients
// of the whole scan's rows, hence to the same pixels but for the margins.
struct CodedScan {
  entropy::EntropyCopy copy;
};

// Indexes, as index_scan() does, the scan of a JPEG without a restart
// interval: true only for a baseline or extended Huffman picture of one
// scan of up to three components, every one, whose headers read without a
// warning and are all in `head`, and whose coded data the copy reads (only
// data libjpeg decodes without a warning, up to an EOI). Every iMCU row is
// a boundary; a band's coded data is coded_band()'s. The copy reads on up
// to `threads` threads.
bool index_coded_scan(const std::string& head, int fd, std::int64_t width,
                      std::int64_t height, int threads, ScanIndex* index,
                      CodedScan* coded);

// The coded data of rows [top, bottom) of the picture of `coded`, `width`
// px wide: false where a re-coded DC value needs a code the tables lack.
bool coded_band(const CodedScan& coded, std::int64_t top, std::int64_t bottom,
                std::int64_t width, std::string* out);

// One band: tiles [first, last) of the stream's, rows [top, bottom) of the
// picture decoded, from the coded bytes [from, to) (to the EOI when
// bottom is the picture's height, else an EOI follows), its restart
// markers renumbered by `shift`, on `threads` threads.
struct Band {
  std::size_t first, last;
  std::int64_t top, bottom;
  std::uint64_t from, to;
  unsigned shift;
  int threads;
};

// The bands of `tiles` (sorted by y1, non-empty) on `threads` threads:
// tile rows grouped until a band owns about a quarter of a thread's share
// of the picture's rows, at least eight times its margin and the
// boundaries' spacing, and twice the rows a tile row reaches into the
// next; the margins widened to the boundaries. False where the bands
// would decode more than half the picture again, or where there would be
// fewer than two.
bool plan_bands(const ScanIndex& index, const std::vector<TilePosition>& tiles,
                std::int64_t height, int threads, std::vector<Band>* bands);

// libjpeg's source of one band's JPEG: the header, then the coded bytes of
// the band from memory or from the file, then an EOI where the band ends
// before the picture does. Past that, as libjpeg's own sources, a warning
// and a fake EOI.
struct BandSource {
  jpeg_source_mgr pub;
  const std::string* header;
  const unsigned char* memory;  // the whole JPEG, or null: read from fd
  int fd;
  std::uint64_t at, to;
  unsigned shift;
  bool end_here;  // an EOI follows the bytes
  int stage;
  bool in_ff;  // the last byte given was a 0xFF of a marker
  std::vector<JOCTET> buffer;
};

// Makes *src the source of `band` of the picture of `index`, its header
// `header` (the index's with the band's height, the caller's).
void band_source(BandSource* src, const ScanIndex& index, const Band& band,
                 const std::string* header, const unsigned char* memory,
                 int fd);

// What stream_in_bands() did.
enum class Banded {
  kNot,     // the picture is not cut in bands: nothing done, nothing printed
  kDone,    // every tile streamed, the first warning printed
  kFailed,  // a libjpeg error after tiles were handed on
};

// The stream of stream.cpp's stream_from() in bands where `threads` > 1,
// the picture has at least `min_pixels` pixels, index_scan() or
// index_coded_scan() and plan_bands() take it, and the tables code every
// band's first DC values. `head` is the JPEG (or its first bytes where
// file is not null); the tiles are checked already, `widest_padded` is the
// widest that runs past an edge. (*jpegs)[k] and done(k) are as
// stream_tiles() gives them; done's exception is rethrown, that of the
// first tile where several threw. A damaged picture's first warning is
// that of one whole decode, read again where a band warned.
Banded stream_in_bands(const std::string& head, FileSource* file,
                       const std::vector<TilePosition>& tiles,
                       std::vector<std::string>* jpegs,
                       const EncodeSettings& settings, bool skip_unneeded,
                       const TileDone* done, int threads, std::int64_t width,
                       std::int64_t height, std::int64_t widest_padded,
                       std::int64_t min_pixels = kBandPixels);

// stream_tiles() of a picture of any size, on `threads` threads, where
// *banded tells whether it went in bands, `done` as stream_tiles() takes
// it: for tests.
bool stream_tiles_in_bands(const std::string& bytes,
                           const std::vector<TilePosition>& tiles,
                           std::vector<std::string>* jpegs, int quality,
                           int pad_value, int threads, bool* banded,
                           const TileDone& done = {});

}  // namespace morvell::codec
