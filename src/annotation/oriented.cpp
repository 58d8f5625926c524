/*
 * Reads and writes labels of four-cornered objects in two text formats: DOTA lines with corners in
 * picture pixels, and YOLO lines with corners as fractions of the picture's sides. Both readers
 * check the number of fields, take the corners through read_corners and hand them to quad_object,
 * which makes the polygon and its bounds. On the way out, kept_corners brings a clip result back
 * to four corners for dota_tile_label, while yolo_obb_line writes a line from corners its caller
 * gives.
 */
#include "annotation/oriented.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "annotation/quadrilateral.h"
#include "annotation/yolo.h"
#include "annotation/yolo_lines.h"
#include "host/errors.h"
#include "host/numbers.h"

namespace morvell {

namespace {

std::string quoted(std::string_view v) { return python_repr(std::string(v)); }

// The whole line the fields stand on, less the blanks around it.
std::string_view line_of(const std::vector<std::string_view>& f) {
  // The fields have to be views into one text, at least one of them: the result runs from the
  // start of the first to the end of the last, blanks between them kept.
  return std::string_view(
      f.front().data(),
      static_cast<std::size_t>(f.back().data() + f.back().size() -
                               f.front().data()));
}

bool is_header(std::string_view field) {
  return field.substr(0, 12) == "imagesource:" || field.substr(0, 4) == "gsd:";
}

}  // namespace

// The caller has to make sure that first + 8 fields exist. Messages count coordinates from 1
// whatever `first` is: for a YOLO line, with first = 1, field 1 is coordinate 1.
Polygon read_corners(const std::vector<std::string_view>& f, std::size_t first,
                     const std::string& where) {
  Polygon quad(8);
  for (std::size_t k = 0; k < 8; ++k) {
    const std::optional<double> v = plain_number<double>(f[first + k]);
    if (!v) {
      throw ValueError(where + ": coordinate " + std::to_string(k + 1) + " " +
                       quoted(f[first + k]) + " is not a finite number");
    }
    quad[k] = *v;
  }
  return quad;
}

namespace {

// The object of a quadrilateral in picture pixels: its convex hull where
// its edges cross, its part inside the picture where a corner lies out.
BoxSet::Object quad_object(Polygon quad, std::int64_t width,
                           std::int64_t height) {
  // Untangling goes first, so that clipping and bounds work on the outline that is kept. The loop
  // below reads eight numbers, so the untangled shape needs four corners too.
  if (crosses_itself(quad)) quad = untangled(quad);
  const double w = static_cast<double>(width);
  const double h = static_cast<double>(height);
  bool outside = false;
  for (std::size_t k = 0; k < 8; k += 2) {
    // A corner on the border, such as x equal to the width, is not outside; a quadrilateral with
    // no corner outside is not clipped.
    outside |= quad[k] < 0 || quad[k] > w || quad[k + 1] < 0 || quad[k + 1] > h;
  }
  Polygon part = outside ? clip_polygon(quad, 0, 0, w, h) : quad;
  // Nothing inside the picture: the object meets no tile, by its bounds.
  const Polygon& bounded = part.size() >= 2 ? part : quad;
  BoxSet::Object o;
  o.box = Box{bounded[0], bounded[1], bounded[0], bounded[1]};
  for (std::size_t k = 0; k + 1 < bounded.size(); k += 2) {
    o.box.xmin = std::min(o.box.xmin, bounded[k]);
    o.box.xmax = std::max(o.box.xmax, bounded[k]);
    o.box.ymin = std::min(o.box.ymin, bounded[k + 1]);
    o.box.ymax = std::max(o.box.ymax, bounded[k + 1]);
  }
  // `bounded` may refer to `part`, so the move has to wait until the bounds are done.
  o.polygons.push_back(std::move(part));
  return o;
}

// A normalised coordinate in pixels of a side of `size`; a value within
// the labels' precision (a corner is written itself, to 6 decimals of the
// side) of a whole pixel is that pixel.
double to_pixels(double normalised, double size) {
  // Half of the sixth decimal, as a fraction of the side: on 4000 pixels it comes to 0.002 pixels.
  return normalised_to_pixels(normalised, size, 0.5e-6);
}

}  // namespace

DotaLabels read_dota_labels(std::string_view text, const std::string& source,
                            std::int64_t width, std::int64_t height,
                            const ClassList* known) {
  std::string header;
  std::vector<BoxSet::Object> objects;
  for (YoloLines lines(text, kYoloLabelSpace); lines.next();) {
    const std::vector<std::string_view>& f = lines.fields();
    const std::string where =
        source + " line " + std::to_string(lines.number());
    if (is_header(f[0])) {
      // The header is kept apart from the objects and written before them, so a later header line
      // would lose its place.
      if (!objects.empty()) {
        throw ValueError(where + ": header line " + quoted(line_of(f)) +
                         " after the first object");
      }
      header.append(line_of(f)).push_back('\n');
      continue;
    }
    if (f.size() != 10) {
      throw ValueError(where + ": " + std::to_string(f.size()) +
                       " fields, expected 10 (x1 y1 x2 y2 x3 y3 x4 y4 class "
                       "difficult)");
    }
    BoxSet::Object o = quad_object(read_corners(f, 0, where), width, height);
    o.class_name = std::string(f[8]);
    if (known != nullptr && !known->id_of(o.class_name)) {
      throw ValueError(where + ": class " + quoted(f[8]) +
                       " is not among the classes (" + known->origin() + ")");
    }
    const std::optional<int> difficult = plain_number<int>(f[9]);
    if (!difficult || *difficult < 0 || *difficult > 2) {
      throw ValueError(where + ": difficult " + quoted(f[9]) +
                       " is not 0, 1 or 2");
    }
    o.marked_difficult = *difficult;
    o.label = "line " + std::to_string(lines.number());
    objects.push_back(std::move(o));
  }
  return DotaLabels{std::move(header), BoxSet(source, std::move(objects))};
}

std::vector<std::string> dota_class_names(std::string_view text) {
  std::vector<std::string> names;
  // Lines with another number of fields are passed over here without an error; read_dota_labels
  // refuses them. Names keep file order and repeats.
  for (YoloLines lines(text, kYoloLabelSpace); lines.next();) {
    // A header line of ten fields is no object, as the reader has it.
    if (lines.fields().size() == 10 && !is_header(lines.fields()[0])) {
      names.emplace_back(lines.fields()[8]);
    }
  }
  return names;
}

Polygon kept_corners(const ClipResult& kept) {
  if (!kept.polygons.empty()) return four_corners(kept.polygons);
  return box_corners(
      static_cast<double>(kept.xmin), static_cast<double>(kept.ymin),
      static_cast<double>(kept.xmax), static_cast<double>(kept.ymax));
}

std::string dota_tile_label(const std::string& header, const BoxSet& boxes,
                            const std::vector<ClipResult>& results) {
  std::string text = header;
  for (std::size_t k = 0; k < results.size(); ++k) {
    // Result k belongs to object k, so both lists must keep the same order, dropped objects
    // included.
    const ClipResult& r = results[k];
    if (r.outcome != Outcome::kKept) continue;
    const BoxSet::Object& o = boxes.object(k);
    // The class is one field of the line.
    if (o.class_name.empty() ||
        o.class_name.find_first_of(" \t\r\n") != std::string::npos) {
      throw ValueError(boxes.source() + ": " + o.label + ": class " +
                       python_repr(o.class_name) +
                       " cannot be a field of a DOTA label line (it is "
                       "empty or holds white space)");
    }
    for (const double v : kept_corners(r)) text += thousandths_text(v) + " ";
    text += o.class_name + " ";
    // A clip result marked difficult writes 2 over the object's own value; otherwise a 1 read from
    // the file stays 1.
    text += std::to_string(r.difficult ? 2 : o.marked_difficult) + "\n";
  }
  return text;
}

BoxSet read_yolo_obb_labels(std::string_view text, const std::string& source,
                            std::int64_t width, std::int64_t height,
                            const ClassList& classes) {
  std::vector<BoxSet::Object> objects;
  for (YoloLines lines(text, kYoloLabelSpace); lines.next();) {
    const std::vector<std::string_view>& f = lines.fields();
    const std::string where =
        source + " line " + std::to_string(lines.number());
    if (f.size() != 9) {
      throw ValueError(where + ": " + std::to_string(f.size()) +
                       " fields, expected 9 (class x1 y1 x2 y2 x3 y3 x4 y4)");
    }
    const std::int64_t id = yolo_class_id(f[0], classes, where);
    Polygon quad = read_corners(f, 1, where);
    for (std::size_t k = 0; k < 8; ++k) {
      // Even k is an x and takes the width, odd k a y and takes the height: 0.25 of 800 pixels is
      // 200.
      quad[k] =
          to_pixels(quad[k], static_cast<double>(k % 2 == 0 ? width : height));
      // read_corners let finite numbers through, but the product can overflow: 1e308 times 800 is
      // infinite.
      if (!std::isfinite(quad[k])) {
        throw ValueError(where + ": coordinate " + std::to_string(k + 1) + " " +
                         quoted(f[k + 1]) +
                         " is beyond the largest number in pixels");
      }
    }
    BoxSet::Object o = quad_object(std::move(quad), width, height);
    // The id serves as an index into the names, so it has to lie within the list by now.
    o.class_name = classes.names()[static_cast<std::size_t>(id)];
    o.label = "line " + std::to_string(lines.number());
    objects.push_back(std::move(o));
  }
  return BoxSet(source, std::move(objects));
}

std::string yolo_obb_line(std::int64_t class_id, const Polygon& corners,
                          std::int64_t width, std::int64_t height) {
  std::string line = std::to_string(class_id);
  char v[32];
  for (std::size_t k = 0; k < corners.size(); ++k) {
    // The inverse of the reader's scaling: x = 200 on a width of 800 is written as 0.250000. Both
    // sides must be above zero.
    std::snprintf(
        v, sizeof v, " %.6f",
        corners[k] / static_cast<double>(k % 2 == 0 ? width : height));
    line += v;
  }
  return line + "\n";
}

}  // namespace morvell
