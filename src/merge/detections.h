// Detections on tiles, as a detector wrote them, read into one value.
//
// Three forms are read, each holding boxes in the tile's own pixels:
// - VOC: a directory of <tile>.xml files, each <object> with <name>,
//   <bndbox> and an optional <score>;
// - YOLO: a directory of <tile>.txt files, lines "class cx cy w h [conf]"
//   normalised by the tile's size;
// - COCO results: one JSON list of {image_id | file_name, category_id,
//   bbox [x, y, w, h], score}. An image id is a tile's row in the manifest
//   from 1 (the numbering of morvell's COCO output); a file name is a tile
//   name, with or without its picture's extension. A COCO dataset (an
//   object with "images" and "annotations", as morvell writes) is read too:
//   its annotations are the detections, its images' file names the tiles.
// Tile files may sit in subdirectories, as tile names with a '/' do. A
// manifest tile without a file has no detection. A missing score is 1.
//
// Classes: VOC names are kept as names; YOLO class ids and COCO category
// ids are kept as numbers. With a class list (--classes, one name a line in
// id order) every class must be in it: a VOC name of the list, a YOLO id
// below its length, a COCO category id from 1 to its length.
//
// Failures: OSError for what cannot be read; XmlParseError for a VOC file
// that is not well-formed; ValueError naming the file and its line (or the
// object, or the JSON path) for everything else: a tile that is not in the
// manifest, a field that is no number, a class not in the list, a box with
// a negative size, JSON that does not parse (with its byte offset, line
// and column).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "annotation/class_list.h"
#include "annotation/format.h"
#include "manifest/manifest.h"

namespace morvell::merge {

// A box with exclusive ends; any doubles.
struct Rect {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  double width() const { return x2 - x1; }
  double height() const { return y2 - y1; }
  friend bool operator==(const Rect& a, const Rect& b) {
    return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
  }
};

struct Detection {
  Rect box;  // in the tile's pixels
  double score = 1.0;
  // VOC: an index into DetectionSet::names; YOLO: the class id; COCO: the
  // category id.
  std::int64_t class_id = 0;
  std::uint32_t tile = 0;  // into Manifest::tiles()
};

struct DetectionSet {
  Format format = Format::kVoc;
  std::vector<std::string> names;  // VOC class names, by class_id
  std::vector<Detection> detections;
};

// The names of morvell-merge's --classes file at `path`, or of its `text`,
// in id order (lines end at "\n"; `source` names the text in messages):
// class_file_names()'s rule, and at least one name, each once. Throws
// OSError, or ValueError "<source>:<line>: class '<name>' is already on
// line <n>" or "<source>: no class names".
ClassList read_class_list(const std::string& path);
ClassList parse_class_list(std::string_view text, const std::string& source);

// Reads the detections at `path` (a directory, or the JSON file for COCO)
// for the tiles of `manifest`.
DetectionSet read_detections(Format format, const std::string& path,
                             const Manifest& manifest,
                             const std::optional<ClassList>& classes);

// Reads detection texts one at a time into one set, for callers (and
// tests) that hold the texts. `source` names a text in messages. The
// manifest and the class list must outlive the reader.
class DetectionReader {
 public:
  DetectionReader(Format format, const Manifest& manifest,
                  const std::optional<ClassList>& classes);

  // One VOC document or YOLO text, the detections of tile `tile`.
  void add_voc(std::string_view text, const std::string& source,
               std::uint32_t tile);
  void add_yolo(std::string_view text, const std::string& source,
                std::uint32_t tile);
  // One COCO results list, for any tiles.
  void add_coco(std::string_view text, const std::string& source);

  // The detections read, in reading order: the last call on the reader.
  DetectionSet take();

 private:
  std::int64_t voc_class(const std::string& name, const std::string& where);

  const Manifest& manifest_;
  const std::optional<ClassList>& classes_;
  DetectionSet set_;
  std::unordered_map<std::string, std::int64_t> name_ids_;
};

}  // namespace morvell::merge
