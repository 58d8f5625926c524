#include "tiling/empty_tiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace morvell {
namespace {

TEST(EmptyTilesTest, EmptyTilesAreChosenByNameIndexAndSeed) {
  // The choice is a pure function: the same for the same arguments, and a
  // fraction of all tiles close to F.
  int kept = 0;
  const int n = 20000;
  for (int k = 0; k < n; ++k) {
    const std::string name = "s" + std::to_string(k / 50);
    const bool a = keep_empty_tile(name, k % 50, 7, 0.3);
    EXPECT_EQ(a, keep_empty_tile(name, k % 50, 7, 0.3));
    kept += a;
  }
  // Binomial(20000, 0.3): sd is about 65; 5 sd either way.
  EXPECT_NEAR(kept, 0.3 * n, 5 * std::sqrt(n * 0.3 * 0.7));
  EXPECT_FALSE(keep_empty_tile("a", 0, 0, 0));
  EXPECT_TRUE(keep_empty_tile("a", 0, 0, 1));
  int differ = 0;
  for (int k = 0; k < 1000; ++k) {
    differ +=
        keep_empty_tile("a", k, 1, 0.5) != keep_empty_tile("a", k, 2, 0.5);
  }
  EXPECT_GT(differ, 350);  // another seed is another choice
}

}  // namespace
}  // namespace morvell
