/*
 * Checks the grid's arithmetic on small worked numbers, its failures, and the pixel sharing of
 * tile views. The position tests list tiles through all_positions(), which keys each position by
 * its index, so one map shows both the numbering and the rectangles.
 */
#include "tiling/grid.h"

#include <gtest/gtest.h>

#include <map>

#include "host/errors.h"

namespace morvell {
namespace {

// Two tiles with one index would overwrite each other, so the tests' size checks also prove the
// indices distinct.
std::map<std::int64_t, TilePosition> all_positions(const Grid& g) {
  std::map<std::int64_t, TilePosition> out;
  for (std::int64_t r = 0; r < g.side(); ++r) {
    for (std::int64_t c = 0; c < g.side(); ++c) {
      out[g.index(r, c)] = g.position(r, c);
    }
  }
  return out;
}

TEST(GridTest, PositionsRowByRowWithTheRemainderDropped) {
  const Grid g(640, 480, 2);
  EXPECT_EQ(g.box_w(), 320);
  EXPECT_EQ(g.box_h(), 240);
  const auto p = all_positions(g);
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p.at(0), (TilePosition{0, 0, 320, 240}));
  EXPECT_EQ(p.at(1), (TilePosition{320, 0, 640, 240}));
  EXPECT_EQ(p.at(2), (TilePosition{0, 240, 320, 480}));
  EXPECT_EQ(p.at(3), (TilePosition{320, 240, 640, 480}));

  // 1000 / 3 gives cells 333 wide, so the columns end at 999 and the last pixel column lies in no
  // tile.
  const auto q = all_positions(Grid(1000, 750, 3));
  ASSERT_EQ(q.size(), 9u);
  EXPECT_EQ(q.at(2), (TilePosition{666, 0, 999, 250}));
  EXPECT_EQ(q.at(3), (TilePosition{0, 250, 333, 500}));
  EXPECT_EQ(q.at(8), (TilePosition{666, 500, 999, 750}));

  const auto one = all_positions(Grid(17, 9, 1));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one.at(0), (TilePosition{0, 0, 17, 9}));
}

TEST(GridTest, MoreTilesThanPixelsGivesEmptyTiles) {
  const Grid g(5, 4, 7);
  EXPECT_FALSE(g.tiles_have_pixels());
  const auto p = all_positions(g);
  ASSERT_EQ(p.size(), 49u);
  // Both 5 / 7 and 4 / 7 floor to 0, so all 49 positions coincide while their indices stay
  // distinct.
  for (const auto& [idx, pos] : p) EXPECT_EQ(pos, (TilePosition{0, 0, 0, 0}));
}

TEST(GridTest, NegativeCountHasNoTilesAndZeroDivides) {
  EXPECT_EQ(Grid(640, 480, -2).side(), 0);
  EXPECT_EQ(Grid(640, 480, -2).checked_tile_count(64), 0);
  try {
    Grid(640, 480, 0);
    ADD_FAILURE();
  } catch (const ZeroDivisionError& e) {
    EXPECT_STREQ(e.what(), "integer division or modulo by zero");
  }
}

TEST(GridTest, FloorDivisionRoundsDown) {
  EXPECT_EQ(floor_div(7, 2), 3);
  EXPECT_EQ(floor_div(640, -3), -214);
  EXPECT_EQ(floor_div(0, -3), 0);
}

TEST(GridTest, AHugeCountFailsAtOnceWhenMaterialised) {
  EXPECT_EQ(Grid(10, 10, 7).checked_tile_count(256), 49);
  // The estimate is 9e18 entries of 256 bytes, far beyond physical memory, so the call throws
  // before it multiplies in integers.
  EXPECT_THROW(Grid(10, 10, 3'000'000'000LL).checked_tile_count(256),
               MemoryError);
}

TEST(TileViewTest, SharesThePicturesPixels) {
  cv::Mat picture(480, 640, CV_8UC3, cv::Scalar(1, 2, 3));
  const TilePosition pos{320, 240, 640, 480};
  cv::Mat tile = tile_view(picture, pos);
  EXPECT_EQ(tile.cols, 320);
  EXPECT_EQ(tile.rows, 240);
  EXPECT_EQ(tile.channels(), 3);
  // ptr() takes row then column, so the tile's first pixel must be the picture's at y 240, x 320.
  EXPECT_EQ(tile.data, picture.ptr(240, 320));
  tile.at<cv::Vec3b>(0, 0) = cv::Vec3b(9, 9, 9);
  EXPECT_EQ(picture.at<cv::Vec3b>(240, 320), cv::Vec3b(9, 9, 9));

  const cv::Mat empty = tile_view(picture, TilePosition{0, 0, 0, 0});
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace morvell
