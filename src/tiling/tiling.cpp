/*
 * Turns a geometry into tile columns and rows, and positions into pixels. The constructor settles
 * on one of two forms, a span list for each axis or the plain Grid, and spans_ records which; the
 * count and last-tile queries branch on it. Edge policies are applied on one axis at a time while
 * the spans are built, so a tile is simply the crossing of a column and a row. tile_pixels() needs
 * only the finished position.
 */
#include "tiling/tiling.h"

#include <algorithm>
#include <cmath>

namespace morvell {

const char* edge_policy_name(EdgePolicy policy) {
  switch (policy) {
    case EdgePolicy::kShift:
      return "shift";
    case EdgePolicy::kPad:
      return "pad";
    case EdgePolicy::kPartial:
      return "partial";
    case EdgePolicy::kDrop:
      return "drop";
  }
  return "?";
}

std::int64_t Overlap::on(std::int64_t side) const {
  if (in_pixels) return pixels;
  return static_cast<std::int64_t>(
      std::floor(ratio * static_cast<double>(side)));
}

std::vector<Span> size_spans(std::int64_t picture, std::int64_t tile,
                             std::int64_t overlap, EdgePolicy edge) {
  std::vector<Span> spans;
  // A tile at least as long as the axis leaves nothing to stride over, so there is one span or,
  // when drop meets a tile longer than the picture, none.
  if (picture <= tile) {
    switch (edge) {
      case EdgePolicy::kShift:
      case EdgePolicy::kPartial:
        spans.push_back({0, picture});
        break;
      case EdgePolicy::kPad:
        spans.push_back({0, tile});
        break;
      case EdgePolicy::kDrop:
        if (picture == tile) spans.push_back({0, tile});
        break;
    }
    return spans;
  }
  // The overlap must be smaller than the tile, or the stride would not be positive and the
  // divisions below would fail.
  const std::int64_t stride = tile - overlap;
  const std::int64_t rest = picture - tile;
  // Drop rounds the number of strides down, the other policies round it up to reach the edge. For
  // picture 1000, tile 300 and overlap 50, the stride is 250 and the rest 700: drop gets 1 + 2 = 3
  // spans, the others 1 + 3 = 4.
  const std::int64_t n = edge == EdgePolicy::kDrop
                             ? 1 + rest / stride
                             : 1 + (rest + stride - 1) / stride;
  spans.reserve(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) {
    const std::int64_t start = k * stride;
    spans.push_back({start, start + tile});
  }
  // Only the last span can pass the edge, since the one before it starts short of picture - tile.
  // In the example above it is [750, 1050): shift makes it [700, 1000), partial [750, 1000), and
  // pad leaves it alone.
  Span& last = spans.back();
  if (last.end > picture) {
    if (edge == EdgePolicy::kShift) {
      last = {picture - tile, picture};
    } else if (edge == EdgePolicy::kPartial) {
      last.end = picture;
    }
  }
  return spans;
}

std::vector<Span> grid_spans(std::int64_t picture, std::int64_t splits,
                             std::int64_t cell, std::int64_t overlap,
                             EdgePolicy edge) {
  std::vector<Span> spans;
  spans.reserve(static_cast<std::size_t>(splits));
  const std::int64_t side = cell + overlap;
  for (std::int64_t k = 0; k < splits; ++k) {
    Span s{k * cell, k * cell + side};
    // A large overlap can carry several cells past the edge, so each is tested. With picture 100,
    // four cells of 25 and overlap 30, the last two end at 105 and 130.
    if (s.end > picture) {
      switch (edge) {
        // Shift keeps the grown size where it fits; a side longer than the picture falls back to
        // the whole axis, so the start never goes negative.
        case EdgePolicy::kShift:
          s = side <= picture ? Span{picture - side, picture}
                              : Span{0, picture};
          break;
        case EdgePolicy::kPad:
          break;
        case EdgePolicy::kPartial:
          s.end = picture;
          break;
        case EdgePolicy::kDrop:
          // This continues the loop over cells, skipping the push below; if no grown cell fits,
          // the list stays empty and has_tiles() is false.
          continue;
      }
    }
    spans.push_back(s);
  }
  return spans;
}

Tiling::Tiling(std::int64_t width, std::int64_t height, std::int64_t splits,
               const Geometry& geometry)
    : width_(width),
      height_(height),
      grid_(geometry.size_mode ? Grid::with_boxes(0, 0, 0)
                               : Grid(width, height, splits)) {
  // The count is not used here: grid_ was built from zeros without dividing, so splits == 0 does
  // not throw in size mode.
  if (geometry.size_mode) {
    spans_ = true;
    cols_ = size_spans(width, geometry.tile_w,
                       geometry.overlap.on(geometry.tile_w), geometry.edge);
    rows_ = size_spans(height, geometry.tile_h,
                       geometry.overlap.on(geometry.tile_h), geometry.edge);
    return;
  }
  // Overlap applies to a grid whose cells hold pixels; any other grid is
  // the plain one, with its own failures.
  if (geometry.overlap.is_zero() || !grid_.tiles_have_pixels()) return;
  spans_ = true;
  // A ratio is taken of the cell, not of the grown tile: a 320-pixel cell at ratio 0.25 grows by
  // 80 to 400.
  cols_ = grid_spans(width, splits, grid_.box_w(),
                     geometry.overlap.on(grid_.box_w()), geometry.edge);
  rows_ = grid_spans(height, splits, grid_.box_h(),
                     geometry.overlap.on(grid_.box_h()), geometry.edge);
}

bool Tiling::has_tiles() const {
  return spans_ ? !cols_.empty() && !rows_.empty() : grid_.side() > 0;
}

bool Tiling::count_at_most(std::int64_t n) const {
  // Spans are at most one per pixel of the picture, so their product fits.
  if (spans_) {
    return static_cast<std::int64_t>(cols_.size() * rows_.size()) <= n;
  }
  const std::int64_t side = grid_.side();
  // Dividing n avoids squaring a side that may be huge. For n = 10, side 3 passes as 3 <= 10 / 3,
  // and side 4 fails as 4 > 10 / 4 = 2.
  return side == 0 || side <= n / side;
}

std::int64_t Tiling::last_index() const {
  if (spans_) {
    return static_cast<std::int64_t>(cols_.size() * rows_.size()) - 1;
  }
  return grid_.index(grid_.side() - 1, grid_.side() - 1);
}

TilePosition Tiling::last_position() const {
  if (spans_) {
    return {cols_.back().start, rows_.back().start, cols_.back().end,
            rows_.back().end};
  }
  return grid_.position(grid_.side() - 1, grid_.side() - 1);
}

cv::Mat tile_pixels(const cv::Mat& picture, const TilePosition& pos,
                    int pad_value) {
  // Only the right and bottom are clipped; the start is taken as not negative.
  const TilePosition inside{pos.x1, pos.y1,
                            std::min<std::int64_t>(pos.x2, picture.cols),
                            std::min<std::int64_t>(pos.y2, picture.rows)};
  // This result shares the picture's pixels, while the padded tile below owns its own, so writes
  // to that one do not reach the picture.
  if (inside == pos) return tile_view(picture, pos);
  cv::Mat tile(static_cast<int>(pos.y2 - pos.y1),
               static_cast<int>(pos.x2 - pos.x1), picture.type(),
               cv::Scalar::all(pad_value));
  // A tile starting at or beyond the edge has no part inside and stays all padding.
  if (inside.x2 > inside.x1 && inside.y2 > inside.y1) {
    tile_view(picture, inside)
        .copyTo(tile(cv::Rect(0, 0, static_cast<int>(inside.x2 - inside.x1),
                              static_cast<int>(inside.y2 - inside.y1))));
  }
  return tile;
}

}  // namespace morvell
