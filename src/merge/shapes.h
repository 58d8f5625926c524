// The oriented detections of one sample as the merge sees them: each a
// convex polygon in source pixels (its four corners moved by the tile's
// offset and clipped to the picture), with its area. Overlaps are exact
// (annotation/convex.h); a group's shape is the minimum-area rectangle
// around its members' corners (annotation/quadrilateral.h's
// four_corners()). Upright detections have no shape here. Buffers are
// reused across samples; nothing here throws but std::bad_alloc.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "annotation/polygon.h"
#include "merge/detections.h"

namespace morvell::merge {

class Shapes {
 public:
  // Files the quadrilateral `corners` (tile pixels) of item `item` (the
  // items are filed in order from 0), moved by (dx, dy), scaled by (fx, fy)
  // (a tile of a resized picture back to the source's pixels) and clipped
  // to the picture [0, width] x [0, height]. False, and nothing filed, when
  // no area is left; else *bounds is the clipped shape's bounds.
  bool add(std::uint32_t item, const std::array<double, 8>& corners, double dx,
           double dy, double fx, double fy, double width, double height,
           Rect* bounds);

  const Polygon& shape(std::uint32_t item) const { return shapes_[item]; }
  double area(std::uint32_t item) const { return areas_[item]; }
  double overlap(std::uint32_t a, std::uint32_t b) const;

  // The bounds of item's shape within `region`, a region without width
  // (or height) taken `margin` to each side of its line; its whole bounds
  // `fallback` where the region holds none of it.
  Rect bounds_within(std::uint32_t item, const Rect& region, double margin,
                     const Rect& fallback) const;

  // The four corners written for the group of `members`: the shape itself
  // for one member with four corners, else the minimum-area rectangle
  // around every member's corners.
  std::array<double, 8> corners_of(const std::vector<std::uint32_t>& members);

 private:
  std::vector<Polygon> shapes_;
  std::vector<double> areas_;
  std::vector<Polygon> parts_;
};

}  // namespace morvell::merge
