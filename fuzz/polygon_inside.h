// What the fuzz targets that clip polygons check of each one they get.
#pragma once

#include <algorithm>
#include <cstddef>

#include "annotation/polygon.h"

namespace morvell::fuzz {

// Whether every point of `p` lies in [0, w] x [0, h], within the few ulps
// of rounding that clipping's crossings carry.
inline bool inside(const Polygon& p, double w, double h) {
  const double tol = 1e-9 * std::max({1.0, w, h});
  for (std::size_t k = 0; k + 1 < p.size(); k += 2) {
    if (!(p[k] >= -tol && p[k] <= w + tol && p[k + 1] >= -tol &&
          p[k + 1] <= h + tol)) {
      return false;
    }
  }
  return true;
}

}  // namespace morvell::fuzz
