#include "annotation/quadrilateral.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <utility>

namespace morvell {

namespace {

// Twice the signed area of the triangle (a, b, c): positive when c lies
// left of a -> b.
double cross(double ax, double ay, double bx, double by, double cx, double cy) {
  return (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
}

// True when the segments p0-p1 and p2-p3 (points k of `q`) cross at a point
// inside both.
bool segments_cross(const Polygon& q, int p0, int p1, int p2, int p3) {
  const auto at = [&](int k, int axis) { return q[2 * k + axis]; };
  const auto side = [&](int a, int b, int c) {
    return cross(at(a, 0), at(a, 1), at(b, 0), at(b, 1), at(c, 0), at(c, 1));
  };
  const double d1 = side(p0, p1, p2), d2 = side(p0, p1, p3);
  const double d3 = side(p2, p3, p0), d4 = side(p2, p3, p1);
  return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) &&
         ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
}

}  // namespace

Polygon polygon_corners(const Polygon& polygon) {
  std::vector<std::pair<double, double>> p;
  for (std::size_t k = 0; k + 1 < polygon.size(); k += 2) {
    p.emplace_back(polygon[k], polygon[k + 1]);
  }
  // A point within this of another, or this far off the line between its
  // neighbours (relative to their distance), is no corner: clipping's
  // crossings carry rounding of about 1e-13 of the coordinates.
  double scale = 1;
  for (const auto& [x, y] : p)
    scale = std::max({scale, std::abs(x), std::abs(y)});
  const double tolerance = 1e-9 * scale;
  for (bool changed = true; changed && p.size() >= 3;) {
    changed = false;
    for (std::size_t k = 0; k < p.size() && p.size() >= 3; ++k) {
      const auto& a = p[(k + p.size() - 1) % p.size()];
      const auto& b = p[k];
      const auto& c = p[(k + 1) % p.size()];
      const double ac = std::hypot(c.first - a.first, c.second - a.second);
      const bool repeated = std::abs(b.first - a.first) <= tolerance &&
                            std::abs(b.second - a.second) <= tolerance;
      const bool straight =
          std::abs(cross(a.first, a.second, b.first, b.second, c.first,
                         c.second)) <= tolerance * ac &&
          (b.first - a.first) * (c.first - b.first) +
                  (b.second - a.second) * (c.second - b.second) >=
              0;
      if (repeated || straight) {
        p.erase(p.begin() + static_cast<std::ptrdiff_t>(k));
        changed = true;
        --k;
      }
    }
  }
  Polygon out;
  for (const auto& [x, y] : p) {
    out.push_back(x);
    out.push_back(y);
  }
  return out;
}

Polygon four_corners(const std::vector<Polygon>& parts) {
  if (parts.size() == 1) {
    Polygon corners = polygon_corners(parts[0]);
    if (corners.size() == 8) return corners;
  }
  // minAreaRect takes single-precision points: they are taken relative to
  // the first point, so that the rounding is that of the object's size.
  std::vector<cv::Point2f> points;
  double ox = 0, oy = 0;
  for (const Polygon& part : parts) {
    for (std::size_t k = 0; k + 1 < part.size(); k += 2) {
      if (points.empty()) ox = part[k], oy = part[k + 1];
      points.emplace_back(static_cast<float>(part[k] - ox),
                          static_cast<float>(part[k + 1] - oy));
    }
  }
  if (points.empty()) return {};
  cv::Point2f box[4];
  cv::minAreaRect(points).points(box);
  Polygon out;
  for (const cv::Point2f& c : box) {
    out.push_back(ox + static_cast<double>(c.x));
    out.push_back(oy + static_cast<double>(c.y));
  }
  return out;
}

Polygon box_corners(double xmin, double ymin, double xmax, double ymax) {
  return {xmin, ymin, xmax, ymin, xmax, ymax, xmin, ymax};
}

bool crosses_itself(const Polygon& quad) {
  return quad.size() == 8 &&
         (segments_cross(quad, 0, 1, 2, 3) || segments_cross(quad, 1, 2, 3, 0));
}

Polygon untangled(const Polygon& quad) {
  if (quad.size() != 8) return quad;
  Polygon q = quad;
  // Edges 0-1 and 2-3 crossing: the hull runs 0, 2, 1, 3; edges 1-2 and
  // 3-0 crossing: 0, 1, 3, 2.
  if (segments_cross(quad, 0, 1, 2, 3)) {
    std::swap(q[2], q[4]);
    std::swap(q[3], q[5]);
  } else if (segments_cross(quad, 1, 2, 3, 0)) {
    std::swap(q[4], q[6]);
    std::swap(q[5], q[7]);
  }
  return q;
}

}  // namespace morvell
