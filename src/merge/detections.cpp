// The class list of morvell-merge, the VOC and YOLO readers of detections,
// and read_detections() over a directory of tile files (detections.h). The
// COCO reader is coco_detections.cpp's.
#include "merge/detections.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>

#include "annotation/document.h"
#include "annotation/yolo_lines.h"
#include "host/errors.h"
#include "host/numbers.h"
#include "host/paths.h"
#include "host/text.h"
#include "merge/class_note.h"

namespace morvell::merge {

// Reads class lists and per-tile label files and gathers the boxes into one DetectionSet.
// read_detections() makes a single DetectionReader, feeds it the files in sorted order, each add_
// call appending to set_, and moves the set out with take() at the end. State carries over between
// files: without a class list, VOC names get their ids in the order they are first met, so the
// file order decides them. COCO input takes a shorter path, as one file read in one call.
std::string classes_note(const ClassList& classes) {
  return " is not in --classes (" + classes.origin() + ", " +
         std::to_string(classes.size()) + " classes)";
}

double finite_number(std::string_view text, const std::string& where,
                     const std::string& what) {
  double v = 0;
  try {
    v = parse_float(text);
  } catch (const ValueError&) {
    throw ValueError(where + what +
                     " is not a number: " + python_repr(std::string(text)));
  }
  // nan has to stop here: it makes every < false, so check_size() and the size test in add_yolo()
  // would let such a box through.
  if (!std::isfinite(v)) {
    throw ValueError(where + what + " is not a finite number: " +
                     python_repr(std::string(text)));
  }
  return v;
}

namespace {

void check_size(const Rect& r, const std::string& where) {
  if (r.x2 < r.x1 || r.y2 < r.y1) {
    throw ValueError(where + "a box with a negative size");
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> files_below(
    const std::string& dir, std::string_view extension) {
  namespace fs = std::filesystem;
  if (!path_exists(dir)) throw OSError(ENOENT, dir);
  if (!path_is_directory(dir)) throw OSError(ENOTDIR, dir);
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) throw OSError(ec.value(), dir);
  for (; it != end; it.increment(ec)) {
    if (ec) throw OSError(ec.value(), it->path().string());
    const fs::directory_entry& entry = *it;
    const std::string file = entry.path().filename().string();
    if (AtomicWrites::is_temporary(file)) continue;
    // The extension is compared with its dot and by exact case: ".xml" matches "a.xml" but not
    // "a.XML".
    if (entry.path().extension().string() != extension) continue;
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec)) continue;
    const std::string rel =
        entry.path().lexically_relative(dir).generic_string();
    // The extension test above guarantees the suffix, so this cuts "a/b.xml" to "a/b", with / as
    // the separator on every platform.
    out.emplace_back(rel.substr(0, rel.size() - extension.size()),
                     entry.path().string());
  }
  // A failed increment leaves the iterator at the end, so the loop stops just as it does after a
  // full walk. Without this test a directory read halfway would be returned as complete.
  if (ec) throw OSError(ec.value(), dir);
  // Directory order is unspecified. Sorting makes the first fault reported, and the ids
  // voc_class() hands out, the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

ClassList read_class_list(const std::string& path) {
  return parse_class_list(read_file(path), path);
}

ClassList parse_class_list(std::string_view text, const std::string& source) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final newline adds no empty line: "a\nb\n" gives "a" and "b". A blank line in the middle is
  // kept, so that indexes still match line numbers.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Errors in line order: a repeat is named before a later blank line,
  // which class_file_names() refuses.
  std::unordered_map<std::string, std::size_t> seen;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::string name(strip_space(lines[k]));
    if (name.empty()) break;
    if (!seen.emplace(name, k + 1).second) {
      throw ValueError(source + ":" + std::to_string(k + 1) + ": class " +
                       python_repr(name) + " is already on line " +
                       std::to_string(seen[name]));
    }
  }
  std::vector<std::string> names = class_file_names(lines, source);
  if (names.empty()) throw ValueError(source + ": no class names");
  return ClassList(std::move(names), source);
}

DetectionReader::DetectionReader(Format format, const Manifest& manifest,
                                 const std::optional<ClassList>& classes)
    : manifest_(manifest), classes_(classes) {
  set_.format = format;
  // With a list, VOC and DOTA names take their ids from it, and YOLO-OBB
  // ids name its classes (in a DOTA output).
  if (format == Format::kYoloObb && classes_) set_.names = classes_->names();
  if ((format == Format::kVoc || format == Format::kDota) && classes_) {
    set_.names = classes_->names();
    for (std::size_t k = 0; k < set_.names.size(); ++k) {
      name_ids_.emplace(set_.names[k], static_cast<std::int64_t>(k));
    }
  }
}

// Gives the id of a class name. With a class list the constructor has filled name_ids_, and an
// unknown name is refused. Without one, a new name takes the next free id, so car, bus, car give
// 0, 1, 0. The id is read before push_back() so that set_.names[id] stays the name it stands for.
std::int64_t DetectionReader::voc_class(const std::string& name,
                                        const std::string& where) {
  const auto it = name_ids_.find(name);
  if (it != name_ids_.end()) return it->second;
  if (classes_) {
    throw ValueError(where + "class " + python_repr(name) +
                     classes_note(*classes_));
  }
  const auto id = static_cast<std::int64_t>(set_.names.size());
  set_.names.push_back(name);
  name_ids_.emplace(name, id);
  return id;
}

void DetectionReader::add_voc(std::string_view text, const std::string& source,
                              std::uint32_t tile) {
  const Document doc = Document::parse(text, source);
  std::size_t position = 0;
  for (pugi::xml_node obj = doc.root().first_child(); obj;
       obj = obj.next_sibling()) {
    if (!doc.has_tag(obj, "object")) continue;
    ++position;
    const std::string where =
        source + ": object " + std::to_string(position) + ": ";
    std::string name;
    if (!element_text(doc.find_child(obj, "name"), &name) ||
        strip_space(name).empty()) {
      throw ValueError(where + "no <name>");
    }
    Detection d;
    d.tile = tile;
    d.class_id = voc_class(std::string(strip_space(name)), where);
    const pugi::xml_node box = doc.find_child(obj, "bndbox");
    if (!box) throw ValueError(where + "no <bndbox>");
    double edges[4];
    // In the order of Rect's x1, y1, x2, y2, into which the edges are copied below.
    constexpr const char* kEdges[4] = {"xmin", "ymin", "xmax", "ymax"};
    for (int e = 0; e < 4; ++e) {
      std::string value;
      if (!element_text(doc.find_child(box, kEdges[e]), &value)) {
        throw ValueError(where + "<bndbox> has no <" + kEdges[e] + ">");
      }
      edges[e] =
          finite_number(value, where, "<" + std::string(kEdges[e]) + ">");
    }
    d.box = Rect{edges[0], edges[1], edges[2], edges[3]};
    check_size(d.box, where);
    const pugi::xml_node score = doc.find_child(obj, "score");
    if (score) {
      std::string value;
      element_text(score, &value);
      d.score = finite_number(value, where, "<score>");
    }
    set_.detections.push_back(d);
  }
}

void DetectionReader::add_yolo(std::string_view text, const std::string& source,
                               std::uint32_t tile) {
  // tile must be a valid index into the manifest's tiles; read_detections() takes it from
  // manifest.find(). The tile's size is needed because the label fields are fractions of it.
  const ManifestTile& t = manifest_.tiles()[tile];
  const double w = static_cast<double>(t.width);
  const double h = static_cast<double>(t.height);
  // Any of the host's white space divides fields (morvell's label files
  // take space and tab only).
  for (YoloLines lines(text, kAsciiSpace); lines.next();) {
    const std::vector<std::string_view>& fields = lines.fields();
    const std::string where =
        source + ":" + std::to_string(lines.number()) + ": ";
    if (fields.size() != 5 && fields.size() != 6) {
      throw ValueError(where + "expected \"class cx cy w h [conf]\", found " +
                       std::to_string(fields.size()) + " fields");
    }
    Detection d;
    d.tile = tile;
    try {
      d.class_id = parse_int(std::string(fields[0]));
    } catch (const Error&) {
      throw ValueError(where + "class " + python_repr(std::string(fields[0])) +
                       " is not an integer");
    }
    if (d.class_id < 0) {
      throw ValueError(where + "class " + std::string(fields[0]) +
                       " is negative");
    }
    // Ids count from 0 here, unlike COCO categories: with 3 classes, 0 to 2 pass and 3 is refused.
    if (classes_ && d.class_id >= static_cast<std::int64_t>(classes_->size())) {
      throw ValueError(where + "class " + std::string(fields[0]) +
                       classes_note(*classes_));
    }
    const double cx = finite_number(fields[1], where, "cx");
    const double cy = finite_number(fields[2], where, "cy");
    const double bw = finite_number(fields[3], where, "w");
    const double bh = finite_number(fields[4], where, "h");
    if (bw < 0 || bh < 0)
      throw ValueError(where + "a box with a negative size");
    if (fields.size() == 6) d.score = finite_number(fields[5], where, "conf");
    // From a centre and size in fractions to corners in pixels: on a 200 by 100 tile, "0 0.5 0.5
    // 0.2 0.4" gives 80, 30, 120, 70. The corners are not clipped, so a box may reach past the
    // tile.
    d.box = Rect{(cx - bw / 2) * w, (cy - bh / 2) * h, (cx + bw / 2) * w,
                 (cy + bh / 2) * h};
    set_.detections.push_back(d);
  }
}

// Ends the reader's use: set_.names is moved out while name_ids_ keeps its entries, so an add_
// call after this would no longer find the two in step.
DetectionSet DetectionReader::take() { return std::move(set_); }

DetectionSet read_detections(Format format, const std::string& path,
                             const Manifest& manifest,
                             const std::optional<ClassList>& classes) {
  DetectionReader reader(format, manifest, classes);
  if (format == Format::kCoco) {
    reader.add_coco(read_file(path), path);
    return reader.take();
  }
  const std::string_view extension = format == Format::kVoc ? ".xml" : ".txt";
  std::string text;
  for (const auto& [name, file] : files_below(path, extension)) {
    // The name is the path below the directory without its extension, so "a/b.txt" needs a tile
    // named "a/b". A tile that has no file is no error and simply adds no detections.
    const std::optional<std::size_t> tile = manifest.find(name);
    if (!tile) {
      throw ValueError(file + ": tile " + python_repr(name) +
                       " is not in the manifest " + manifest.source());
    }
    read_file_into(file, &text);
    const auto index = static_cast<std::uint32_t>(*tile);
    switch (format) {
      case Format::kVoc:
        reader.add_voc(text, file, index);
        break;
      case Format::kDota:
        reader.add_dota(text, file, index);
        break;
      case Format::kYoloObb:
        reader.add_yolo_obb(text, file, index);
        break;
      // Plain YOLO. COCO has returned above, but a format added later would also land here and be
      // read from .txt files unless it gets a case of its own.
      default:
        reader.add_yolo(text, file, index);
        break;
    }
  }
  return reader.take();
}

}  // namespace morvell::merge
