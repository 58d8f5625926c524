// Arithmetic on boxes (Rect, source or tile pixels, exclusive ends) that the
// merges share: areas, intersections, unions and the metric of two extents
// along one axis. Pure, inline, nothing thrown.
#pragma once

#include <algorithm>

#include "merge/detections.h"
#include "merge/merge.h"

namespace morvell::merge {

// The two axes of a picture; a box's extent along one is its span there.
enum class Axis { kX, kY };

inline Axis other(Axis axis) { return axis == Axis::kX ? Axis::kY : Axis::kX; }
inline double lo(const Rect& r, Axis axis) {
  return axis == Axis::kX ? r.x1 : r.y1;
}
inline double hi(const Rect& r, Axis axis) {
  return axis == Axis::kX ? r.x2 : r.y2;
}

inline double area(const Rect& r) { return r.width() * r.height(); }

inline Rect intersect(const Rect& a, const Rect& b) {
  return Rect{std::max(a.x1, b.x1), std::max(a.y1, b.y1), std::min(a.x2, b.x2),
              std::min(a.y2, b.y2)};
}

inline Rect unite(const Rect& a, const Rect& b) {
  return Rect{std::min(a.x1, b.x1), std::min(a.y1, b.y1), std::max(a.x2, b.x2),
              std::max(a.y2, b.y2)};
}

inline double overlap_area(const Rect& a, const Rect& b) {
  const Rect i = intersect(a, b);
  if (i.x2 <= i.x1 || i.y2 <= i.y1) return 0.0;
  return area(i);
}

// match_metric() (merge.h), inline for the loops that take it per pair.
inline double box_metric(const Rect& a, const Rect& b, MatchMetric metric) {
  const double inter = overlap_area(a, b);
  if (inter <= 0) return 0.0;
  const double aa = area(a), ab = area(b);
  return metric == MatchMetric::kIou ? inter / (aa + ab - inter)
                                     : inter / std::min(aa, ab);
}

// The metric of two intervals (0 when they do not overlap).
inline double interval_metric(double a1, double a2, double b1, double b2,
                              MatchMetric metric) {
  const double inter = std::min(a2, b2) - std::max(a1, b1);
  if (inter <= 0) return 0.0;
  const double la = a2 - a1, lb = b2 - b1;
  return metric == MatchMetric::kIou ? inter / (la + lb - inter)
                                     : inter / std::min(la, lb);
}

}  // namespace morvell::merge
