// Lossless tiles of a baseline JPEG copied from its Huffman-coded bits: the
// scan is read once (Huffman codes parsed, no coefficient stored), and each
// tile's data is the source's own bits, MCU row by MCU row, with only the
// DC codes re-coded whose predecessor changes at the tile's edges, and
// libjpeg's dummy blocks where a tile ends inside an MCU. Where the source
// was coded with the tables the tile is written with, this is the data
// libjpeg's transcoder writes from the decoded coefficients, bit for bit.
//
// Internal to the codec (codec/lossless_copy.cpp proves the tables and
// writes the headers); this header is the whole surface of entropy/: bit
// I/O (bit_reader.h, bit_writer.h), Huffman tables (huffman.h), the scan
// parser (block_parser.h, scan_parser.cpp, two_lanes.cpp, many_lanes.cpp)
// and the tile writer (tile_writer.cpp). Holds no libjpeg state; nothing here
// throws except std::bad_alloc. One EntropyCopy is read by one thread at a
// time; write_tile() only reads it, so several threads may write tiles of it at
// once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "codec/entropy/scan_layout.h"

namespace morvell::codec::entropy {

struct Scan;

// The scan of one picture, read once; then any number of tiles written.
// Its storage is kept for the next picture read.
class EntropyCopy {
 public:
  EntropyCopy();
  ~EntropyCopy();
  EntropyCopy(const EntropyCopy&) = delete;
  EntropyCopy& operator=(const EntropyCopy&) = delete;

  // Reads the entropy-coded data that starts at `data` (just after the SOS
  // segment; `size` bytes to the end of the file). False where the copy is
  // not proven exact: tables that do not decode, a code libjpeg would warn
  // about (a bad code, a missing or misplaced restart marker, bytes past a
  // segment's end, data that ends before the EOI marker or is followed by
  // anything but it), a block coded otherwise than libjpeg's encoder codes
  // it, or a DC value outside 16 bits.
  // A scan without restart markers may be parsed on up to `threads`
  // threads (one per kLaneBytes of data); the result is the same.
  bool read(const ScanLayout& layout, const unsigned char* data,
            std::size_t size, int threads = 1);

  // Appends the entropy-coded data (byte-stuffed, padded with ones) of the
  // tile at (x1, y1), `width` x `height` pixels, coded with the tables
  // read() decoded with. False where the corner is off the iMCU grid, the
  // tile runs past the picture, or a re-coded DC value needs a code the
  // tables lack.
  bool write_tile(std::int64_t x1, std::int64_t y1, std::int64_t width,
                  std::int64_t height, std::string* out) const;

  // read() parses scans of at least `bytes` (kTwoLanesBytes unless set) by
  // two lanes at once, smaller ones a code at a time; the result is the
  // same. For tests, which take small pictures both ways.
  static constexpr std::size_t kTwoLanesBytes = 64 * 1024;
  static void set_two_lanes_bytes(std::size_t bytes);

  // read() on several threads gives each at least `bytes` (kLaneBytes
  // unless set): for tests, which take small pictures on several.
  static constexpr std::size_t kLaneBytes = std::size_t{1} << 20;
  static void set_lane_bytes(std::size_t bytes);

 private:
  std::unique_ptr<Scan> scan_;
};

}  // namespace morvell::codec::entropy
