/*
 * Turns merged detections into VOC, YOLO, DOTA, YOLO-OBB, Task1 or COCO text and writes it to
 * disk. The *_text functions only build strings; write_merged() picks one by format and passes its
 * result to stage_and_commit(), while write_task1() is a separate entry that groups lines by class
 * instead of by sample. The outer index of the merged detections is also the index into the
 * manifest's samples, so the two must be in the same order. Where names become fields of a line,
 * they are checked before the first file is written.
 */
#include "merge/output.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "annotation/document.h"
#include "host/errors.h"
#include "host/paths.h"
#include "merge/geojson_output.h"

namespace morvell::merge {

namespace {

// The shortest text that reads back as the same double ("12", "12.5").
std::string number_text(double v) {
  // The shortest form of a double takes at most 24 characters, so 32 are enough and the error code
  // needs no test. to_chars() writes no terminating NUL, hence the length taken from r.ptr.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// A JSON number: the shortest exact form, with ".0" on whole values so that
// a reader sees a float as the bbox and score of a results file are.
std::string json_number(double v) {
  // A point or an exponent already marks a float, so "12" becomes "12.0" while "12.5" and "1e+30"
  // stay as they are. The "n" in the set keeps the suffix off "nan" and "inf".
  std::string text = number_text(v);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// Six fixed decimals keep small fractions out of exponent form: 0.00001 is written as 0.000010.
void append_fixed(std::string* out, double v) {
  char buf[48];
  const int n = std::snprintf(buf, sizeof buf, "%.6f", v);
  out->append(buf, static_cast<std::size_t>(n));
}

// The text goes in raw, because pugixml escapes characters such as & and < when the document is
// saved.
void add_text(pugi::xml_node parent, const char* tag, const std::string& text) {
  parent.append_child(tag)
      .append_child(pugi::node_pcdata)
      .set_value(text.c_str());
}

// An id without a name, negative or past the end of the list, is written as its digits: with two
// names, id 1 gives the second name and id 5 gives "5".
std::string class_name(const std::vector<std::string>& names, std::int64_t id) {
  if (id >= 0 && static_cast<std::size_t>(id) < names.size()) return names[id];
  return std::to_string(id);
}

// The corners written for a detection: its own, or its box's.
std::array<double, 8> corners_of(const MergedDetection& d) {
  // A plain box is walked from (x1,y1) along its top edge to (x2,y1), then down and back, so
  // neighbouring corners share an edge and the outline does not cross itself.
  if (d.oriented) return d.corners;
  return {d.box.x1, d.box.y1, d.box.x2, d.box.y1,
          d.box.x2, d.box.y2, d.box.x1, d.box.y2};
}

// A name that is one field of a line: not empty, no white space.
void check_field(const std::string& name, const char* what) {
  // White space inside a name would split it into two fields and shift all that follow it on the
  // line.
  if (name.empty() || name.find_first_of(" \t\r\n\v\f") != std::string::npos) {
    throw ValueError(std::string(what) + " " + python_repr(name) +
                     " cannot be a field of a line (it is empty or holds "
                     "white space)");
  }
}

// Each file is committed before the next is staged, so a path gets its new text only after that
// text has been staged in full.
void stage_and_commit(AtomicWrites& writes, const std::string& path,
                      const std::string& text) {
  const std::string staged = writes.stage(path, text);
  AtomicWrites::commit(staged, path);
}

}  // namespace

// Coordinates and scores keep their fractions, as nothing is rounded to whole pixels. An oriented
// detection is written by its bounding box alone.
std::string voc_text(const ManifestSample& sample,
                     const std::vector<std::string>& names,
                     const std::vector<MergedDetection>& detections,
                     const OutputOptions& options) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("annotation");
  add_text(root, "filename", sample.name + options.picture_suffix);
  pugi::xml_node size = root.append_child("size");
  add_text(size, "width", std::to_string(sample.width));
  add_text(size, "height", std::to_string(sample.height));
  for (const MergedDetection& d : detections) {
    pugi::xml_node obj = root.append_child("object");
    add_text(obj, "name", class_name(names, d.class_id));
    add_text(obj, "score", number_text(d.score));
    pugi::xml_node box = obj.append_child("bndbox");
    add_text(box, "xmin", number_text(d.box.x1));
    add_text(box, "ymin", number_text(d.box.y1));
    add_text(box, "xmax", number_text(d.box.x2));
    add_text(box, "ymax", number_text(d.box.y2));
  }
  std::string out;
  StringWriter writer(&out);
  doc.save(writer, "  ", pugi::format_indent | pugi::format_no_declaration,
           pugi::encoding_utf8);
  return out;
}

// Writes centre and size as fractions of the picture, then the score. A box 100, 50, 300, 100 in a
// 400 x 200 picture gives 0.5 0.375 0.5 0.25. The corners of an oriented detection are not used.
std::string yolo_text(const ManifestSample& sample,
                      const std::vector<MergedDetection>& detections) {
  const double w = static_cast<double>(sample.width);
  const double h = static_cast<double>(sample.height);
  std::string out;
  for (const MergedDetection& d : detections) {
    out += std::to_string(d.class_id);
    for (double v :
         {(d.box.x1 + d.box.x2) / 2 / w, (d.box.y1 + d.box.y2) / 2 / h,
          d.box.width() / w, d.box.height() / h, d.score}) {
      out += ' ';
      append_fixed(&out, v);
    }
    out += '\n';
  }
  return out;
}

// Each line has ten fields, the layout without the difficult flag that add_dota() accepts. A class
// name that cannot be a field throws, which write_merged() relies on for its check ahead of
// writing.
std::string dota_text(const std::vector<std::string>& names,
                      const std::vector<MergedDetection>& detections) {
  std::string out;
  for (const MergedDetection& d : detections) {
    const std::string name = class_name(names, d.class_id);
    check_field(name, "class");
    for (double v : corners_of(d)) out += number_text(v) + ' ';
    out += name + ' ' + number_text(d.score) + '\n';
  }
  return out;
}

std::string yolo_obb_text(const ManifestSample& sample,
                          const std::vector<MergedDetection>& detections) {
  const double size[2] = {static_cast<double>(sample.width),
                          static_cast<double>(sample.height)};
  std::string out;
  for (const MergedDetection& d : detections) {
    out += std::to_string(d.class_id);
    const std::array<double, 8> corners = corners_of(d);
    for (std::size_t k = 0; k < 8; ++k) {
      out += ' ';
      // Dividing x by the width and y by the height reverses the scaling in add_yolo_obb(), here
      // with the whole picture's size instead of a tile's.
      append_fixed(&out, corners[k] / size[k % 2]);
    }
    out += ' ';
    append_fixed(&out, d.score);
    out += '\n';
  }
  return out;
}

void write_task1(const std::string& out, const Manifest& manifest,
                 const std::vector<std::string>& names,
                 const std::vector<std::vector<MergedDetection>>& merged) {
  // Every class's text first: a bad name is refused before any write.
  std::map<std::int64_t, std::string> texts;
  // Indexing the map creates an empty text for each named class, so a class without detections
  // still gets its file.
  for (std::size_t k = 0; k < names.size(); ++k) {
    texts[static_cast<std::int64_t>(k)];
  }
  for (std::size_t s = 0; s < merged.size(); ++s) {
    if (merged[s].empty()) continue;
    const std::string& sample = manifest.samples()[s].name;
    check_field(sample, "sample");
    for (const MergedDetection& d : merged[s]) {
      // An id outside the names adds an entry of its own here, and its file is named by the
      // digits, such as Task1_7.txt.
      std::string& text = texts[d.class_id];
      text += sample + ' ' + number_text(d.score);
      for (double v : corners_of(d)) text += ' ' + number_text(v);
      text += '\n';
    }
  }
  for (const auto& [id, text] : texts) {
    const std::string name = class_name(names, id);
    check_field(name, "class");
    // The name becomes part of a path, and a slash in it would point into another directory.
    if (name.find('/') != std::string::npos || name == "." || name == "..") {
      throw ValueError("class " + python_repr(name) +
                       " cannot be part of a Task1 file name");
    }
  }
  AtomicWrites writes;
  if (!path_is_directory(out)) make_dirs(out);
  for (const auto& [id, text] : texts) {
    stage_and_commit(writes,
                     path_join(out, "Task1_" + class_name(names, id) + ".txt"),
                     text);
  }
}

std::string coco_text(const Manifest& manifest,
                      const std::vector<std::vector<MergedDetection>>& merged,
                      const OutputOptions& options) {
  // Record by record: the file name quoted and escaped by the JSON library
  // once per sample, numbers in their shortest exact form.
  std::string out = "[";
  // Stays true across samples until a record is written, so commas fall only between records and
  // empty samples leave no gap.
  bool first = true;
  for (std::size_t s = 0; s < merged.size(); ++s) {
    if (merged[s].empty()) continue;
    // Bytes that are not valid UTF-8 are replaced; by default dump() would throw on them. Other
    // non-ASCII characters are written unescaped.
    const std::string file =
        nlohmann::json(manifest.samples()[s].name + options.picture_suffix)
            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    for (const MergedDetection& d : merged[s]) {
      out += first ? "\n{\"file_name\":" : ",\n{\"file_name\":";
      first = false;
      out += file;
      out += ",\"category_id\":";
      out += std::to_string(d.class_id);
      out += ",\"bbox\":[";
      out += json_number(d.box.x1);
      out += ',';
      out += json_number(d.box.y1);
      out += ',';
      // The bbox is x, y, width, height, not two corners.
      out += json_number(d.box.width());
      out += ',';
      out += json_number(d.box.height());
      out += "],\"score\":";
      out += json_number(d.score);
      out += '}';
    }
  }
  // Without any record the opening bracket is closed at once, giving "[]", which is still a valid
  // JSON array.
  out += first ? "]\n" : "\n]\n";
  return out;
}

// For COCO, out is a single file; for the formats handled after it, out is a directory that is
// created if absent. The geojson option is tested first and overrides the format.
void write_merged(Format format, const std::string& out,
                  const Manifest& manifest, const DetectionSet& set,
                  const std::vector<std::vector<MergedDetection>>& merged,
                  const OutputOptions& options) {
  if (options.geojson) {
    write_geojson(out, manifest, set, merged);
    return;
  }
  AtomicWrites writes;
  if (format == Format::kCoco) {
    stage_and_commit(writes, out, coco_text(manifest, merged, options));
    return;
  }
  if (!path_is_directory(out)) make_dirs(out);
  const char* extension = format == Format::kVoc ? ".xml" : ".txt";
  // The texts built here are thrown away; dota_text() is called for the exception it throws on a
  // bad name. Only classes that some detection uses are checked this way.
  if (format == Format::kDota) {
    // Every class name is checked before anything is written.
    for (const auto& sample : merged) dota_text(set.names, sample);
  }
  // Samples without detections are not skipped: they get an empty text file or, for VOC, one with
  // just the picture's name and size.
  for (std::size_t s = 0; s < merged.size(); ++s) {
    const ManifestSample& sample = manifest.samples()[s];
    const std::string path = path_join(out, sample.name + extension);
    // A sample name may itself contain slashes, so the file's parent can lie below out: sample
    // "a/b" needs out/a to exist before the file is staged.
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 &&
        !path_is_directory(path.substr(0, slash))) {
      make_dirs(path.substr(0, slash));
    }
    std::string text;
    switch (format) {
      case Format::kVoc:
        text = voc_text(sample, set.names, merged[s], options);
        break;
      case Format::kDota:
        text = dota_text(set.names, merged[s]);
        break;
      case Format::kYoloObb:
        text = yolo_obb_text(sample, merged[s]);
        break;
      // COCO has already returned above, so what reaches this case gets the plain YOLO layout.
      default:
        text = yolo_text(sample, merged[s]);
        break;
    }
    stage_and_commit(writes, path, text);
  }
}

}  // namespace morvell::merge
