/*
 * Checks that polygon parts reduce to four corners, that a quadrilateral whose edges cross is
 * replaced by its hull, and that a box lists its corners in a fixed order. Polygons are flat
 * lists: x0, y0, x1, y1 and so on. Where one answer is right the corners are compared exactly;
 * elsewhere the two helpers judge the result by its area and by whether it contains the input, so
 * the choice of rectangle and its starting corner stay free.
 */
#include "annotation/quadrilateral.h"

#include <gtest/gtest.h>

#include <cmath>

namespace morvell {
namespace {

// Twice the signed area, by the shoelace formula, written here apart from
// polygon_area() so that the two check each other.
double signed_twice_area(const Polygon& p) {
  double s = 0;
  const std::size_t n = p.size() / 2;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t j = (k + 1) % n;
    s += p[2 * k] * p[2 * j + 1] - p[2 * j] * p[2 * k + 1];
  }
  return s;
}

// True when every point of `parts` lies in the convex quadrilateral
// `rect`, within `tolerance` pixels.
bool holds(const Polygon& rect, const std::vector<Polygon>& parts,
           double tolerance) {
  // With the sign of the winding factored in, an inside point gives a positive side whichever way
  // round the corners run.
  const double orientation = signed_twice_area(rect) > 0 ? 1 : -1;
  for (const Polygon& part : parts) {
    for (std::size_t k = 0; k < part.size(); k += 2) {
      for (std::size_t e = 0; e < 4; ++e) {
        const double ax = rect[2 * e], ay = rect[2 * e + 1];
        const double bx = rect[2 * ((e + 1) % 4)],
                     by = rect[2 * ((e + 1) % 4) + 1];
        // The cross product is the point's distance from the edge times the edge's length, so the
        // tolerance is multiplied by that length to stay in pixels.
        const double side = orientation * ((bx - ax) * (part[k + 1] - ay) -
                                           (by - ay) * (part[k] - ax));
        if (side < -tolerance * std::hypot(bx - ax, by - ay)) return false;
      }
    }
  }
  return true;
}

// Rows with `itself` false leave the corners open because several rectangles can be right: around
// the 4 x 3 triangle, one on the legs has area 12 and one on the hypotenuse 5 x 2.4 = 12 as well.
TEST(QuadrilateralTest, FourCornerRule) {
  const struct {
    const char* what;
    std::vector<Polygon> parts;
    bool itself;   // the corners are `want` exactly
    Polygon want;  // itself: the corners; else unused
    double area;   // of the four corners
  } cases[] = {
      {"a rotated quadrilateral is itself",
       {{150, 100, 250, 150, 200, 250, 100, 200}},
       true,
       {150, 100, 250, 150, 200, 250, 100, 200},
       12500},
      {"a corner repeated by clipping is one corner",
       {{0, 0, 10, 0, 10, 0, 10, 5, 0, 5}},
       true,
       {0, 0, 10, 0, 10, 5, 0, 5},
       50},
      {"a point on an edge is no corner",
       {{0, 0, 5, 0, 10, 0, 10, 5, 0, 5}},
       true,
       {0, 0, 10, 0, 10, 5, 0, 5},
       50},
      {"a pentagon gets the rectangle it was cut from",
       {{0, 0, 10, 0, 10, 3, 9, 4, 0, 4}},
       false,
       {},
       40},
      {"a right triangle 4 x 3 gets a rectangle of 12",
       {{0, 0, 4, 0, 0, 3}},
       false,
       {},
       12},
      {"two parts get one rectangle around both",
       {{0, 0, 2, 0, 2, 2, 0, 2}, {8, 0, 10, 0, 10, 2, 8, 2}},
       false,
       {},
       20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Polygon corners = four_corners(c.parts);
    // holds() reads eight values of the result, so a wrong count has to end the test here.
    ASSERT_EQ(corners.size(), 8u);
    if (c.itself) {
      EXPECT_EQ(corners, c.want);
    }
    EXPECT_NEAR(std::abs(signed_twice_area(corners)) / 2, c.area, 1e-3);
    EXPECT_TRUE(holds(corners, c.parts, 1e-3));
  }
  EXPECT_TRUE(four_corners({}).empty());
  EXPECT_TRUE(four_corners({Polygon{}}).empty());
}

// Only a true crossing calls for the hull. The dart stays concave, and the corner (5, 0) lying on
// the first edge of the last row does not count, so both come back unchanged.
TEST(QuadrilateralTest, ABowTieIsReadAsItsHull) {
  const struct {
    const char* what;
    Polygon quad;
    bool crosses;
    Polygon hull;
  } cases[] = {
      {"first and third edges cross",
       {0, 0, 10, 10, 10, 0, 0, 10},
       true,
       {0, 0, 10, 0, 10, 10, 0, 10}},
      {"second and fourth edges cross",
       {0, 0, 10, 0, 0, 10, 10, 10},
       true,
       {0, 0, 10, 0, 10, 10, 0, 10}},
      {"a convex one",
       {0, 0, 10, 0, 10, 10, 0, 10},
       false,
       {0, 0, 10, 0, 10, 10, 0, 10}},
      {"a dart is not crossed",
       {0, 0, 10, 5, 0, 10, 3, 5},
       false,
       {0, 0, 10, 5, 0, 10, 3, 5}},
      {"edges that only touch",
       {0, 0, 10, 0, 5, 0, 5, 5},
       false,
       {0, 0, 10, 0, 5, 0, 5, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(crosses_itself(c.quad), c.crosses);
    const Polygon u = untangled(c.quad);
    EXPECT_EQ(u, c.hull);
    EXPECT_FALSE(crosses_itself(u));
  }
}

TEST(QuadrilateralTest, BoxCorners) {
  EXPECT_EQ(box_corners(1, 2, 30, 40), (Polygon{1, 2, 30, 2, 30, 40, 1, 40}));
}

}  // namespace
}  // namespace morvell
