/*
 * Pins down how a picture is cut into tiles, from single spans up to pixels. Table-driven cases
 * check the spans along one side, for tiles of a fixed size and for a grid of cells, under the
 * four edge policies. Later cases build a Tiling from a Geometry and compare the tiles it visits,
 * their order and its count limits. The last one reads pixels through tile_pixels, inside the
 * picture and past its edge.
 */
#include "tiling/tiling.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <vector>

#include "host/errors.h"

namespace morvell {
namespace {

using Spans = std::vector<Span>;
constexpr EdgePolicy kShift = EdgePolicy::kShift, kPad = EdgePolicy::kPad,
                     kPartial = EdgePolicy::kPartial, kDrop = EdgePolicy::kDrop;

// One side of a picture and the spans expected on it. Spans are half-open, so {0, 640} covers
// pixels 0 to 639, and only kPad lets an end pass the picture.
struct SizeCase {
  const char* what;
  std::int64_t picture, tile, overlap;
  EdgePolicy edge;
  Spans want;
};

// Columns (rows alike): n = 1 + ceil((P - T) / s) at k * s, s = T - overlap.
const SizeCase kSizeCases[] = {
    {"smaller than the tile, shift", 100, 640, 128, kShift, {{0, 100}}},
    {"smaller than the tile, pad", 100, 640, 128, kPad, {{0, 640}}},
    {"smaller than the tile, partial", 100, 640, 128, kPartial, {{0, 100}}},
    {"smaller than the tile, drop", 100, 640, 128, kDrop, {}},
    {"the tile's size, drop", 640, 640, 128, kDrop, {{0, 640}}},
    {"the tile's size, pad", 640, 640, 128, kPad, {{0, 640}}},
    {"exact multiple, shift", 1280, 640, 0, kShift, {{0, 640}, {640, 1280}}},
    {"exact multiple, pad", 1280, 640, 0, kPad, {{0, 640}, {640, 1280}}},
    {"exact multiple, drop", 1280, 640, 0, kDrop, {{0, 640}, {640, 1280}}},
    {"1 px left, shift",
     1281,
     640,
     0,
     kShift,
     {{0, 640}, {640, 1280}, {641, 1281}}},
    {"1 px left, pad",
     1281,
     640,
     0,
     kPad,
     {{0, 640}, {640, 1280}, {1280, 1920}}},
    {"1 px left, partial",
     1281,
     640,
     0,
     kPartial,
     {{0, 640}, {640, 1280}, {1280, 1281}}},
    {"1 px left, drop", 1281, 640, 0, kDrop, {{0, 640}, {640, 1280}}},
    {"ratio 0.2 of 640, shift",
     1000,
     640,
     128,
     kShift,
     {{0, 640}, {360, 1000}}},
    {"ratio 0.2 of 640, pad", 1000, 640, 128, kPad, {{0, 640}, {512, 1152}}},
    {"ratio 0.2 of 640, partial",
     1000,
     640,
     128,
     kPartial,
     {{0, 640}, {512, 1000}}},
    {"ratio 0.2 of 640, drop", 1000, 640, 128, kDrop, {{0, 640}}},
    {"100 px of 300, shift",
     1000,
     300,
     100,
     kShift,
     {{0, 300}, {200, 500}, {400, 700}, {600, 900}, {700, 1000}}},
    {"100 px of 300, drop",
     1000,
     300,
     100,
     kDrop,
     {{0, 300}, {200, 500}, {400, 700}, {600, 900}}},
    {"stride 1", 641, 640, 639, kShift, {{0, 640}, {1, 641}}},
    {"1 px picture, pad", 1, 8, 0, kPad, {{0, 8}}},
};

TEST(TilingTest, SizeModeSpansForEverySizeAndPolicy) {
  // For 1000, 300 and 100 the stride is 200 and n = 1 + ceil(700 / 200) = 5. The fifth tile would
  // cover 800 to 1100: kShift moves it back to 700, kDrop leaves it out.
  for (const SizeCase& c : kSizeCases) {
    EXPECT_EQ(size_spans(c.picture, c.tile, c.overlap, c.edge), c.want)
        << c.what;
  }
}

// Here the cell size is given apart from the picture: 101 in 2 splits makes cells of 50 with 1
// pixel left over. The last cell grown by 10 would end at 110, so kShift starts it at 101 - 60 =
// 41. A start never goes below 0, even when the grown cell is wider than the picture.
struct GridCase {
  const char* what;
  std::int64_t picture, splits, cell, overlap;
  EdgePolicy edge;
  Spans want;
};

// Cells stay at k * cell and grow right by the overlap.
const GridCase kGridCases[] = {
    {"partial", 101, 2, 50, 10, kPartial, {{0, 60}, {50, 101}}},
    {"pad", 101, 2, 50, 10, kPad, {{0, 60}, {50, 110}}},
    {"shift", 101, 2, 50, 10, kShift, {{0, 60}, {41, 101}}},
    {"drop", 101, 2, 50, 10, kDrop, {{0, 60}}},
    {"remainder absorbs it", 110, 2, 50, 10, kPartial, {{0, 60}, {50, 110}}},
    {"shift wider than the picture", 5, 1, 5, 9, kShift, {{0, 5}}},
    {"three cells", 90, 3, 30, 6, kPartial, {{0, 36}, {30, 66}, {60, 90}}},
};

TEST(TilingTest, GridSpansWithOverlap) {
  for (const GridCase& c : kGridCases) {
    EXPECT_EQ(grid_spans(c.picture, c.splits, c.cell, c.overlap, c.edge),
              c.want)
        << c.what;
  }
}

TEST(TilingTest, OverlapInPixelsFromARatioIsFloored) {
  // The flag picks the unit: true takes the pixel count as it is, false multiplies the ratio by
  // the side and floors it, so 0.5 of 7 gives 3.
  const struct {
    Overlap overlap;
    std::int64_t side, want;
  } cases[] = {
      {{false, 0.2, 0}, 640, 128}, {{false, 0.2, 0}, 30, 6},
      {{false, 0.29, 0}, 100, 28},  // 0.29 * 100 is 28.999... as a double
      {{false, 0.5, 0}, 7, 3},     {{true, 0, 64}, 640, 64},
      {{false, 0, 0}, 640, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.overlap.on(c.side), c.want) << c.overlap.ratio;
  }
}

// Collects index and tile in visiting order, so the tests can check both.
std::vector<std::pair<std::int64_t, TilePosition>> visited(const Tiling& t) {
  std::vector<std::pair<std::int64_t, TilePosition>> out;
  t.for_each_visited([&](std::int64_t idx, const TilePosition& p) {
    out.push_back({idx, p});
  });
  return out;
}

TEST(TilingTest, SizeModeIndexesRowByRow) {
  Geometry g;
  g.size_mode = true;
  g.tile_w = 640;
  g.tile_h = 400;
  g.overlap = Overlap{false, 0.2, 0};
  g.edge = kShift;
  // Strides are 640 - 128 = 512 and 400 - 80 = 320, so the second column and row would end at 1152
  // and 720; shifting brings them to 360 and 300. The split count of 0 is accepted in size mode,
  // while the plain grid throws on it.
  const Tiling t(1000, 700, 0, g);  // columns 0, 360; rows 0, 300
  const auto v = visited(t);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0].second, (TilePosition{0, 0, 640, 400}));
  EXPECT_EQ(v[1].second, (TilePosition{360, 0, 1000, 400}));
  EXPECT_EQ(v[2].second, (TilePosition{0, 300, 640, 700}));
  EXPECT_EQ(v[3].first, 3);
  EXPECT_EQ(v[3].second, (TilePosition{360, 300, 1000, 700}));
  EXPECT_EQ(t.last_index(), 3);
  EXPECT_EQ(t.last_position(), v[3].second);
  // The limit is inclusive: four tiles pass 4 and fail 3.
  EXPECT_TRUE(t.count_at_most(4));
  EXPECT_FALSE(t.count_at_most(3));
}

TEST(TilingTest, GridWithoutOverlapIsThePlainGrid) {
  const Geometry plain;
  const Tiling t(640, 480, 2, plain);
  ASSERT_NE(t.grid(), nullptr);
  const auto v = visited(t);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[3].second, (TilePosition{320, 240, 640, 480}));
  EXPECT_THROW(Tiling(640, 480, 0, plain), ZeroDivisionError);
  EXPECT_FALSE(Tiling(640, 480, -3, plain).has_tiles());
  // A count far beyond the picture visits one tile per distinct position.
  EXPECT_EQ(visited(Tiling(3, 2, 1000000000000LL, plain)).size(), 1u);
  // The limit applies to the full count, not to the single tile visited. That count is 10^24, too
  // large for 64 bits, so a plain product would overflow.
  EXPECT_FALSE(Tiling(3, 2, 1000000000000LL, plain).count_at_most(1024));
}

TEST(TilingTest, GridWithOverlapGrowsEveryCell) {
  Geometry g;
  g.overlap = Overlap{false, 0.2, 0};  // 0.2 of a 320 x 240 cell: 64 x 48
  const Tiling t(640, 480, 2, g);
  EXPECT_EQ(t.grid(), nullptr);
  const auto v = visited(t);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0].second, (TilePosition{0, 0, 384, 288}));
  // The right column would reach 320 + 384 = 704 and is cut at 640, since the default edge policy
  // keeps partial tiles.
  EXPECT_EQ(v[1].second, (TilePosition{320, 0, 640, 288}));
  EXPECT_EQ(v[2].second, (TilePosition{0, 240, 384, 480}));
  EXPECT_EQ(v[3].second, (TilePosition{320, 240, 640, 480}));
  // Cells without pixels are the plain grid's, overlap or not.
  EXPECT_NE(Tiling(3, 2, 10, g).grid(), nullptr);
}

TEST(TilingTest, PadTilesHoldTheSourceRegionAndThePadValue) {
  cv::Mat picture(4, 5, CV_8UC3);
  cv::randu(picture, 0, 256);
  const cv::Mat inside = tile_pixels(picture, {1, 1, 4, 3}, 9);
  // Row 1, column 1 lies one row step plus one 3-byte pixel into the data; an equal pointer proves
  // nothing was copied.
  EXPECT_EQ(inside.data, picture.data + picture.step[0] + 3);  // a view
  const cv::Mat pad = tile_pixels(picture, {3, 2, 9, 7}, 9);
  ASSERT_EQ(pad.cols, 6);
  ASSERT_EQ(pad.rows, 5);
  for (int y = 0; y < pad.rows; ++y) {
    for (int x = 0; x < pad.cols; ++x) {
      // The tile starts at column 3, row 2, so only its top left 2 x 2 pixels lie in the picture.
      // The test also keeps picture.at from reading out of bounds.
      const bool in = 3 + x < 5 && 2 + y < 4;
      const cv::Vec3b want =
          in ? picture.at<cv::Vec3b>(2 + y, 3 + x) : cv::Vec3b(9, 9, 9);
      EXPECT_EQ(pad.at<cv::Vec3b>(y, x), want) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace morvell
