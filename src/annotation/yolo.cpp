/*
 * Reads and writes YOLO label text and the data.yaml that names its classes. On reading, each line
 * is checked for its field count, class id and coordinate range before anything is turned into
 * pixels, and the first bad value throws with the source and line. On writing, pixel edges are
 * divided by the tile's size and printed with six decimals, the precision that the snapping in
 * to_pixels() is matched to. data.yaml carries the class names in id order, so a list written here
 * reads back with the same ids.
 */
#include "annotation/yolo.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "annotation/yolo_lines.h"
#include "host/errors.h"
#include "host/numbers.h"
#include "host/paths.h"

namespace morvell {

namespace {

constexpr double kTolerance = 1e-6;

// A normalised coordinate in pixels of a side of `size`. A value within
// the labels' precision of a whole pixel is that pixel, before the keep
// rules truncate or round it: 0.1 * 640 is 64, not 63.99999999999999. A box
// edge is a centre less (or plus) half a size, each written to 6 decimals,
// so it lies within 0.5e-6 + 0.25e-6 of the side of the edge written: a
// 495 px side's edge 488 reads as 487.9997 (0.494949 + 0.981818 / 2). While
// that is under half a pixel (sides up to 666,666 px) the pixel it snaps to
// is the one written, and a whole-pixel box reads back as itself.
constexpr double kPrecision = 0.75e-6;

double to_pixels(double normalised, double size) {
  return normalised_to_pixels(normalised, size, kPrecision);
}

std::string quoted(std::string_view v) { return python_repr(std::string(v)); }

}  // namespace

std::int64_t yolo_class_id(std::string_view field, const ClassList& classes,
                           const std::string& where) {
  const std::optional<std::int64_t> id = plain_number<std::int64_t>(field);
  if (!id) {
    throw ValueError(where + ": class id " + quoted(field) +
                     " is not a whole number");
  }
  // The sign is tested first, so the cast to an unsigned type never sees a negative id.
  if (*id < 0 || static_cast<std::size_t>(*id) >= classes.size()) {
    throw ValueError(where + ": class id " + std::to_string(*id) +
                     " is out of range: " + std::to_string(classes.size()) +
                     " classes (" + classes.origin() + ")");
  }
  return *id;
}

BoxSet read_yolo_labels(std::string_view text, const std::string& source,
                        std::int64_t width, std::int64_t height,
                        const ClassList& classes) {
  std::vector<BoxSet::Object> objects;
  for (YoloLines lines(text, kYoloLabelSpace); lines.next();) {
    const std::size_t number = lines.number();
    const std::vector<std::string_view>& f = lines.fields();
    const std::string where = source + " line " + std::to_string(number);
    // Five fields are a box, so a polygon needs at least three points: 1 + 2 * 3 = 7 fields. An
    // even count would leave an x without its y.
    if (f.size() != 5 && (f.size() < 7 || f.size() % 2 == 0)) {
      throw ValueError(where + ": " + std::to_string(f.size()) +
                       " fields, expected 5 (class cx cy w h) or an odd "
                       "count of at least 7 (class x1 y1 x2 y2 ...)");
    }
    const std::int64_t id = yolo_class_id(f[0], classes, where);
    std::vector<double> v(f.size() - 1);
    for (std::size_t k = 0; k < v.size(); ++k) {
      // Field 0 is the class id, so coordinate k is field k + 1; the messages count from 1 as
      // well.
      const std::string_view t = f[k + 1];
      const std::optional<double> number = plain_number<double>(t);
      if (!number) {
        throw ValueError(where + ": coordinate " + std::to_string(k + 1) + " " +
                         quoted(t) + " is not a number");
      }
      v[k] = *number;
      if (v[k] < -kTolerance || v[k] > 1 + kTolerance) {
        throw ValueError(where + ": coordinate " + std::to_string(k + 1) + " " +
                         quoted(t) + " lies outside [0, 1]");
      }
    }
    BoxSet::Object o;
    const double w = static_cast<double>(width);
    const double h = static_cast<double>(height);
    if (f.size() == 5) {
      // Centre and half size are combined while still normalised and the edge is snapped once. On
      // a side of 200, centre 0.5 and size 0.25 give 0.375 and 0.625, that is 75 and 125.
      o.box = Box{to_pixels(v[0] - v[2] / 2, w), to_pixels(v[1] - v[3] / 2, h),
                  to_pixels(v[0] + v[2] / 2, w), to_pixels(v[1] + v[3] / 2, h)};
    } else {
      Polygon p(v.size());
      for (std::size_t k = 0; k < v.size(); ++k) {
        p[k] = to_pixels(v[k], k % 2 == 0 ? w : h);
      }
      // Starts from the first point rather than from zeros, which would pull the box to the
      // picture's corner.
      o.box = Box{p[0], p[1], p[0], p[1]};
      for (std::size_t k = 0; k < p.size(); k += 2) {
        o.box.xmin = std::min(o.box.xmin, p[k]);
        o.box.xmax = std::max(o.box.xmax, p[k]);
        o.box.ymin = std::min(o.box.ymin, p[k + 1]);
        o.box.ymax = std::max(o.box.ymax, p[k + 1]);
      }
      // The move comes last, since `p` is still read for the box above.
      o.polygons.push_back(std::move(p));
    }
    o.class_name = classes.names()[static_cast<std::size_t>(id)];
    // This is the line's number; the `number` inside the coordinate loop is a different variable
    // that ended with it.
    o.label = "line " + std::to_string(number);
    objects.push_back(std::move(o));
  }
  return BoxSet(source, std::move(objects));
}

std::optional<YoloClassId> highest_yolo_class_id(std::string_view text) {
  std::optional<YoloClassId> highest;
  for (YoloLines lines(text, kYoloLabelSpace); lines.next();) {
    const std::optional<std::int64_t> id =
        plain_number<std::int64_t>(lines.fields()[0]);
    if (id && *id >= 0 && (!highest || *id > highest->id)) {
      highest = YoloClassId{*id, lines.number()};
    }
  }
  return highest;
}

// The edges are added as integers and halved as doubles, which keeps half pixels: 10 and 41 have
// their centre at 25.5. The width and height must not be 0. The outcome and polygons of `kept` are
// not looked at.
std::string yolo_label_line(std::int64_t class_id, const ClipResult& kept,
                            std::int64_t width, std::int64_t height) {
  const double w = static_cast<double>(width);
  const double h = static_cast<double>(height);
  char line[160];
  std::snprintf(line, sizeof line, "%lld %.6f %.6f %.6f %.6f\n",
                static_cast<long long>(class_id),
                static_cast<double>(kept.xmin + kept.xmax) / 2 / w,
                static_cast<double>(kept.ymin + kept.ymax) / 2 / h,
                static_cast<double>(kept.xmax - kept.xmin) / w,
                static_cast<double>(kept.ymax - kept.ymin) / h);
  return line;
}

std::string yolo_polygon_line(std::int64_t class_id, const Polygon& polygon,
                              std::int64_t width, std::int64_t height) {
  std::string line = std::to_string(class_id);
  char v[32];
  // Even positions are x and divide by the width, odd ones are y and divide by the height. The
  // line is grown value by value because a polygon may have many points.
  for (std::size_t k = 0; k < polygon.size(); ++k) {
    std::snprintf(
        v, sizeof v, " %.6f",
        polygon[k] / static_cast<double>(k % 2 == 0 ? width : height));
    line += v;
  }
  return line + "\n";
}

ClassList read_data_yaml(const std::string& path) {
  const std::string text = read_file(path);
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    throw ValueError(path + ": " + e.what());
  }
  const YAML::Node names = root.IsMap() ? root["names"] : YAML::Node();
  if (!names) throw ValueError(path + ": no 'names'");
  std::vector<std::string> list;
  // Converting an entry that is not plain text throws a YAML exception, which is turned into a
  // ValueError naming the file. The ValueErrors thrown inside pass through as they are.
  try {
    if (names.IsSequence()) {
      for (const YAML::Node& n : names) list.push_back(n.as<std::string>());
    } else if (names.IsMap()) {
      // An ordered map, so that the loop below meets the ids in rising order whatever their order
      // in the file.
      std::map<std::int64_t, std::string> by_id;
      for (const auto& kv : names) {
        const std::string key = kv.first.as<std::string>();
        const std::optional<std::int64_t> id = plain_number<std::int64_t>(key);
        if (!id || *id < 0) {
          throw ValueError(path + ": names: key " + quoted(key) +
                           " is not a class id");
        }
        by_id[*id] = kv.second.as<std::string>();
      }
      for (const auto& [id, name] : by_id) {
        // The size of `list` is the next id due, so the first gap shows up as a mismatch: after id
        // 0, finding id 2 reports that 1 has no name.
        if (id != static_cast<std::int64_t>(list.size())) {
          throw ValueError(path + ": names: class id " +
                           std::to_string(list.size()) + " has no name");
        }
        list.push_back(name);
      }
    } else {
      throw ValueError(path + ": 'names' is neither a list nor a map");
    }
  } catch (const YAML::Exception& e) {
    throw ValueError(path + ": names: " + e.what());
  }
  // The path becomes the list's origin, which later errors about a class quote.
  return ClassList(std::move(list), path);
}

// The names are written as a sequence, so a name's place is its id. Both "train" and "val" point
// to the same images directory. read_data_yaml() looks at "names" alone and ignores the other
// keys.
std::string data_yaml_text(const std::string& dataset_path,
                           const ClassList& classes) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "path" << YAML::Value << dataset_path;
  out << YAML::Key << "train" << YAML::Value << "images";
  out << YAML::Key << "val" << YAML::Value << "images";
  out << YAML::Key << "nc" << YAML::Value << classes.size();
  out << YAML::Key << "names" << YAML::Value << YAML::BeginSeq;
  // Quoted, so that a name such as "0" or "yes" stays a string for any
  // reader.
  for (const std::string& name : classes.names()) {
    out << YAML::DoubleQuoted << name;
  }
  out << YAML::EndSeq << YAML::EndMap;
  // The emitter does not end the document with a line break, so one is added.
  return std::string(out.c_str()) + "\n";
}

}  // namespace morvell
