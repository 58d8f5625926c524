// Fuzzes the reader of GeoJSON labels and the tile clip of what it reads.
// The first 9 bytes choose: byte 0 the raster's transform (north up or
// sheared) and the keep rule; then four 16-bit values, the raster's width
// and height and the tile's x1 and y1 (the tile 512 px a side). The rest
// is the label file. Bad input may only raise the project's errors; what
// is read must hold:
//  - finite boxes, each the bounds of its object's polygons, every polygon
//    of 3 points or more, and each object meeting the raster;
//  - the class names the class list of a dataset takes
//    (geojson_class_names()) are those of the objects, in order;
//  - kept objects inside the tile, their parts inside it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "annotation/geojson.h"
#include "host/errors.h"
#include "polygon_inside.h"

namespace {

using morvell::Polygon;
using morvell::fuzz::inside;

const morvell::MapFrame kFrames[2] = {
    {{500000, 0.5, 0, 4000000, 0, -0.5}, "EPSG:32633"},
    {{1000, 2, 0.75, 5000, 0.5, -3}, "EPSG:32633"},
};

const morvell::KeepRule kRules[4] = {
    {0, false}, {0.5, false}, {0.5, true}, {1, false}};

void check_read(const morvell::BoxSet& boxes, double w, double h) {
  for (std::size_t k = 0; k < boxes.size(); ++k) {
    const morvell::BoxSet::Object& o = boxes.object(k);
    const morvell::Box& b = o.box;
    if (!std::isfinite(b.xmin) || !std::isfinite(b.ymin) ||
        !std::isfinite(b.xmax) || !std::isfinite(b.ymax) ||
        o.polygons.empty() || !(b.xmax > 0 && b.ymax > 0 && b.xmin < w &&
                                b.ymin < h)) {
      std::abort();
    }
    morvell::Box bounds{HUGE_VAL, HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (const Polygon& p : o.polygons) {
      if (p.size() < 6 || p.size() % 2 != 0) std::abort();
      for (std::size_t i = 0; i + 1 < p.size(); i += 2) {
        bounds.xmin = std::min(bounds.xmin, p[i]);
        bounds.xmax = std::max(bounds.xmax, p[i]);
        bounds.ymin = std::min(bounds.ymin, p[i + 1]);
        bounds.ymax = std::max(bounds.ymax, p[i + 1]);
      }
    }
    if (bounds.xmin != b.xmin || bounds.ymin != b.ymin ||
        bounds.xmax != b.xmax || bounds.ymax != b.ymax) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 9) return 0;
  const morvell::MapFrame& frame = kFrames[data[0] & 1];
  const morvell::KeepRule rule = kRules[(data[0] >> 1) & 3];
  std::uint16_t v[4];
  std::memcpy(v, data + 1, sizeof v);
  const std::int64_t width = 1 + std::int64_t{v[0]};
  const std::int64_t height = 1 + std::int64_t{v[1]};
  const std::int64_t x1 = v[2] % width, y1 = v[3] % height;
  const morvell::TilePosition tile{x1, y1, x1 + 512, y1 + 512};
  const std::string_view text(reinterpret_cast<const char*>(data) + 9,
                              size - 9);

  morvell::BoxSet boxes("none", {});
  try {
    boxes = morvell::read_geojson_labels(text, "l.geojson", "class", frame,
                                         width, height);
  } catch (const morvell::Error&) {
    return 0;
  }
  check_read(boxes, static_cast<double>(width), static_cast<double>(height));
  std::vector<std::string> read;
  for (std::size_t k = 0; k < boxes.size(); ++k) {
    read.push_back(boxes.object(k).class_name);
  }
  try {
    if (morvell::geojson_class_names(text, "l.geojson", "class") != read) {
      std::abort();
    }
  } catch (const morvell::Error&) {
    std::abort();  // what was read whole has its classes
  }

  std::vector<morvell::ClipResult> results;
  try {
    results = boxes.clip(tile, rule);
  } catch (const morvell::Error&) {
    std::abort();  // finite boxes: no NaN edge
  }
  for (const morvell::ClipResult& r : results) {
    if (r.outcome != morvell::Outcome::kKept) continue;
    if (!(0 <= r.xmin && r.xmin < r.xmax && r.xmax <= 512 && 0 <= r.ymin &&
          r.ymin < r.ymax && r.ymax <= 512)) {
      std::abort();
    }
    for (const Polygon& p : r.polygons) {
      if (!inside(p, 512, 512)) std::abort();
    }
  }
  return 0;
}
