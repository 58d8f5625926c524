#include "annotation/convex.h"

namespace morvell {

namespace {

// Twice the signed area (positive when counter-clockwise in a frame where y
// grows up, that is clockwise on screen).
double twice_signed_area(const double* p, std::size_t n) {
  double twice = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t j = (k + 1) % n;
    twice += p[2 * k] * p[2 * j + 1] - p[2 * j] * p[2 * k + 1];
  }
  return twice;
}

// Clips `in` to `window` into `out` (both reused as scratch); `out` holds
// the result.
void clip_into(const Polygon& subject, const Polygon& window, Polygon& in,
               Polygon& out) {
  out = subject;
  const std::size_t m = window.size() / 2;
  const double wound = m >= 3 ? twice_signed_area(window.data(), m) : 0.0;
  if (wound == 0) {
    out.clear();
    return;
  }
  // Inside is to the left of each edge for one winding, to the right for
  // the other: the sign folds both into one test.
  const double sign = wound > 0 ? 1.0 : -1.0;
  for (std::size_t e = 0; e < m && out.size() >= 6; ++e) {
    const double ex = window[2 * e], ey = window[2 * e + 1];
    const double fx = window[2 * ((e + 1) % m)];
    const double fy = window[2 * ((e + 1) % m) + 1];
    const double dx = fx - ex, dy = fy - ey;
    const auto side = [&](double x, double y) {
      return sign * (dx * (y - ey) - dy * (x - ex));
    };
    in.swap(out);
    out.clear();
    const std::size_t n = in.size() / 2;
    for (std::size_t k = 0; k < n; ++k) {
      const double ax = in[2 * k], ay = in[2 * k + 1];
      const double bx = in[2 * ((k + 1) % n)], by = in[2 * ((k + 1) % n) + 1];
      const double sa = side(ax, ay), sb = side(bx, by);
      if (sa >= 0) {
        out.push_back(ax);
        out.push_back(ay);
      }
      if ((sa >= 0) != (sb >= 0)) {
        const double t = sa / (sa - sb);
        out.push_back(ax + (bx - ax) * t);
        out.push_back(ay + (by - ay) * t);
      }
    }
  }
  if (out.size() < 6) out.clear();
}

}  // namespace

Polygon intersect_convex(const Polygon& subject, const Polygon& window) {
  Polygon in, out;
  clip_into(subject, window, in, out);
  return out;
}

double convex_overlap_area(const Polygon& a, const Polygon& b) {
  // The merge asks this for many pairs: the scratch stays with the thread.
  thread_local Polygon in, out;
  clip_into(a, b, in, out);
  const std::size_t n = out.size() / 2;
  if (n < 3) return 0.0;
  const double twice = twice_signed_area(out.data(), n);
  return (twice < 0 ? -twice : twice) / 2;
}

}  // namespace morvell
