// The geometry of oriented objects (DOTA, YOLO-OBB): an object is a
// quadrilateral, its corners as x1 y1 ... x4 y4 in pixels (a Polygon of
// annotation/polygon.h), and a part of one clipped to a tile is written
// back as four corners again. Pure arithmetic, tested on its own; nothing
// here throws.
#pragma once

#include <vector>

#include "annotation/polygon.h"

namespace morvell {

// The polygon's corners: its points less those that repeat the point
// before them and those on the straight line between their neighbours
// (clipping leaves both where a corner lies on a tile's edge).
Polygon polygon_corners(const Polygon& polygon);

// The four corners that DOTA and YOLO-OBB write for an object's parts:
// the part itself where it is one polygon of four corners
// (polygon_corners()); otherwise the corners of the minimum-area rectangle
// around every point of the parts (cv::minAreaRect), which holds them all.
// No point at all gives no corner.
Polygon four_corners(const std::vector<Polygon>& parts);

// The four corners of an upright box, clockwise from (xmin, ymin) in
// picture coordinates (y down).
Polygon box_corners(double xmin, double ymin, double xmax, double ymax);

// True when two opposite edges of the quadrilateral (8 values) cross: a
// "bow-tie" whose corners are listed out of order.
bool crosses_itself(const Polygon& quad);

// The quadrilateral with its corners in the order of its convex hull, for
// one that crosses_itself(): the two corners of a crossing pair of edges
// swapped. Any other is returned as it is.
Polygon untangled(const Polygon& quad);

}  // namespace morvell
