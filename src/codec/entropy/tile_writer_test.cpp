// Writing tiles from a read scan: DC codes re-coded where a tile's edges
// change their predecessor, tiles refused off the grid or past the picture,
// and whole pictures libjpeg encoded, which come back as their own scan.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdint>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>
#include <vector>

#include "codec/entropy/entropy_copy.h"
#include "codec/entropy/test_scans.h"
#include "codec/test_pictures.h"

namespace morvell::codec::entropy::scan_test {
namespace {

using codec_test::cv_encode;
using codec_test::textured;
using codec_test::tj_encode;

// A 24x16 grey picture of six blocks, DC 5, 8, 6 in the first row and 7,
// 7, 0 in the second: a tile starting elsewhere than at the first block
// re-codes the DC of each row's first block, from 0 or from the block
// before it in the tile.
TEST_F(EntropyCopyTest, TilesReCodeTheDCsTheirEdgesChange) {
  const auto picture = [] {
    return ScanBits()
        .dc(5)
        .eob()
        .dc(3)
        .ac(0x01, 1)
        .ac(0x11, -1)
        .eob()
        .dc(-2)
        .eob()
        .dc(1)
        .eob()
        .dc(0)
        .eob()
        .dc(-7)
        .eob();
  };
  const struct {
    std::string what;
    std::int64_t x1, y1, w, h;
    std::string want;
  } cases[] = {
      {"the whole picture", 0, 0, 24, 16, picture().data()},
      {"the first row", 0, 0, 24, 8,
       ScanBits()
           .dc(5)
           .eob()
           .dc(3)
           .ac(0x01, 1)
           .ac(0x11, -1)
           .eob()
           .dc(-2)
           .eob()
           .data()},
      {"from the second block", 8, 0, 16, 8,
       ScanBits().dc(8).ac(0x01, 1).ac(0x11, -1).eob().dc(-2).eob().data()},
      {"a partial block at the right", 8, 0, 9, 8,
       ScanBits().dc(8).ac(0x01, 1).ac(0x11, -1).eob().dc(-2).eob().data()},
      {"the last block", 16, 0, 8, 8, ScanBits().dc(6).eob().data()},
      {"two columns, two rows", 0, 0, 16, 16,
       ScanBits()
           .dc(5)
           .eob()
           .dc(3)
           .ac(0x01, 1)
           .ac(0x11, -1)
           .eob()
           .dc(-1)
           .eob()
           .dc(0)
           .eob()
           .data()},
      {"in the second row", 8, 8, 16, 8,
       ScanBits().dc(7).eob().dc(-7).eob().data()},
      {"off the block grid", 4, 0, 8, 8, "refused"},
      {"past the right edge", 16, 0, 16, 8, "refused"},
      {"past the bottom", 0, 8, 8, 9, "refused"},
      {"before the picture", -8, 0, 8, 8, "refused"},
      {"no width", 8, 0, 0, 8, "refused"},
  };
  for (const std::size_t lanes : kLanes) {
    EntropyCopy::set_two_lanes_bytes(lanes);
    EntropyCopy copy;
    ASSERT_TRUE(read(&copy, grey(24, 16), picture().end()));
    for (const auto& c : cases) {
      EXPECT_EQ(tile(copy, c.x1, c.y1, c.w, c.h), c.want) << c.what;
    }
  }
  // A DC table of categories 0-3 codes the picture's first row, but not
  // the second block's DC of 8 (category 4) where a tile starts there.
  HuffmanTable small = uniform_table(4, {0, 1, 2, 3});
  const std::string row =
      ScanBits(small).dc(5).eob().dc(3).eob().dc(-2).eob().end();
  EntropyCopy copy;
  ASSERT_TRUE(read(&copy, grey(24, 8, 0, small), row));
  EXPECT_EQ(tile(copy, 0, 0, 24, 8),
            ScanBits(small).dc(5).eob().dc(3).eob().dc(-2).eob().data());
  EXPECT_EQ(tile(copy, 8, 0, 16, 8), "refused");
}

// The layout of a baseline JPEG's one scan as its markers give it, and
// where its entropy-coded data starts.
std::pair<ScanLayout, std::size_t> scan_of(const std::string& jpeg) {
  const auto* p = reinterpret_cast<const unsigned char*>(jpeg.data());
  const auto be16 = [&](std::size_t at) { return (p[at] << 8) | p[at + 1]; };
  ScanLayout layout;
  std::vector<std::pair<int, int>> sampling(256);  // by component id
  for (std::size_t k = 2; k + 4 <= jpeg.size();) {
    const unsigned char marker = p[k + 1];
    const std::size_t length = be16(k + 2), at = k + 4;
    if (marker == 0xC0) {
      layout.height = be16(at + 1);
      layout.width = be16(at + 3);
      for (int c = 0; c < p[at + 5]; ++c) {
        const unsigned char* comp = p + at + 6 + 3 * c;
        sampling[comp[0]] = {comp[1] >> 4, comp[1] & 15};
      }
    } else if (marker == 0xC4) {
      for (std::size_t t = at; t < k + 2 + length;) {
        HuffmanTable table;
        std::size_t count = 0;
        for (int l = 1; l <= 16; ++l) {
          table.bits[l] = p[t + l];
          count += p[t + l];
        }
        table.values.assign(p + t + 17, p + t + 17 + count);
        (p[t] >> 4 == 0 ? layout.dc : layout.ac)[p[t] & 15] = table;
        t += 17 + count;
      }
    } else if (marker == 0xDD) {
      layout.restart_interval = be16(at);
    } else if (marker == 0xDA) {
      for (int c = 0; c < p[at]; ++c) {
        const unsigned char* comp = p + at + 1 + 2 * c;
        layout.components.push_back({sampling[comp[0]].first,
                                     sampling[comp[0]].second, comp[1] >> 4,
                                     comp[1] & 15});
      }
      return {layout, k + 2 + length};
    }
    k += 2 + length;
  }
  ADD_FAILURE() << "no scan";
  return {layout, jpeg.size()};
}

// A picture libjpeg encoded, written whole, is its own scan byte for byte
// (libjpeg writes the same dummy blocks at its edges as the copy does),
// read a code at a time and by two lanes.
TEST_F(EntropyCopyTest, AWholePictureIsItsOwnScan) {
  const cv::Mat m = textured(213, 161, 4);
  cv::Mat grey_picture;
  cv::cvtColor(m, grey_picture, cv::COLOR_BGR2GRAY);
  const std::pair<std::string, std::string> sources[] = {
      {"4:2:0", cv_encode(m, ".jpg")},
      {"4:2:0 q60", cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_QUALITY, 60})},
      {"grey", cv_encode(grey_picture, ".jpg")},
      {"4:4:4", tj_encode(m, TJSAMP_444, TJPF_BGR)},
      {"4:2:2", tj_encode(m, TJSAMP_422, TJPF_BGR)},
      {"4:4:0", tj_encode(m, TJSAMP_440, TJPF_BGR)},
      {"4:1:1", tj_encode(m, TJSAMP_411, TJPF_BGR)},
      {"large 4:2:0", cv_encode(textured(701, 389, 5), ".jpg")},
  };
  // On several threads, a lane every 256 bytes.
  EntropyCopy::set_lane_bytes(256);
  for (const std::size_t lanes : kLanes) {
    EntropyCopy::set_two_lanes_bytes(lanes);
    for (const auto& [what, jpeg] : sources) {
      const auto [layout, data_at] = scan_of(jpeg);
      for (const int threads : {1, 3, 7}) {
        EntropyCopy copy;
        ASSERT_TRUE(copy.read(
            layout,
            reinterpret_cast<const unsigned char*>(jpeg.data()) + data_at,
            jpeg.size() - data_at, threads))
            << what;
        EXPECT_EQ(tile(copy, 0, 0, layout.width, layout.height),
                  jpeg.substr(data_at, jpeg.size() - 2 - data_at))
            << what << ", lanes from " << lanes << ", " << threads
            << " threads";
      }
    }
  }
}

}  // namespace
}  // namespace morvell::codec::entropy::scan_test
