// Convex polygons, the shapes of oriented objects and detections: their
// intersection and how much two of them overlap, exactly in double
// precision (no rounding to a grid). Points are x0 y0 x1 y1 ..., as in
// polygon.h, in either winding. Pure arithmetic; nothing here throws but
// std::bad_alloc.
#pragma once

#include "annotation/polygon.h"

namespace morvell {

// The part of the convex polygon `subject` inside the convex polygon
// `window`: Sutherland–Hodgman against each edge of `window`. Fewer than 3
// points when they share no area. A window without area (fewer than 3
// points, or all on a line) holds nothing.
Polygon intersect_convex(const Polygon& subject, const Polygon& window);

// The area of intersect_convex(a, b).
double convex_overlap_area(const Polygon& a, const Polygon& b);

}  // namespace morvell
