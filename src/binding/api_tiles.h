// Tiles of a numpy picture, for slice() and predict_sliced(): the picture's
// size from its shape, each tile a view of it (img[y1:y2, x1:x2], sharing
// its buffer) or, where the tile runs past it (edge="pad"), a new array of
// the tile's size filled with the pad value and the part inside copied in.
#pragma once

#include <cstdint>
#include <vector>

#include "binding/pyref.h"
#include "host/position.h"

namespace morvell::binding {

struct Picture {
  PyRef img;  // a numpy array of shape (H, W) or (H, W, C)
  std::int64_t width = 0, height = 0;
};

// Reads `img`; TypeError for anything but a numpy array, ValueError for
// another number of dimensions or an empty picture.
Picture read_picture(const char* function, PyObject* img);

// The tile at `pos` (from tile_positions() for this picture).
PyRef tile_of(const Picture& picture, const TilePosition& pos, int pad_value);

// The rectangles as an (N, 4) int64 array of x1, y1, x2, y2.
PyRef rects_array(const std::vector<TilePosition>& rects);

}  // namespace morvell::binding
