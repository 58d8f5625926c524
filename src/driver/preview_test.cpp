#include "driver/preview.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <string>

namespace morvell {
namespace {

ClipResult kept(bool difficult = false) {
  ClipResult r;
  r.outcome = Outcome::kKept;
  r.xmin = r.ymin = 0;
  r.xmax = r.ymax = 10;
  r.difficult = difficult;
  return r;
}

ClipResult removed(Outcome o) {
  ClipResult r;
  r.outcome = o;
  return r;
}

SampleDecisions::Tile tile(std::int64_t x1, std::int64_t x2,
                           const std::vector<ClipResult>& results) {
  const TilePosition p{x1, 0, x2, 100};
  return decided_tile(0, p, true, p, results);
}

TEST(Preview, ABoxTakesTheBestOutcomeOverItsTiles) {
  // Box 0 lies inside tile [0, 100); boxes 1-3 straddle x = 100.
  SampleDecisions d;
  d.width = 200;
  d.height = 100;
  d.boxes = {Box{10, 10, 50, 50}, Box{80, 10, 120, 50}, Box{90, 10, 110, 50},
             Box{95, 10, 105, 50}, Box{1, 1, 1, 90}};
  const Outcome vis = Outcome::kRemovedByVisibility;
  d.tiles = {
      tile(0, 100,
           {kept(), kept(), kept(true), removed(vis),
            removed(Outcome::kRemovedBySize)}),
      tile(100, 200,
           {removed(Outcome::kRemovedByOverlap), kept(true), kept(true),
            removed(vis), removed(Outcome::kRemovedBySize)}),
  };
  EXPECT_EQ(box_fates(d),
            (std::vector<BoxFate>{BoxFate::kKeptWhole, BoxFate::kKeptCut,
                                  BoxFate::kDifficult, BoxFate::kDropped,
                                  BoxFate::kDropped}));
  // A box kept whole in one tile of an overlap is kept whole.
  d.tiles.push_back(tile(
      60, 160,
      {removed(Outcome::kRemovedByOverlap), kept(), kept(), kept(), kept()}));
  EXPECT_EQ(box_fates(d)[1], BoxFate::kKeptWhole);
}

TEST(Preview, ThePictureIsScaledToTheWidthWithTheLegendBelow) {
  SampleDecisions d;
  d.width = 1000;
  d.height = 500;
  d.tiles = {tile(0, 1000, {})};
  const cv::Mat picture(500, 1000, CV_8UC3, cv::Scalar(128, 128, 128));
  const cv::Mat wide = draw_preview(picture, d, 1600);
  EXPECT_EQ(wide.cols, 1000);
  EXPECT_GT(wide.rows, 500);
  const cv::Mat narrow = draw_preview(picture, d, 400);
  EXPECT_EQ(narrow.cols, 400);
  EXPECT_GT(narrow.rows, 200);
  // The legend wraps on a narrow picture, so its band is taller.
  EXPECT_GT(narrow.rows - 200, wide.rows - 500);
}

TEST(Preview, IndicesOfTilesWhoseCornersMeetDoNotCoverEachOther) {
  // Tiles 3 and 6 start 2 px apart (a shifted edge tile beside a stride's):
  // both labels must be drawn whole, so their dark boxes cover about twice
  // one label's area.
  const cv::Mat picture(200, 200, CV_8UC3, cv::Scalar(128, 128, 128));
  const auto dark_near_the_corner = [&](std::vector<std::int64_t> starts) {
    SampleDecisions d;
    d.width = d.height = 200;
    std::int64_t idx = 3;
    for (std::int64_t y : starts) {
      SampleDecisions::Tile t = tile(0, 100, {});
      t.idx = idx;
      idx += 3;
      t.position.y1 = y;
      t.position.y2 = y + 100;
      d.tiles.push_back(t);
    }
    const cv::Mat shown = draw_preview(picture, d, 1600);
    int dark = 0;
    for (int y = 0; y < 60; ++y) {
      for (int x = 0; x < 60; ++x) {
        const cv::Vec3b p = shown.at<cv::Vec3b>(y, x);
        dark += p[0] < 10 && p[1] < 10 && p[2] < 10;
      }
    }
    return dark;
  };
  const int one = dark_near_the_corner({0});
  ASSERT_GT(one, 50);
  EXPECT_GT(dark_near_the_corner({0, 2}), one * 18 / 10);
}

}  // namespace
}  // namespace morvell
