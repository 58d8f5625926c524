// Reading a scan: blocks written by hand as libjpeg's encoder writes them
// are read, and those it would write otherwise or libjpeg would warn about
// are refused; restart markers, DC values, layouts and tables likewise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/entropy/entropy_copy.h"
#include "codec/entropy/test_scans.h"

namespace morvell::codec::entropy::scan_test {
namespace {

// What libjpeg's encoder writes is read, and a picture of it written whole
// is its scan again; what libjpeg would warn about, or what its encoder
// would write otherwise, is refused.
TEST_F(EntropyCopyTest, ReadsOneBlockAsLibjpegsEncoderWritesIt) {
  ScanBits last;
  last.dc(-7);
  for (int k = 1; k < 64; ++k) last.ac(0x01, k % 2 == 0 ? 1 : -1);
  ScanBits zeros_to_end;
  zeros_to_end.dc(0);
  for (int k = 1; k < 48; ++k) zeros_to_end.ac(0x01, 1);
  zeros_to_end.zrl();
  const struct {
    std::string what;
    ScanBits bits;
    bool read;
  } cases[] = {
      {"a DC difference alone", ScanBits().dc(0).eob(), true},
      {"coefficients after runs of zeros",
       ScanBits().dc(5).ac(0x01, 1).ac(0x11, -1).ac(0x02, -3).eob(), true},
      {"a coefficient in the block's last place, no end of block", last, true},
      {"16 zeros three times, then a coefficient",
       ScanBits().dc(1).zrl().zrl().zrl().ac(0x01, 1).eob(), true},
      {"16 zeros, then the end of block", ScanBits().dc(1).zrl().eob(), false},
      {"16 zeros to the block's end", zeros_to_end, false},
      {"16 zeros four times", ScanBits().dc(1).zrl().zrl().zrl().zrl(), false},
      {"a run of two and no coefficient", ScanBits().dc(0).ac(0x20).eob(),
       false},
      {"a coefficient of 11 bits", ScanBits().dc(0).ac(0x0B, 1024).eob(),
       false},
      {"a code the table lacks", ScanBits().dc(0).put(0b111, 3).eob(), false},
      {"a DC difference of 12 bits", ScanBits().put(12, 4).put(0x800, 12).eob(),
       false},
      {"a block cut short by the data's end", ScanBits().dc(0).ac(0x01, 1),
       false},
      {"a byte to spare", ScanBits().dc(0).eob().raw(std::string(1, '\0')),
       false},
      {"a comment before the end marker",
       ScanBits().dc(0).eob().raw(std::string("\xFF\xFE\x00\x02", 4)), false},
      {"a restart marker in a picture without them",
       ScanBits().dc(0).eob().restart(0), false},
  };
  for (const std::size_t lanes : kLanes) {
    EntropyCopy::set_two_lanes_bytes(lanes);
    for (auto c : cases) {
      EntropyCopy copy;
      EXPECT_EQ(read(&copy, grey(8, 8), c.bits.end()), c.read)
          << c.what << ", lanes from " << lanes;
      if (c.read) {
        EXPECT_EQ(tile(copy, 0, 0, 8, 8), c.bits.data()) << c.what;
      }
    }
    EntropyCopy copy;
    EXPECT_FALSE(read(&copy, grey(8, 8), ScanBits().dc(0).eob().data()))
        << "no end marker";
  }
}

// Restart markers in their order after every MCU; each segment's DC
// starts from 0, and a tile, which has none, re-codes the DC after them.
TEST_F(EntropyCopyTest, ReadsRestartMarkersInTheirPlaces) {
  const struct {
    std::string what;
    ScanBits bits;
    bool read;
  } cases[] = {
      {"RST0, then RST1",
       ScanBits().dc(3).eob().restart(0).dc(4).eob().restart(1).dc(-2).eob(),
       true},
      {"RST1 first",
       ScanBits().dc(3).eob().restart(1).dc(4).eob().restart(2).dc(-2).eob(),
       false},
      {"a marker missing",
       ScanBits().dc(3).eob().restart(0).dc(4).eob().dc(-2).eob(), false},
      {"a marker after the last MCU",
       ScanBits()
           .dc(3)
           .eob()
           .restart(0)
           .dc(4)
           .eob()
           .restart(1)
           .dc(-2)
           .eob()
           .restart(2),
       false},
      {"a byte to spare before a marker",
       ScanBits()
           .dc(3)
           .eob()
           .raw(std::string(1, '\0'))
           .restart(0)
           .dc(4)
           .eob()
           .restart(1)
           .dc(-2)
           .eob(),
       false},
  };
  for (const std::size_t lanes : kLanes) {
    EntropyCopy::set_two_lanes_bytes(lanes);
    for (auto c : cases) {
      EntropyCopy copy;
      EXPECT_EQ(read(&copy, grey(24, 8, 1), c.bits.end()), c.read) << c.what;
      if (!c.read) continue;
      EXPECT_EQ(tile(copy, 0, 0, 24, 8),
                ScanBits().dc(3).eob().dc(1).eob().dc(-6).eob().data());
      EXPECT_EQ(tile(copy, 8, 0, 16, 8),
                ScanBits().dc(4).eob().dc(-6).eob().data());
    }
  }
}

// DC values are 16-bit: 16 blocks of +2047 reach 32752, 17 are beyond.
TEST_F(EntropyCopyTest, RefusesDCValuesBeyond16Bits) {
  const struct {
    int blocks, diff;
    bool read;
  } cases[] = {{16, 2047, true},
               {17, 2047, false},
               {16, -2047, true},
               {17, -2047, false}};
  for (const std::size_t lanes : kLanes) {
    EntropyCopy::set_two_lanes_bytes(lanes);
    for (const auto& c : cases) {
      ScanBits bits;
      for (int k = 0; k < c.blocks; ++k) bits.dc(c.diff).eob();
      EntropyCopy copy;
      EXPECT_EQ(read(&copy, grey(8 * c.blocks, 8), bits.end()), c.read)
          << c.blocks << " x " << c.diff;
    }
  }
}

// Layouts libjpeg takes, with data that fits them, and those it refuses,
// whatever the data.
TEST_F(EntropyCopyTest, ReadsOnlyLayoutsLibjpegTakes) {
  const auto layout = [](std::int64_t w, std::int64_t h,
                         std::vector<ScanComponent> components) {
    ScanLayout l = grey(w, h);
    l.components = std::move(components);
    return l;
  };
  const ScanComponent one{1, 1, 0, 0};
  HuffmanTable overflowing;  // two codes of 1 bit, then one of 2 bits
  overflowing.bits[1] = 2;
  overflowing.bits[2] = 1;
  overflowing.values = {0, 1, 2};
  HuffmanTable short_of_symbols = dc_table();
  short_of_symbols.values.pop_back();
  const struct {
    std::string what;
    ScanLayout layout;
    int blocks;  // the data: that many DC differences of 0
    bool read;
  } cases[] = {
      {"one component", grey(8, 8), 1, true},
      {"three components", layout(8, 8, {one, one, one}), 3, true},
      {"ten blocks in an MCU",
       layout(24, 16, {{3, 2, 0, 0}, {2, 1, 0, 0}, {2, 1, 0, 0}}), 10, true},
      {"no component", layout(8, 8, {}), 0, false},
      {"four components", layout(8, 8, {one, one, one, one}), 4, false},
      {"eleven blocks in an MCU",
       layout(24, 16, {{3, 2, 0, 0}, {3, 1, 0, 0}, {2, 1, 0, 0}}), 11, false},
      {"a sampling factor of 0", layout(8, 8, {{0, 1, 0, 0}}), 1, false},
      {"a sampling factor of 5", layout(8, 8, {{1, 5, 0, 0}}), 1, false},
      {"no width", grey(0, 8), 0, false},
      {"a DC table whose codes overflow their lengths",
       grey(8, 8, 0, overflowing), -1, false},
      {"a DC table with more codes than symbols",
       grey(8, 8, 0, short_of_symbols), 1, false},
  };
  for (const auto& c : cases) {
    // The overflowing table's first code, 0, is the category 0.
    const std::string data =
        c.blocks < 0 ? ScanBits().put(0, 1).eob().end() : [&] {
          ScanBits bits;
          for (int k = 0; k < c.blocks; ++k) bits.dc(0).eob();
          return bits.end();
        }();
    EntropyCopy copy;
    EXPECT_EQ(read(&copy, c.layout, data), c.read) << c.what;
  }
}

// A table the last picture had is kept; one that differs in its symbols
// alone is built again.
TEST_F(EntropyCopyTest, BuildsATableAgainWhereItsSymbolsDiffer) {
  HuffmanTable reversed = dc_table();
  std::reverse(reversed.values.begin(), reversed.values.end());
  const auto picture = [](const HuffmanTable& dc) {
    return ScanBits(dc).dc(5).eob().dc(-100).ac(0x02, 2).eob();
  };
  EntropyCopy copy;
  for (const HuffmanTable& dc : {dc_table(), reversed, dc_table()}) {
    ASSERT_TRUE(read(&copy, grey(16, 8, 0, dc), picture(dc).end()));
    EXPECT_EQ(tile(copy, 0, 0, 16, 8), picture(dc).data());
  }
}

}  // namespace
}  // namespace morvell::codec::entropy::scan_test
