// Tile geometry of every mode: where the tiles of one picture lie.
//
// A Tiling is the one way the pass gets tile rectangles. Grid mode cuts
// the picture into splits x splits cells of width // splits (the Grid);
// with an overlap each cell grows right and down. Size mode lays tiles of a
// chosen size at a stride of (size - overlap). An edge policy says what
// happens where the strides run past the picture:
//   shift    the last column (row) moves inward so it ends at the edge;
//   pad      tiles keep their full size and run past the picture;
//   partial  tiles are cut at the picture's edge;
//   drop     only tiles wholly inside the picture are kept.
// Columns and rows are computed once per picture (one span per column or
// row), so a picture with many tiles holds no per-tile table. Tiles are
// indexed row by row over the kept columns and rows. Pure integer
// arithmetic, no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tiling/grid.h"

namespace morvell {

enum class EdgePolicy { kShift, kPad, kPartial, kDrop };

// "shift", "pad", "partial", "drop".
const char* edge_policy_name(EdgePolicy policy);

// The overlap between neighbouring tiles: a fraction of the tile side
// (0 <= ratio < 1) or a number of pixels.
struct Overlap {
  bool in_pixels = false;
  double ratio = 0;
  std::int64_t pixels = 0;

  // The overlap in pixels on an axis whose tile side is `side`:
  // floor(ratio * side), or the pixels given.
  std::int64_t on(std::int64_t side) const;
  bool is_zero() const { return in_pixels ? pixels == 0 : ratio == 0; }
};

// What the recipe says about geometry.
struct Geometry {
  bool size_mode = false;  // false: grid mode, the count comes with the run
  std::int64_t tile_w = 0, tile_h = 0;  // size mode
  Overlap overlap;
  EdgePolicy edge = EdgePolicy::kPartial;
};

// One column (or row) of tiles: [start, end) on its axis. `end` may pass
// the picture for the pad policy.
struct Span {
  std::int64_t start = 0;
  std::int64_t end = 0;

  friend bool operator==(const Span& a, const Span& b) {
    return a.start == b.start && a.end == b.end;
  }
};

// The spans of size mode on an axis of `picture` pixels (> 0) for tiles of
// `tile` pixels (> 0) with `overlap` pixels (0 <= overlap < tile).
std::vector<Span> size_spans(std::int64_t picture, std::int64_t tile,
                             std::int64_t overlap, EdgePolicy edge);

// The spans of grid mode: `splits` cells of `cell` pixels (both > 0) at
// k * cell, each grown by `overlap` pixels, with the edge policy applied to
// the part past `picture`.
std::vector<Span> grid_spans(std::int64_t picture, std::int64_t splits,
                             std::int64_t cell, std::int64_t overlap,
                             EdgePolicy edge);

class Tiling {
 public:
  // The tiles of a width x height picture under `geometry`; `splits` is
  // grid mode's count (unused in size mode). Grid mode without overlap is
  // exactly Grid: splits == 0 throws ZeroDivisionError, a negative count
  // gives no tile, and a count beyond the picture's size gives tiles
  // without pixels.
  Tiling(std::int64_t width, std::int64_t height, std::int64_t splits,
         const Geometry& geometry);

  std::int64_t width() const { return width_; }
  std::int64_t height() const { return height_; }

  // True when the tiling has at least one tile.
  bool has_tiles() const;

  // True when it has at most n tiles (n >= 0); safe for any grid count.
  bool count_at_most(std::int64_t n) const;

  // Calls f(index, position) for the tiles a pass must visit, in index
  // order. On the plain grid, tiles without pixels keep no box and at the
  // same position fail alike, so only the first tile of each distinct
  // position is visited; every other tiling holds pixels in every tile.
  template <typename F>
  void for_each_visited(F&& f) const;

  // The last tile in index order; has_tiles() must hold.
  std::int64_t last_index() const;
  TilePosition last_position() const;

  // True when the tile lies wholly inside the picture.
  bool inside(const TilePosition& pos) const {
    return pos.x1 >= 0 && pos.y1 >= 0 && pos.x2 <= width_ && pos.y2 <= height_;
  }

  // The plain grid (grid mode, no overlap), else nullptr.
  const Grid* grid() const { return spans_ ? nullptr : &grid_; }

 private:
  std::int64_t width_, height_;
  Grid grid_;
  bool spans_ = false;  // columns and rows below are in use
  std::vector<Span> cols_, rows_;
};

template <typename F>
void Tiling::for_each_visited(F&& f) const {
  if (spans_) {
    const std::int64_t n = static_cast<std::int64_t>(cols_.size());
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      for (std::size_t c = 0; c < cols_.size(); ++c) {
        f(static_cast<std::int64_t>(r) * n + static_cast<std::int64_t>(c),
          TilePosition{cols_[c].start, rows_[r].start, cols_[c].end,
                       rows_[r].end});
      }
    }
    return;
  }
  const Grid& g = grid_;
  const std::int64_t n = g.side();
  if (n == 0) return;
  const auto visit = [&](std::int64_t r, std::int64_t c) {
    f(g.index(r, c), g.position(r, c));
  };
  if (g.tiles_have_pixels()) {
    for (std::int64_t r = 0; r < n; ++r) {
      for (std::int64_t c = 0; c < n; ++c) visit(r, c);
    }
  } else if (g.box_w() == 0 && g.box_h() == 0) {
    visit(0, 0);
  } else if (g.box_w() == 0) {
    for (std::int64_t r = 0; r < n; ++r) visit(r, 0);  // n <= height
  } else {
    for (std::int64_t c = 0; c < n; ++c) visit(0, c);  // n <= width
  }
}

// The tile's pixels: a view of `picture` where the tile lies inside it,
// else a new picture of the tile's size filled with `pad_value` and the
// part inside the picture copied in.
cv::Mat tile_pixels(const cv::Mat& picture, const TilePosition& pos,
                    int pad_value);

}  // namespace morvell
