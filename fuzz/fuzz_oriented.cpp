// Fuzzes the readers of oriented labels, DOTA and YOLO-OBB, and the tile
// labels written from them. The first 13 bytes choose: byte 0 the format
// read, a given class list for DOTA, the keep rule and the format written;
// then six 16-bit values, the picture's width and height and the tile's
// x1, y1, width and height. The rest is the label file. Bad input may only
// raise the project's errors; what is read must hold:
//  - finite boxes, and each object's part inside the picture;
//  - DOTA: the class names the class list of a dataset takes
//    (dota_class_names()) are those of the objects;
//  - kept objects inside the tile, each written with four finite corners;
//  - a tile label written reads back, at the tile's size, with one object
//    per kept one and (DOTA to DOTA) its difficult mark.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "annotation/oriented.h"
#include "annotation/sample.h"
#include "host/errors.h"
#include "polygon_inside.h"

namespace {

using morvell::Polygon;
using morvell::fuzz::inside;

bool finite(const Polygon& p) {
  for (const double v : p) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

void check_read(const morvell::BoxSet& boxes, double w, double h) {
  for (std::size_t k = 0; k < boxes.size(); ++k) {
    const morvell::BoxSet::Object& o = boxes.object(k);
    const morvell::Box& b = o.box;
    if (!std::isfinite(b.xmin) || !std::isfinite(b.ymin) ||
        !std::isfinite(b.xmax) || !std::isfinite(b.ymax) || b.xmax < b.xmin ||
        b.ymax < b.ymin || o.polygons.size() != 1 || !finite(o.polygons[0]) ||
        !inside(o.polygons[0], w, h)) {
      std::abort();
    }
  }
}

const morvell::KeepRule kRules[4] = {
    {0, false}, {0.5, false}, {0.5, true}, {1, false}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 13) return 0;
  const bool from_dota = (data[0] & 1) == 0;
  const bool given = (data[0] & 2) != 0;
  const morvell::KeepRule rule = kRules[(data[0] >> 2) & 3];
  const bool to_dota = (data[0] & 16) == 0;
  std::uint16_t v[6];
  std::memcpy(v, data + 1, sizeof v);
  const std::int64_t width = 1 + std::int64_t{v[0]};
  const std::int64_t height = 1 + std::int64_t{v[1]};
  const std::int64_t x1 = v[2] % width, y1 = v[3] % height;
  const morvell::TilePosition tile{x1, y1, x1 + 1 + v[4] % 4096,
                                   y1 + 1 + v[5] % 4096};
  const std::int64_t tw = tile.x2 - tile.x1, th = tile.y2 - tile.y1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 13,
                              size - 13);
  const morvell::ClassList known({"plane", "ship", "small-vehicle"}, "fuzz");

  morvell::BoxSet boxes("none", {});
  std::string header;
  morvell::ClassList classes = known;
  try {
    if (from_dota) {
      morvell::DotaLabels labels = morvell::read_dota_labels(
          text, "l.txt", width, height, given ? &known : nullptr);
      boxes = std::move(labels.boxes);
      header = std::move(labels.header);
      std::set<std::string> read, listed;
      for (std::size_t k = 0; k < boxes.size(); ++k) {
        read.insert(boxes.object(k).class_name);
      }
      for (std::string& name : morvell::dota_class_names(text)) {
        listed.insert(std::move(name));
      }
      if (read != listed) std::abort();
      if (!given) {
        classes = morvell::ClassList(
            std::vector<std::string>(listed.begin(), listed.end()), "fuzz");
      }
    } else {
      boxes =
          morvell::read_yolo_obb_labels(text, "l.txt", width, height, known);
    }
  } catch (const morvell::Error&) {
    return 0;
  }
  check_read(boxes, static_cast<double>(width), static_cast<double>(height));

  std::vector<morvell::ClipResult> results;
  try {
    results = boxes.clip(tile, rule);
  } catch (const morvell::Error&) {
    std::abort();  // finite boxes: no NaN edge
  }
  std::size_t kept = 0;
  std::vector<int> marks;
  for (std::size_t k = 0; k < results.size(); ++k) {
    const morvell::ClipResult& r = results[k];
    if (r.outcome != morvell::Outcome::kKept) continue;
    ++kept;
    marks.push_back(r.difficult ? 2 : boxes.object(k).marked_difficult);
    if (!(0 <= r.xmin && r.xmin < r.xmax && r.xmax <= tw && 0 <= r.ymin &&
          r.ymin < r.ymax && r.ymax <= th)) {
      std::abort();
    }
    for (const Polygon& p : r.polygons) {
      if (!finite(p) ||
          !inside(p, static_cast<double>(tw), static_cast<double>(th))) {
        std::abort();
      }
    }
    const Polygon corners = morvell::kept_corners(r);
    if (corners.size() != 8 || !finite(corners)) std::abort();
  }

  const morvell::Sample sample(std::move(boxes), header);
  std::string written;
  try {
    written = sample.tile_annotation(
        to_dota ? morvell::Format::kDota : morvell::Format::kYoloObb, results,
        morvell::TileFacts{tw, th, "t.png"}, classes);
  } catch (const morvell::ValueError&) {
    return 0;  // a class that the format written cannot hold
  }
  try {
    if (to_dota) {
      const morvell::DotaLabels back =
          morvell::read_dota_labels(written, "t.txt", tw, th, nullptr);
      if (back.header != header || back.boxes.size() != kept) std::abort();
      for (std::size_t k = 0; k < kept; ++k) {
        if (back.boxes.object(k).marked_difficult != marks[k]) std::abort();
      }
    } else if (morvell::read_yolo_obb_labels(written, "t.txt", tw, th, classes)
                   .size() != kept) {
      std::abort();
    }
  } catch (const morvell::Error&) {
    std::abort();
  }
  return 0;
}
