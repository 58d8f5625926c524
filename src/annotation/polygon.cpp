#include "annotation/polygon.h"

#include <algorithm>
#include <cmath>

namespace morvell {

namespace {

// One pass of Sutherland–Hodgman: keeps the side where inside(x, y) holds,
// adding the crossing point of every edge that crosses the line.
template <typename Inside, typename Cross>
Polygon clip_side(const Polygon& in, Inside&& inside, Cross&& cross) {
  Polygon out;
  const std::size_t n = in.size() / 2;
  for (std::size_t k = 0; k < n; ++k) {
    const double ax = in[2 * k], ay = in[2 * k + 1];
    const double bx = in[2 * ((k + 1) % n)], by = in[2 * ((k + 1) % n) + 1];
    const bool a_in = inside(ax, ay), b_in = inside(bx, by);
    if (a_in) {
      out.push_back(ax);
      out.push_back(ay);
    }
    if (a_in != b_in) {
      double x, y;
      cross(ax, ay, bx, by, &x, &y);
      out.push_back(x);
      out.push_back(y);
    }
  }
  return out;
}

// The other coordinate of the point where the segment a-b crosses the
// line at `edge` (a and b on either side of it; ua and ub their other
// coordinates). Where coordinates near the largest double overflow the
// plain interpolation, it is worked out on halves, held between the ends.
double crossing(double a, double ua, double b, double ub, double edge) {
  const double u = ua + (ub - ua) * (edge - a) / (b - a);
  if (std::isfinite(u)) return u;
  double t = (edge / 2 - a / 2) / (b / 2 - a / 2);
  t = t > 0 ? std::min(t, 1.0) : 0.0;
  return std::clamp(ua * (1 - t) + ub * t, std::min(ua, ub), std::max(ua, ub));
}

}  // namespace

Polygon clip_polygon(const Polygon& polygon, double x1, double y1, double x2,
                     double y2) {
  Polygon p = polygon;
  const auto at_x = [](double edge) {
    return [edge](double ax, double ay, double bx, double by, double* x,
                  double* y) {
      *x = edge;
      *y = crossing(ax, ay, bx, by, edge);
    };
  };
  const auto at_y = [](double edge) {
    return [edge](double ax, double ay, double bx, double by, double* x,
                  double* y) {
      *x = crossing(ay, ax, by, bx, edge);
      *y = edge;
    };
  };
  p = clip_side(
      p, [&](double x, double) { return x >= x1; }, at_x(x1));
  p = clip_side(
      p, [&](double x, double) { return x <= x2; }, at_x(x2));
  p = clip_side(
      p, [&](double, double y) { return y >= y1; }, at_y(y1));
  p = clip_side(
      p, [&](double, double y) { return y <= y2; }, at_y(y2));
  return p;
}

double polygon_area(const Polygon& polygon) {
  const std::size_t n = polygon.size() / 2;
  double twice = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t j = (k + 1) % n;
    twice += polygon[2 * k] * polygon[2 * j + 1] -
             polygon[2 * j] * polygon[2 * k + 1];
  }
  return std::abs(twice) / 2;
}

bool is_proper_polygon(const Polygon& polygon) {
  return polygon.size() >= 6 && polygon_area(polygon) > 0;
}

}  // namespace morvell
