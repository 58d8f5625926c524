// Fuzzes the YOLO reader's whole-pixel rule. The first 8 bytes give a
// picture's width and height (up to 666,666 px, the sides the rule holds
// for) and the next 16 a box of whole pixels, also written as a triangle of
// its corners; the rest is a label file read for that picture. A whole-pixel
// box or polygon written as a label line (6 decimals) must read back as itself,
// and any label file read must give finite boxes in order, within the
// picture but for the labels' tolerance.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "annotation/yolo.h"
#include "host/errors.h"

namespace {

constexpr std::int64_t kLargestSide = 666666;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 24) return 0;
  std::uint32_t v[6];
  std::memcpy(v, data, sizeof v);
  const std::int64_t width = 1 + v[0] % kLargestSide;
  const std::int64_t height = 1 + v[1] % kLargestSide;
  const morvell::ClassList classes({"a", "b"}, "fuzz");

  // A box of whole pixels inside the picture, of at least one pixel.
  morvell::ClipResult box;
  box.xmin = v[2] % width;
  box.ymin = v[3] % height;
  box.xmax = box.xmin + 1 + v[4] % (width - box.xmin);
  box.ymax = box.ymin + 1 + v[5] % (height - box.ymin);
  const double w = static_cast<double>(width);
  const double h = static_cast<double>(height);
  const morvell::Polygon polygon{
      static_cast<double>(box.xmin), static_cast<double>(box.ymin),
      static_cast<double>(box.xmax), static_cast<double>(box.ymin),
      static_cast<double>(box.xmax), static_cast<double>(box.ymax)};
  try {
    const morvell::BoxSet back = morvell::read_yolo_labels(
        morvell::yolo_label_line(1, box, width, height) +
            morvell::yolo_polygon_line(0, polygon, width, height),
        "l.txt", width, height, classes);
    const morvell::Box& b = back.object(0).box;
    if (back.size() != 2 || b.xmin != static_cast<double>(box.xmin) ||
        b.ymin != static_cast<double>(box.ymin) ||
        b.xmax != static_cast<double>(box.xmax) ||
        b.ymax != static_cast<double>(box.ymax) ||
        back.object(1).polygons.size() != 1 ||
        back.object(1).polygons[0] != polygon) {
      std::abort();
    }
  } catch (const morvell::Error&) {
    std::abort();
  }

  const std::string_view text(reinterpret_cast<const char*>(data) + 24,
                              size - 24);
  try {
    const morvell::BoxSet boxes =
        morvell::read_yolo_labels(text, "l.txt", width, height, classes);
    // Coordinates lie in [-1e-6, 1 + 1e-6]: a box edge in pixels may lie
    // out by half a size more.
    const double tx = 2e-6 * w, ty = 2e-6 * h;
    for (std::size_t k = 0; k < boxes.size(); ++k) {
      const morvell::Box& b = boxes.object(k).box;
      if (!std::isfinite(b.xmin) || !std::isfinite(b.ymin) ||
          !std::isfinite(b.xmax) || !std::isfinite(b.ymax) ||
          b.xmin < -w / 2 - tx || b.xmax > 1.5 * w + tx ||
          b.ymin < -h / 2 - ty || b.ymax > 1.5 * h + ty) {
        std::abort();
      }
      for (const morvell::Polygon& p : boxes.object(k).polygons) {
        for (std::size_t j = 0; j < p.size(); j += 2) {
          if (!(p[j] >= -tx && p[j] <= w + tx && p[j + 1] >= -ty &&
                p[j + 1] <= h + ty && b.xmin <= p[j] && p[j] <= b.xmax &&
                b.ymin <= p[j + 1] && p[j + 1] <= b.ymax)) {
            std::abort();
          }
        }
      }
    }
  } catch (const morvell::ValueError&) {
  }
  return 0;
}
