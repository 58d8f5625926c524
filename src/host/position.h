// A tile's place in its source picture: the one geometric value that the
// tiling hands to the annotation and codec subsystems, so that neither
// needs the tiling to take it.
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

}  // namespace morvell
