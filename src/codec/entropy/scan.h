// A scan as the copy holds it once read: the data unstuffed, where each
// MCU's bits start and end, each component's DC before and after it, and
// the tables made ready. The scan parser (scan_parser.cpp, two_lanes.cpp)
// fills it; the tile writer (tile_writer.cpp) writes tiles from it. Private
// to the copy: entropy_copy.h is its surface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/entropy/huffman.h"
#include "codec/entropy/scan_layout.h"

namespace morvell::codec::entropy {

struct Mcu {
  std::uint64_t start;   // first bit in Scan::clean
  std::uint32_t bits;    // its length
  std::int16_t pred[3];  // each component's DC before it
  std::int16_t last[3];  // and after it
};

struct Slot {  // a block of the MCU (Scan::slots: all of them, in scan order)
  const Decoder* dc;
  const Decoder* ac;
  int component;
};

struct Edge {  // an MCU's start, as the two lanes' second found it
  std::uint64_t start;
  std::uint32_t pred[3];
};

struct Scan {
  ScanLayout layout;
  bool interleaved = false;
  int max_h = 1, max_v = 1;
  std::int64_t mcus_x = 0, mcus_y = 0;
  std::vector<std::uint8_t> clean;  // the data unstuffed, markers removed
  std::vector<Mcu> mcus;
  std::vector<Decoder> decoders;  // dc[0..3], ac[0..3]
  std::vector<Encoder> encoders;
  std::vector<std::optional<HuffmanTable>> built;  // what each was built of
  std::vector<Slot> slots;
  std::vector<Edge> edges;  // the two lanes' working list
};

// Reads the entropy-coded data at `data` (`size` bytes to the end of the
// file) into *scan, whose storage and tables from the last scan are reused:
// EntropyCopy::read()'s contract. A scan without restart markers of at
// least `two_lanes_bytes` is parsed by parse_in_two(), or where `threads`
// > 1 and it holds two or more `lane_bytes`, by parse_in_lanes() on up to
// `threads` threads, one per lane_bytes.
bool read_scan(const ScanLayout& layout, const unsigned char* data,
               std::size_t size, std::size_t two_lanes_bytes, Scan* scan,
               int threads = 1, std::size_t lane_bytes = 0);

enum class Parse { kDone, kWrong, kUndecided };

// Fills scan->mcus as parse_in_two() does, by `lanes` lanes on as many
// threads (many_lanes.cpp).
Parse parse_in_lanes(Scan* scan, std::size_t clean_size, int lanes);

// Fills scan->mcus for a scan without restart markers of `clean_size`
// bytes (scan->clean and scan->slots ready), parsing by two lanes at once:
// kDone, or kWrong where read_scan() is to be false, or kUndecided where
// read_scan()'s own loop is to decide.
Parse parse_in_two(Scan* scan, std::size_t clean_size);

// Appends the tile at (x1, y1), `width` x `height` pixels, of the scan:
// EntropyCopy::write_tile()'s contract.
bool write_tile(const Scan& scan, std::int64_t x1, std::int64_t y1,
                std::int64_t width, std::int64_t height, std::string* out);

}  // namespace morvell::codec::entropy
