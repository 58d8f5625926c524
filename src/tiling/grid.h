// The square grid that cuts one picture into splits x splits tiles.
//
// The grid is pure integer arithmetic on (width, height, splits): tile
// sizes by floor division, positions on demand, no clamping; the remainder
// columns and rows at the right and bottom edges lie in no tile. A Grid is a
// small value, so no caller holds splits^2 entries unless it asks for them.
//
// Tile views onto an OpenCV picture share its pixels; the picture must
// outlive them only as cv::Mat's own reference count requires.
#pragma once

#include <cstdint>
#include <opencv2/core/mat.hpp>

#include "host/position.h"

namespace morvell {

class Grid {
 public:
  // The grid of a width x height picture. splits == 0 throws
  // ZeroDivisionError "integer division or modulo by zero"; a negative
  // count gives a grid without tiles.
  Grid(std::int64_t width, std::int64_t height, std::int64_t splits);

  std::int64_t splits() const { return splits_; }
  std::int64_t box_w() const { return box_w_; }
  std::int64_t box_h() const { return box_h_; }

  // Tiles per side; 0 for a negative count.
  std::int64_t side() const { return splits_ > 0 ? splits_ : 0; }

  // True when the grid has tiles and they hold pixels.
  bool tiles_have_pixels() const { return box_w_ > 0 && box_h_ > 0; }

  // The position of the tile in grid row `row`, column `col` (from 0).
  TilePosition position(std::int64_t row, std::int64_t col) const {
    return {col * box_w_, row * box_h_, (col + 1) * box_w_, (row + 1) * box_h_};
  }

  // The tile index of (row, col): row * splits + col, counted row by row.
  std::int64_t index(std::int64_t row, std::int64_t col) const {
    return row * splits_ + col;
  }

  // The grid of `splits` tiles per side of box_w x box_h pixels each, for a
  // caller that did the divisions itself.
  static Grid with_boxes(std::int64_t splits, std::int64_t box_w,
                         std::int64_t box_h);

  // The number of tiles, splits^2, for a caller that will materialise them
  // all. Throws MemoryError when that many entries cannot be held here, so
  // a huge count fails at once instead of exhausting memory.
  std::int64_t checked_tile_count(std::int64_t bytes_per_tile) const;

 private:
  Grid() = default;

  std::int64_t splits_ = 0;
  std::int64_t box_w_ = 0;
  std::int64_t box_h_ = 0;
};

// Floor division as the host does it (toward negative infinity).
// Throws ZeroDivisionError for a zero divisor.
std::int64_t floor_div(std::int64_t a, std::int64_t b);

// The tile as a view: the region of `picture` at `pos`, all channels,
// sharing the picture's pixels. `pos` must lie within the picture.
cv::Mat tile_view(const cv::Mat& picture, const TilePosition& pos);

}  // namespace morvell
