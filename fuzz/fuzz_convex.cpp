// Fuzzes the overlap of convex polygons. Byte 0 chooses how the rest gives
// coordinates (bit 0: raw doubles, or 16-bit whole numbers scaled by a
// power of two that byte 1 gives), and the windings; byte 2 the count of
// coordinates of the first polygon, the rest going to the second. On the
// polygons as given, of any doubles and any count, nothing may crash. On
// their convex hulls (finite points), the overlap must lie within
// [0, min(area a, area b)] but for rounding, and agree whichever polygon
// is the window.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "annotation/convex.h"

namespace {

using morvell::Polygon;

// The convex hull (Andrew's monotone chain), counter-clockwise in a frame
// where y grows up, or clockwise.
Polygon hull(const Polygon& p, bool clockwise) {
  std::vector<std::pair<double, double>> q;
  for (std::size_t k = 0; k + 1 < p.size(); k += 2) {
    if (std::isfinite(p[k]) && std::isfinite(p[k + 1])) {
      q.emplace_back(p[k], p[k + 1]);
    }
  }
  std::sort(q.begin(), q.end());
  q.erase(std::unique(q.begin(), q.end()), q.end());
  if (q.size() < 3) return {};
  const auto turn = [](const auto& o, const auto& a, const auto& b) {
    return (a.first - o.first) * (b.second - o.second) -
           (a.second - o.second) * (b.first - o.first);
  };
  std::vector<std::pair<double, double>> h(2 * q.size());
  std::size_t n = 0;
  for (std::size_t k = 0; k < q.size(); ++k) {
    while (n >= 2 && !(turn(h[n - 2], h[n - 1], q[k]) > 0)) --n;
    h[n++] = q[k];
  }
  for (std::size_t k = q.size() - 1, lower = n + 1; k-- > 0;) {
    while (n >= lower && !(turn(h[n - 2], h[n - 1], q[k]) > 0)) --n;
    h[n++] = q[k];
  }
  h.resize(n - 1);
  if (clockwise) std::reverse(h.begin(), h.end());
  Polygon out;
  for (const auto& [x, y] : h) {
    out.push_back(x);
    out.push_back(y);
  }
  return out;
}

double area(const Polygon& p) {
  double twice = 0;
  const std::size_t n = p.size() / 2;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t j = (k + 1) % n;
    twice += p[2 * k] * p[2 * j + 1] - p[2 * j] * p[2 * k + 1];
  }
  return std::abs(twice) / 2;
}

double largest(const Polygon& a, const Polygon& b) {
  double m = 0;
  for (const double v : a) m = std::max(m, std::abs(v));
  for (const double v : b) m = std::max(m, std::abs(v));
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 3) return 0;
  const bool raw = (data[0] & 1) != 0;
  const double scale = std::ldexp(1.0, static_cast<int>(data[1] % 128) - 64);
  std::vector<double> values;
  for (std::size_t k = 3; raw ? k + 8 <= size : k + 2 <= size;
       k += raw ? 8 : 2) {
    if (raw) {
      double d;
      std::memcpy(&d, data + k, sizeof d);
      values.push_back(d);
    } else {
      std::int16_t i;
      std::memcpy(&i, data + k, sizeof i);
      values.push_back(i * scale);
    }
  }
  const std::size_t split = std::min<std::size_t>(data[2], values.size());
  const Polygon a(values.begin(), values.begin() + split);
  const Polygon b(values.begin() + split, values.end());

  (void)morvell::convex_overlap_area(a, b);
  (void)morvell::intersect_convex(b, a);

  const Polygon ha = hull(a, (data[0] & 2) != 0);
  const Polygon hb = hull(b, (data[0] & 4) != 0);
  const double area_a = area(ha), area_b = area(hb);
  const double m = largest(ha, hb);
  // Products of coordinates must stay finite for areas to be.
  if (!std::isfinite(area_a) || !std::isfinite(area_b) || !(m * m < 1e300)) {
    return 0;
  }
  // Rounding: a few ulps of the largest product of coordinates, per edge.
  const double slack =
      1e-12 * m * m * static_cast<double>(ha.size() + hb.size());
  const double ab = morvell::convex_overlap_area(ha, hb);
  const double ba = morvell::convex_overlap_area(hb, ha);
  for (const double o : {ab, ba}) {
    if (!(o >= 0 && o <= std::min(area_a, area_b) + slack)) std::abort();
  }
  if (!(std::abs(ab - ba) <= slack)) std::abort();
  return 0;
}
