// Scans written by hand for the copy's tests: bits packed one at a time as
// a scan holds them (the plain writer the bit writer is checked against),
// tables whose codes all have one length, and a writer of a block's codes
// with them. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "codec/entropy/entropy_copy.h"

namespace morvell::codec::entropy::scan_test {

// Bits as a JPEG scan holds them, written one at a time: padded with ones
// to a whole byte, every 0xFF followed by a zero byte.
inline std::string plain_bytes(const std::vector<bool>& bits) {
  std::vector<bool> padded = bits;
  while (padded.size() % 8 != 0) padded.push_back(true);
  std::string out;
  for (std::size_t k = 0; k < padded.size(); k += 8) {
    unsigned byte = 0;
    for (std::size_t b = 0; b < 8; ++b) byte = (byte << 1) | padded[k + b];
    out += static_cast<char>(byte);
    if (byte == 0xFF) out += '\0';
  }
  return out;
}

// A table whose codes all have one length: the symbol at place k has code
// k.
inline HuffmanTable uniform_table(int length,
                                  std::vector<std::uint8_t> symbols) {
  HuffmanTable t;
  t.bits[length] = static_cast<std::uint8_t>(symbols.size());
  t.values = std::move(symbols);
  return t;
}

// DC categories 0-12 in 4 bits each.
inline HuffmanTable dc_table() {
  return uniform_table(4, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
}

// In 3 bits each: the end of block, coefficients of 1 and 2 bits, 16
// zeros, a zero and a coefficient of 1 bit; then (0, 11) and (2, 0), which
// libjpeg's encoder never writes. The code 111 is no code.
inline HuffmanTable ac_table() {
  return uniform_table(3, {0x00, 0x01, 0x02, 0xF0, 0x11, 0x0B, 0x20});
}

// A scan's bits written by hand with uniform tables, as an encoder writes
// them: a DC code and its bits, then AC codes and their bits.
class ScanBits {
 public:
  explicit ScanBits(HuffmanTable dc = dc_table(), HuffmanTable ac = ac_table())
      : dc_(std::move(dc)), ac_(std::move(ac)) {}

  ScanBits& put(std::uint64_t v, int n) {
    for (int b = n - 1; b >= 0; --b) pending_.push_back(((v >> b) & 1) != 0);
    return *this;
  }
  ScanBits& dc(int diff) {
    const int s = magnitude_bits(diff);
    code(dc_, s);
    return value(diff, s);
  }
  ScanBits& ac(std::uint8_t symbol, int coefficient = 0) {
    code(ac_, symbol);
    return value(coefficient, symbol & 15);
  }
  ScanBits& eob() { return ac(0x00); }
  ScanBits& zrl() { return ac(0xF0); }
  // Bytes as they are, after the bits so far padded to a byte.
  ScanBits& raw(const std::string& bytes) {
    flush();
    bytes_ += bytes;
    return *this;
  }
  ScanBits& restart(int n) {
    return raw(std::string("\xFF", 1) + static_cast<char>(0xD0 + n));
  }
  // The data so far, padded; and with the end-of-image marker after it.
  std::string data() {
    flush();
    return bytes_;
  }
  std::string end() { return data() + "\xFF\xD9"; }

 private:
  static int magnitude_bits(int v) {
    int s = 0;
    for (unsigned m = static_cast<unsigned>(v < 0 ? -v : v); m != 0; m >>= 1) {
      ++s;
    }
    return s;
  }
  void code(const HuffmanTable& t, int symbol) {
    int length = 1;
    while (t.bits[length] == 0) ++length;
    for (std::size_t k = 0; k < t.values.size(); ++k) {
      if (t.values[k] == symbol) put(k, length);
    }
  }
  ScanBits& value(int v, int s) {
    return s == 0 ? *this
                  : put(static_cast<std::uint64_t>(v < 0 ? v - 1 : v), s);
  }
  void flush() {
    bytes_ += plain_bytes(pending_);
    pending_.clear();
  }

  HuffmanTable dc_, ac_;
  std::vector<bool> pending_;
  std::string bytes_;
};

// A grey picture whose one component is coded with `dc` and ac_table().
inline ScanLayout grey(std::int64_t width, std::int64_t height,
                       unsigned restart_interval = 0,
                       HuffmanTable dc = dc_table()) {
  ScanLayout l;
  l.width = width;
  l.height = height;
  l.components = {{1, 1, 0, 0}};
  l.dc[0] = std::move(dc);
  l.ac[0] = ac_table();
  l.restart_interval = restart_interval;
  return l;
}

inline bool read(EntropyCopy* copy, const ScanLayout& layout,
                 const std::string& data) {
  return copy->read(layout, reinterpret_cast<const unsigned char*>(data.data()),
                    data.size());
}

// The tile's data as write_tile() appends it, or "refused".
inline std::string tile(const EntropyCopy& copy, std::int64_t x1,
                        std::int64_t y1, std::int64_t width,
                        std::int64_t height) {
  std::string out;
  return copy.write_tile(x1, y1, width, height, &out) ? out : "refused";
}

// Each case read a code at a time and by two lanes, as large scans are.
constexpr std::size_t kLanes[] = {EntropyCopy::kTwoLanesBytes, 0};

class EntropyCopyTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EntropyCopy::set_two_lanes_bytes(EntropyCopy::kTwoLanesBytes);
    EntropyCopy::set_lane_bytes(EntropyCopy::kLaneBytes);
  }
};

}  // namespace morvell::codec::entropy::scan_test
