/*
 * Splits a picture's sides into equal cells by floor division and hands out views of them. The
 * constructor divides once for each axis, so later positions are plain multiples of the stored
 * cell sizes. The tile count is checked against physical memory before it is multiplied in
 * integers.
 */
#include "tiling/grid.h"

#include <unistd.h>

#include "host/errors.h"

namespace morvell {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  if (b == 0) throw ZeroDivisionError("integer division or modulo by zero");
  // INT64_MIN / -1 is the one quotient that does not fit; the host's
  // answer, 2^63, overflows 64 bits.
  if (b == -1 && a == INT64_MIN) {
    throw OverflowError("integer division result too large");
  }
  std::int64_t q = a / b;
  // Division truncates toward zero, so an inexact quotient of unlike signs is one too high: 640 /
  // -3 gives -213 and becomes -214.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

Grid::Grid(std::int64_t width, std::int64_t height, std::int64_t splits)
    : splits_(splits),
      box_w_(floor_div(width, splits)),
      box_h_(floor_div(height, splits)) {}

Grid Grid::with_boxes(std::int64_t splits, std::int64_t box_w,
                      std::int64_t box_h) {
  Grid g;
  g.splits_ = splits;
  g.box_w_ = box_w;
  g.box_h_ = box_h;
  return g;
}

std::int64_t Grid::checked_tile_count(std::int64_t bytes_per_tile) const {
  const std::int64_t n = side();
  if (n == 0) return 0;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const double memory = (pages > 0 && page_size > 0)
                            ? static_cast<double>(pages) * page_size
                            : 1e12;
  // The estimate is in doubles because the integer product could overflow; for a positive entry
  // size, passing this test means n * n fits below.
  const double need = static_cast<double>(n) * static_cast<double>(n) *
                      static_cast<double>(bytes_per_tile);
  if (need > memory) {
    throw MemoryError("a grid of " + std::to_string(n) + " x " +
                      std::to_string(n) + " tiles does not fit in memory");
  }
  return n * n;
}

cv::Mat tile_view(const cv::Mat& picture, const TilePosition& pos) {
  const cv::Range rows(static_cast<int>(pos.y1), static_cast<int>(pos.y2));
  const cv::Range cols(static_cast<int>(pos.x1), static_cast<int>(pos.x2));
  return picture(rows, cols);
}

}  // namespace morvell
