/*
 * Pins the summary's exact text and the adding of box counts. The formatting tests fill a
 * RunCounts by hand, through add_picture or by setting fields, and compare the whole string, so a
 * changed word, space or line order fails them. Between them they cover the optional lines both
 * present and absent, singular and plural words, and a run of zero length.
 */
#include "driver/run_summary.h"

#include <gtest/gtest.h>

namespace morvell {
namespace {

TEST(RunSummary, FormatsEveryCount) {
  RunCounts c;
  c.samples = 3;
  c.tiles = 12;
  c.empty_tiles = 2;
  // The fifth field, left_out, is not given and so is zero, which keeps the "difficult:" line out
  // of the expected text.
  c.boxes = BoxCounts{40, 9, 1, 5};
  c.add_picture(PicturePath::kStreamed);
  c.add_picture(PicturePath::kStreamed);
  c.add_picture(PicturePath::kFallback);
  c.add_picture(PicturePath::kLossless);
  c.copied_tiles = 2;
  c.lossless_tiles = 7;
  c.reencoded_tiles = 5;
  EXPECT_EQ(format_summary(c, 1.5, true),
            "morvell: 3 samples, 12 tiles written (2 empty)\n"
            "morvell: boxes: 40 kept (9 cut, 1 difficult), 5 dropped\n"
            "morvell: pictures: 2 streamed, 0 whole-picture, 1 lossless, 1 "
            "fallback\n"
            "morvell: --lossless: 2 whole pictures copied, 7 tiles cut from "
            "the JPEG coefficients, 5 re-encoded\n"
            "morvell: 1.50 s, 2.0 pictures/s\n");
}

TEST(RunSummary, OneOfEachAndNoTimeAtAll) {
  RunCounts c;
  c.samples = 1;
  c.tiles = 1;
  c.add_picture(PicturePath::kWholePicture);
  // The third argument defaults to false, so no --lossless line is expected, and the zero time
  // must print as a rate of 0.0.
  EXPECT_EQ(format_summary(c, 0),
            "morvell: 1 sample, 1 tile written (0 empty)\n"
            "morvell: boxes: 0 kept (0 cut, 0 difficult), 0 dropped\n"
            "morvell: pictures: 0 streamed, 1 whole-picture, 0 lossless, 0 "
            "fallback\n"
            "morvell: 0.00 s, 0.0 pictures/s\n");
}

// Only a run whose labels left difficult boxes out says so, after the
// boxes' line.
TEST(RunSummary, DifficultBoxesLeftOutHaveALineOfTheirOwn) {
  // 1 checks the singular "box"; 535 checks the plural and is the case where every difficult box
  // is left out.
  const struct {
    std::int64_t left_out;
    const char* line;
  } cases[] = {
      {1,
       "morvell: difficult: 1 box left out of the labels, which cannot "
       "mark them\n"},
      {535,
       "morvell: difficult: 535 boxes left out of the labels, which "
       "cannot mark them\n"},
  };
  for (const auto& c : cases) {
    RunCounts counts;
    counts.samples = 2;
    counts.tiles = 4;
    counts.boxes = BoxCounts{600, 540, 535, 7, c.left_out};
    EXPECT_EQ(format_summary(counts, 1),
              std::string("morvell: 2 samples, 4 tiles written (0 empty)\n"
                          "morvell: boxes: 600 kept (540 cut, 535 difficult), "
                          "7 dropped\n") +
                  c.line +
                  "morvell: pictures: 0 streamed, 0 whole-picture, 0 "
                  "lossless, 0 fallback\n"
                  "morvell: 1.00 s, 2.0 pictures/s\n");
  }
}

TEST(RunSummary, BoxCountsAdd) {
  // Each field has its own value, so a sum that mixed up two fields would show: 3 + 30 must land
  // in `difficult` as 33.
  BoxCounts a{1, 2, 3, 4, 5};
  a += BoxCounts{10, 20, 30, 40, 50};
  EXPECT_EQ(a.kept, 11);
  EXPECT_EQ(a.cut, 22);
  EXPECT_EQ(a.difficult, 33);
  EXPECT_EQ(a.dropped, 44);
  EXPECT_EQ(a.left_out, 55);
}

}  // namespace
}  // namespace morvell
