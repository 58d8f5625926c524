// The bit writer against a plain one that writes a bit at a time: the same
// bytes for every mix of put() and copy(), every 0xFF stuffed and the last
// byte padded with ones.
#include "codec/entropy/bit_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "codec/entropy/test_scans.h"

namespace morvell::codec::entropy::scan_test {
namespace {

TEST(BitWriterTest, WritesWhatItIsGivenStuffedAndPadded) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::uint64_t, int>> puts;  // (value, bits)
    std::string want;
  } const kCases[] = {
      {"nothing", {}, ""},
      {"three bits, padded with ones", {{0b101, 3}}, "\xBF"},
      {"a whole byte", {{0x5A, 8}}, "\x5A"},
      {"0xFF stuffed", {{0xFF, 8}}, std::string("\xFF\x00", 2)},
      {"0xFF made by the padding", {{0xF, 4}}, std::string("\xFF\x00", 2)},
      {"a word with 0xFF in it",
       {{0x12FF34FF, 32}},
       std::string("\x12\xFF\x00\x34\xFF\x00", 6)},
      {"only the low bits of the value", {{0xFFF0, 4}, {0x1, 4}}, "\x01"},
  };
  for (const Case& c : kCases) {
    std::string out;
    BitWriter bits(&out);
    for (const auto& [v, n] : c.puts) bits.put(v, n);
    bits.finish();
    EXPECT_EQ(out, c.want) << c.what;
  }
}

// Random puts and copies from data thick with 0xFF bytes, at every bit
// offset and of every length, short ones and runs long enough for the
// copy's 56-bit steps; appended to what the string held.
TEST(BitWriterTest, CopiesAndPutsGiveThePlainWritersBytes) {
  std::mt19937 rng(7);
  constexpr std::size_t kBytes = 4096;
  std::vector<std::uint8_t> data(kBytes + kPadBytes, 0);
  for (std::size_t k = 0; k < kBytes; ++k) {
    const unsigned roll = rng() % 4;
    data[k] = static_cast<std::uint8_t>(roll == 0   ? 0xFF
                                        : roll == 1 ? 0x00
                                                    : rng() & 0xFF);
  }
  for (int round = 0; round < 300; ++round) {
    const std::string before = round % 3 == 0 ? "" : "head";
    std::string out = before;
    std::vector<bool> want;
    BitWriter bits(&out);
    const int ops = 1 + static_cast<int>(rng() % 12);
    for (int op = 0; op < ops; ++op) {
      if (rng() % 3 == 0) {
        const int n = static_cast<int>(rng() % 33);
        const std::uint64_t v = (std::uint64_t{rng()} << 32) | rng();
        bits.put(v, n);
        for (int b = n - 1; b >= 0; --b) want.push_back(((v >> b) & 1) != 0);
      } else {
        const std::uint64_t n = rng() % 3 == 0 ? rng() % 600 : rng() % 70;
        const std::uint64_t pos = rng() % (kBytes * 8 - n);
        bits.copy(data.data(), pos, n);
        for (std::uint64_t k = pos; k < pos + n; ++k) {
          want.push_back(((data[k / 8] >> (7 - k % 8)) & 1) != 0);
        }
      }
    }
    bits.finish();
    ASSERT_EQ(out, before + plain_bytes(want)) << "round " << round;
  }
}

}  // namespace
}  // namespace morvell::codec::entropy::scan_test
