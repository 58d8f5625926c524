// What the caller tells the copy about a baseline picture's single scan:
// its size, its components in scan order and the Huffman tables they are
// coded with, as the picture's headers give them. Plain values, read from
// the headers by libjpeg (codec/lossless_copy.cpp).
#pragma once

#include <cstdint>
#include <vector>

namespace morvell::codec::entropy {

// A Huffman table as a JPEG DHT segment gives it: bits[l] codes of length
// l (1-16; bits[0] unused), then their symbols in code order.
struct HuffmanTable {
  std::uint8_t bits[17] = {};
  std::vector<std::uint8_t> values;
};

// One component of the scan, in scan order.
struct ScanComponent {
  int h_samp = 1, v_samp = 1;  // sampling factors
  int dc_table = 0, ac_table = 0;
};

// What a single-scan baseline picture's entropy-coded data is laid out by.
struct ScanLayout {
  std::int64_t width = 0, height = 0;
  std::vector<ScanComponent> components;  // 1 to 3
  HuffmanTable dc[4], ac[4];
  unsigned restart_interval = 0;  // MCUs between restart markers; 0: none
};

}  // namespace morvell::codec::entropy
