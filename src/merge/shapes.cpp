/*
 * Moves, scales and clips quadrilaterals into one polygon per item, then answers overlaps, bounds
 * within a region and group corners from those polygons. add() has to file an item before the
 * other methods read its slot, as they index without a check. The slots only grow, so one keeps
 * its former shape until add() overwrites it.
 */
#include "merge/shapes.h"

#include <algorithm>

#include "annotation/convex.h"
#include "annotation/quadrilateral.h"

namespace morvell::merge {

namespace {

Rect bounds_of(const Polygon& p) {
  Rect r{p[0], p[1], p[0], p[1]};
  for (std::size_t k = 2; k + 1 < p.size(); k += 2) {
    r.x1 = std::min(r.x1, p[k]);
    r.x2 = std::max(r.x2, p[k]);
    r.y1 = std::min(r.y1, p[k + 1]);
    r.y2 = std::max(r.y2, p[k + 1]);
  }
  return r;
}

}  // namespace

bool Shapes::add(std::uint32_t item, const std::array<double, 8>& corners,
                 double dx, double dy, double fx, double fy, double width,
                 double height, Rect* bounds) {
  if (shapes_.size() <= item) {
    shapes_.resize(item + 1);
    areas_.resize(item + 1);
  }
  Polygon& shape = shapes_[item];
  shape.assign(corners.begin(), corners.end());
  bool outside = false;
  for (std::size_t k = 0; k < 8; k += 2) {
    // The offset is in tile pixels, so it is added before scaling: x 10 in a tile at 240 with fx 2
    // gives 500.
    shape[k] = (shape[k] + dx) * fx;
    shape[k + 1] = (shape[k + 1] + dy) * fy;
    outside |= shape[k] < 0 || shape[k] > width || shape[k + 1] < 0 ||
               shape[k + 1] > height;
  }
  // A shape wholly inside skips the clip and keeps its four corners as computed.
  if (outside) shape = clip_polygon(shape, 0, 0, width, height);
  if (shape.size() < 6) return false;
  const double a = polygon_area(shape);
  // Written as a negation so that a NaN area is refused too.
  if (!(a > 0)) return false;
  areas_[item] = a;
  *bounds = bounds_of(shape);
  return true;
}

double Shapes::overlap(std::uint32_t a, std::uint32_t b) const {
  return convex_overlap_area(shapes_[a], shapes_[b]);
}

Rect Shapes::bounds_within(std::uint32_t item, const Rect& region,
                           double margin, const Rect& fallback) const {
  Rect r = region;
  // A line at x 320 with margin 1 becomes the band 319 to 321, which a polygon can have area in.
  if (!(r.x2 > r.x1)) r.x1 -= margin, r.x2 += margin;
  if (!(r.y2 > r.y1)) r.y1 -= margin, r.y2 += margin;
  const Polygon part = clip_polygon(shapes_[item], r.x1, r.y1, r.x2, r.y2);
  if (part.size() < 6) return fallback;
  return bounds_of(part);
}

std::array<double, 8> Shapes::corners_of(
    const std::vector<std::uint32_t>& members) {
  parts_.resize(members.size());
  for (std::size_t k = 0; k < members.size(); ++k) {
    parts_[k] = shapes_[members[k]];
  }
  const Polygon corners = four_corners(parts_);
  std::array<double, 8> out{};
  std::copy(corners.begin(), corners.end(), out.begin());
  return out;
}

}  // namespace morvell::merge
