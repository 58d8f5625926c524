// Polygons of segmentation annotations: the points as x0 y0 x1 y1 ...,
// in pixels. Pure arithmetic, tested on its own.
#pragma once

#include <vector>

namespace morvell {

using Polygon = std::vector<double>;

// The part of `polygon` inside the rectangle [x1, x2] x [y1, y2], by
// Sutherland–Hodgman against each edge in turn (left, right, top, bottom).
// The result may have fewer than 3 points when nothing is inside.
Polygon clip_polygon(const Polygon& polygon, double x1, double y1, double x2,
                     double y2);

// The area enclosed (shoelace formula, whatever the winding).
double polygon_area(const Polygon& polygon);

// True when the polygon has at least 3 points and some area.
bool is_proper_polygon(const Polygon& polygon);

}  // namespace morvell
