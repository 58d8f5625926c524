#include "merge/seam_join.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvell::merge {
namespace {

// A manifest of one sample of width x height with these tiles (x1, y1, x2,
// y2).
Manifest manifest_of(int width, int height,
                     const std::vector<std::vector<int>>& rects) {
  std::string text =
      "# morvell 0.1.0\n"
      "tile,sample,x1,y1,x2,y2,width,height,source_width,source_height,"
      "boxes,empty\n";
  for (std::size_t k = 0; k < rects.size(); ++k) {
    const auto& r = rects[k];
    text += "s-" + std::to_string(k) + ",s," + std::to_string(r[0]) + "," +
            std::to_string(r[1]) + "," + std::to_string(r[2]) + "," +
            std::to_string(r[3]) + "," + std::to_string(r[2] - r[0]) + "," +
            std::to_string(r[3] - r[1]) + "," + std::to_string(width) + "," +
            std::to_string(height) + ",1,0\n";
  }
  return Manifest::parse(text, "m.csv");
}

constexpr double kNo = kNoSeam;

TEST(SeamToleranceTest, FromTheOverlapAtEachSeam) {
  struct Case {
    const char* what;
    int width, height;
    std::vector<std::vector<int>> tiles;
    SeamTolerance tolerance;
    std::vector<SideTolerances> out;  // left, top, right, bottom
  };
  const Case kCases[] = {
      // Columns at 0, 240 and 400 (the last shifted inward): overlaps of
      // 80 and 160 px.
      {"a row, the last tile shifted inward",
       720,
       320,
       {{0, 0, 320, 320}, {240, 0, 560, 320}, {400, 0, 720, 320}},
       {0.1, true},
       {{kNo, kNo, 8, kNo}, {8, kNo, 16, kNo}, {16, kNo, kNo, kNo}}},
      {"the same in pixels",
       720,
       320,
       {{0, 0, 320, 320}, {240, 0, 560, 320}, {400, 0, 720, 320}},
       {3, false},
       {{kNo, kNo, 3, kNo}, {3, kNo, 3, kNo}, {3, kNo, kNo, kNo}}},
      // Overlap 0.5: the tile two columns on abuts, the nearest overlaps.
      {"the nearest column across the seam",
       640,
       100,
       {{0, 0, 320, 100}, {160, 0, 480, 100}, {320, 0, 640, 100}},
       {0.5, true},
       {{kNo, kNo, 80, kNo}, {80, kNo, 80, kNo}, {80, kNo, kNo, kNo}}},
      // Two abutting rows, and a column missing from the second (a tile
      // without boxes is not written): what is known from the other row.
      {"stacked, abutting, a tile left out",
       200,
       200,
       {{0, 0, 120, 100}, {80, 0, 200, 100}, {0, 100, 120, 200}},
       {0.25, true},
       {{kNo, kNo, 10, 1}, {10, kNo, kNo, 1}, {kNo, 1, 10, kNo}}},
      {"a pad tile past the picture has no seam there",
       100,
       50,
       {{0, 0, 60, 50}, {40, 0, 100, 50}, {80, 0, 140, 50}},
       {0.5, true},
       {{kNo, kNo, 10, kNo}, {10, kNo, kNo, kNo}, {10, kNo, kNo, kNo}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const Manifest m = manifest_of(c.width, c.height, c.tiles);
    EXPECT_EQ(seam_tolerances(m, m.samples()[0], c.tolerance), c.out);
  }
}

TEST(SeamToleranceTest, CutSides) {
  const SideTolerances t{4, kNo, 2, 0};
  struct Case {
    Rect box;
    std::uint8_t cut;
  };
  const Case kCases[] = {
      {{4, 10, 50, 50}, kLeft},        // at the tolerance counts
      {{4.5, 10, 50, 50}, 0},          // beyond it does not
      {{10, 0, 98, 50}, kRight},       // a border side is never cut
      {{10, 10, 97.9, 100}, kBottom},  // 0 px: on the edge only
      {{0, 0, 100, 100}, kLeft | kRight | kBottom},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(cut_sides(c.box, 100, 100, t), c.cut)
        << c.box.x1 << " " << c.box.y1 << " " << c.box.x2 << " " << c.box.y2;
  }
}

}  // namespace
}  // namespace morvell::merge
