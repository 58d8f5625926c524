/*
 * Checks the convex intersection in two ways: against small shapes whose overlap can be worked out
 * by hand, and against OpenCV on random turned rectangles. Both go through convex_overlap_area();
 * the hand-made cases also measure the polygon from intersect_convex(), so that the two functions
 * cannot drift apart.
 */
#include "annotation/convex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

namespace morvell {
namespace {

// Walks the points from last to first, keeping x before y, so only the winding changes: 0 0 4 0 4
// 4 becomes 4 4 4 0 0 0.
Polygon reversed(const Polygon& p) {
  Polygon r;
  for (std::size_t k = p.size(); k >= 2; k -= 2) {
    r.push_back(p[k - 2]);
    r.push_back(p[k - 1]);
  }
  return r;
}

TEST(ConvexTest, OverlapAreasAreExact) {
  const Polygon square{0, 0, 4, 0, 4, 4, 0, 4};
  const struct {
    const char* what;
    Polygon a, b;
    double area;
  } cases[] = {
      {"half over the right edge", square, {2, 0, 6, 0, 6, 4, 2, 4}, 8},
      {"over a corner", square, {3, 3, 5, 3, 5, 5, 3, 5}, 1},
      {"the same", square, square, 16},
      {"nested", square, {1, 1, 2, 1, 2, 2, 1, 2}, 1},
      {"around", {1, 1, 2, 1, 2, 2, 1, 2}, square, 1},
      {"a diamond inside", square, {2, 0, 4, 2, 2, 4, 0, 2}, 8},
      {"a diamond across a corner", square, {4, 2, 6, 4, 4, 6, 2, 4}, 2},
      {"apart", square, {5, 5, 6, 5, 6, 6, 5, 6}, 0},
      {"sharing an edge", square, {4, 0, 8, 0, 8, 4, 4, 4}, 0},
      {"sharing a corner", square, {4, 4, 5, 4, 5, 5, 4, 5}, 0},
      {"a triangle over the top", square, {0, 2, 4, 2, 2, 6}, 6},
      {"a window on a line", square, {0, 0, 2, 2, 4, 4}, 0},
      {"a window of two points", square, {0, 0, 4, 4}, 0},
      {"a line as subject", {0, 0, 2, 2, 4, 4}, square, 0},
  };
  // The diamond across a corner is centred on (4, 4), so a quarter of it, the triangle (4, 2), (4,
  // 4), (2, 4), lies in the square, with area 2.
  for (const auto& c : cases) {
    // Either winding, either order.
    for (const Polygon& a : {c.a, reversed(c.a)}) {
      for (const Polygon& b : {c.b, reversed(c.b)}) {
        EXPECT_DOUBLE_EQ(convex_overlap_area(a, b), c.area) << c.what;
        EXPECT_DOUBLE_EQ(convex_overlap_area(b, a), c.area) << c.what;
        EXPECT_DOUBLE_EQ(polygon_area(intersect_convex(a, b)), c.area)
            << c.what;
      }
    }
  }
}

// A rectangle of w x h turned by `angle` about (cx, cy).
Polygon turned(double cx, double cy, double w, double h, double angle) {
  const double c = std::cos(angle), s = std::sin(angle);
  Polygon p;
  // The corners must come in order around the rectangle, or the outline would cross itself and not
  // be convex.
  for (const auto& [u, v] :
       {std::pair{-w / 2, -h / 2}, std::pair{w / 2, -h / 2},
        std::pair{w / 2, h / 2}, std::pair{-w / 2, h / 2}}) {
    p.push_back(cx + u * c - v * s);
    p.push_back(cy + u * s + v * c);
  }
  return p;
}

TEST(ConvexTest, AgreesWithOpenCvOnRandomTurnedRectangles) {
  // OpenCV's own convex intersection, in float, as the independent check.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> at(0, 100), side(1, 60),
      angle(0, 3.14159265358979);
  int overlapping = 0;
  for (int k = 0; k < 2000; ++k) {
    const Polygon a =
        turned(at(rng), at(rng), side(rng), side(rng), angle(rng));
    const Polygon b =
        turned(at(rng), at(rng), side(rng), side(rng), angle(rng));
    std::vector<cv::Point2f> pa, pb, out;
    for (std::size_t j = 0; j < 8; j += 2) {
      pa.emplace_back(static_cast<float>(a[j]), static_cast<float>(a[j + 1]));
      pb.emplace_back(static_cast<float>(b[j]), static_cast<float>(b[j + 1]));
    }
    // The last argument makes OpenCV count a rectangle lying wholly inside the other.
    const double want = cv::intersectConvexConvex(pa, pb, out, true);
    const double got = convex_overlap_area(a, b);
    // The tolerance is relative above an area of 1 and absolute below it: 0.5 for 500, 0.001 for
    // 0.2.
    EXPECT_NEAR(got, want, 1e-3 * std::max(1.0, want)) << k;
    EXPECT_LE(got, std::min(polygon_area(a), polygon_area(b)) * (1 + 1e-12));
    overlapping += got > 0;
  }
  EXPECT_GT(overlapping, 400);  // the pairs tried do overlap, often
}

}  // namespace
}  // namespace morvell
