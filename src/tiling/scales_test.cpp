#include "tiling/scales.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace morvell {
namespace {

TEST(ScalesTest, TextsAndSides) {
  struct Case {
    double scale;
    const char* text;
    std::int64_t side_of_1000, side_of_3;
  };
  const Case cases[] = {
      {1, "1", 1000, 3},      {0.5, "0.5", 500, 2},
      {1.5, "1.5", 1500, 5},  {0.25, "0.25", 250, 1},
      {0.001, "0.001", 1, 1}, {0.0001, "0.0001", 1, 1},
      {2, "2", 2000, 6},      {0.333, "0.333", 333, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scale_text(c.scale), c.text);
    EXPECT_EQ(scaled_side(1000, c.scale), c.side_of_1000);
    EXPECT_EQ(scaled_side(3, c.scale), c.side_of_3);
  }
  EXPECT_EQ(scales_text({0.5, 1, 1.5}), "0.5,1,1.5");
}

TEST(ScalesTest, NamesAreUniqueAndSortByScaleThenAsPlainNames) {
  EXPECT_EQ(scaled_tile_name("a", 0.5, 3), "a-s0.5-3");
  EXPECT_EQ(scaled_tile_name("dir/a", 1, 0), "dir/a-s1-0");
  // Tiles of one sample over scales given out of order: sorted, they come
  // scale by scale in numeric order.
  const double scales[] = {1.5, 0.25, 1, 0.5, 1.25, 9.5, 0.05};
  std::vector<std::pair<std::string, double>> names;
  for (double s : scales) names.emplace_back(scaled_tile_name("p", s, 0), s);
  std::sort(names.begin(), names.end());
  for (std::size_t k = 1; k < names.size(); ++k) {
    EXPECT_LT(names[k - 1].second, names[k].second) << names[k].first;
  }
  // A sample whose own name looks scaled keeps its tiles apart.
  EXPECT_NE(scaled_tile_name("a-s0.5", 1, 3), scaled_tile_name("a", 0.5, 3));
}

}  // namespace
}  // namespace morvell
