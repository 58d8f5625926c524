// The rectangles every part shares: a tile's place in its source picture,
// the one geometric value that the tiling hands to the annotation and codec
// subsystems, so that neither needs the tiling to take it; and a rectangle
// of any doubles, for boxes whose edges are not whole pixels (detections,
// boxes as drawn).
#pragma once

#include <cstdint>

namespace morvell {

// A tile's place in its source picture, in pixels. x2 and y2 are exclusive
// ends: the tile is x2 - x1 columns wide and y2 - y1 rows high.
struct TilePosition {
  std::int64_t x1 = 0;
  std::int64_t y1 = 0;
  std::int64_t x2 = 0;
  std::int64_t y2 = 0;

  friend bool operator==(const TilePosition& a, const TilePosition& b) {
    return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
  }
};

// A rectangle with exclusive ends; any doubles.
struct Rect {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  double width() const { return x2 - x1; }
  double height() const { return y2 - y1; }
  friend bool operator==(const Rect& a, const Rect& b) {
    return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
  }
};

}  // namespace morvell
