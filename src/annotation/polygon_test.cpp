#include "annotation/polygon.h"

#include <gtest/gtest.h>

#include "annotation/clip.h"

namespace morvell {
namespace {

// A square 20x20 centred on (50, 50) clipped to the tile [40, 100] x ...
TEST(PolygonTest, ClippedAtEachEdgeAndAtACorner) {
  const Polygon square{40, 40, 60, 40, 60, 60, 40, 60};
  const struct {
    const char* what;
    double x1, y1, x2, y2;
    double area;
  } cases[] = {
      {"inside", 0, 0, 100, 100, 400},     {"left edge", 50, 0, 100, 100, 200},
      {"right edge", 0, 0, 45, 100, 100},  {"top edge", 0, 55, 100, 100, 100},
      {"bottom edge", 0, 0, 100, 50, 200}, {"corner", 50, 50, 100, 100, 100},
      {"outside", 70, 0, 100, 100, 0},
  };
  for (const auto& c : cases) {
    const Polygon p = clip_polygon(square, c.x1, c.y1, c.x2, c.y2);
    EXPECT_DOUBLE_EQ(polygon_area(p), c.area) << c.what;
    for (std::size_t k = 0; k < p.size(); k += 2) {
      EXPECT_GE(p[k], c.x1) << c.what;
      EXPECT_LE(p[k], c.x2) << c.what;
      EXPECT_GE(p[k + 1], c.y1) << c.what;
      EXPECT_LE(p[k + 1], c.y2) << c.what;
    }
    EXPECT_EQ(is_proper_polygon(p), c.area > 0) << c.what;
  }
  // A triangle cut at a corner of the tile keeps the corner as a point.
  const Polygon t = clip_polygon({0, 0, 100, 0, 0, 100}, 20, 20, 60, 60);
  EXPECT_DOUBLE_EQ(polygon_area(t), 40.0 * 40 - 20.0 * 20 / 2);
}

// Coordinates near the largest double, whose differences and products
// overflow: the crossings are finite points on the rectangle's edges.
TEST(PolygonTest, ClippedFromAsFarAsDoublesGo) {
  const double far = 1e308;
  const Polygon polygons[] = {
      {far, 4, far, 1, -far, 1, -far, 0},
      {0, far, 4, far, 4, -far, 0, -far},
      {-far, -far, far, -far, far, far, -far, far},
      {-far, 10, far, 10, far, 20, -far, 20},
  };
  for (const Polygon& p : polygons) {
    const Polygon c = clip_polygon(p, 0, 0, 1024, 768);
    ASSERT_GE(c.size(), 6u);
    for (std::size_t k = 0; k < c.size(); k += 2) {
      EXPECT_TRUE(c[k] >= 0 && c[k] <= 1024) << c[k];
      EXPECT_TRUE(c[k + 1] >= 0 && c[k + 1] <= 768) << c[k + 1];
    }
  }
  // A band far across the picture: its part is the picture's width.
  const Polygon band = clip_polygon(polygons[3], 0, 0, 1024, 768);
  EXPECT_DOUBLE_EQ(polygon_area(band), 1024 * 10);
}

TEST(PolygonTest, PolygonObjectsOnTiles) {
  // A triangle with its bounds, in source pixels.
  const std::vector<Polygon> tri{{10, 10, 50, 10, 10, 50}};
  const Box bounds{10, 10, 50, 50};
  const TilePosition left{0, 0, 30, 100};
  ClipResult r = polygon_clip(bounds, tri, left, KeepRule());
  ASSERT_EQ(r.outcome, Outcome::kKept);
  EXPECT_EQ((std::vector<std::int64_t>{r.xmin, r.ymin, r.xmax, r.ymax}),
            (std::vector<std::int64_t>{10, 10, 30, 50}));
  ASSERT_EQ(r.polygons.size(), 1u);
  EXPECT_DOUBLE_EQ(polygon_area(r.polygons[0]), 800 - 200);
  EXPECT_TRUE(r.truncated);

  // The tile right of x = 30, in tile coordinates.
  r = polygon_clip(bounds, tri, TilePosition{30, 0, 100, 100}, KeepRule());
  ASSERT_EQ(r.outcome, Outcome::kKept);
  EXPECT_EQ((std::vector<std::int64_t>{r.xmin, r.ymin, r.xmax, r.ymax}),
            (std::vector<std::int64_t>{0, 10, 20, 30}));
  EXPECT_DOUBLE_EQ(polygon_area(r.polygons[0]), 200);

  // The visibility rule goes by the polygon's area (here 200 of 800),
  // not by its bounds' (400 of 1600 would be the same; 0.3 tells them
  // apart only through the area).
  const TilePosition right{30, 0, 100, 100};
  EXPECT_EQ(polygon_clip(bounds, tri, right, KeepRule{0.3, false}).outcome,
            Outcome::kRemovedByVisibility);
  EXPECT_EQ(polygon_clip(bounds, tri, right, KeepRule{0.25, false}).outcome,
            Outcome::kKept);
  r = polygon_clip(bounds, tri, right, KeepRule{0.3, true});
  EXPECT_EQ(r.outcome, Outcome::kKept);
  EXPECT_TRUE(r.difficult);

  // Bounds that meet the tile while the polygon does not: degenerate,
  // dropped. The hypotenuse passes below (45, 45).
  EXPECT_EQ(
      polygon_clip(bounds, tri, TilePosition{40, 40, 100, 100}, KeepRule())
          .outcome,
      Outcome::kRemovedBySize);
  // A polygon of no area is dropped.
  EXPECT_EQ(polygon_clip(Box{0, 0, 20, 20}, {{0, 0, 10, 10, 20, 20}},
                         TilePosition{0, 0, 100, 100}, KeepRule())
                .outcome,
            Outcome::kRemovedBySize);
}

}  // namespace
}  // namespace morvell
