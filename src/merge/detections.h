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
// Oriented detections, each four corners in the tile's pixels (a
// quadrilateral whose opposite edges cross is read as its convex hull):
// - DOTA: a directory of <tile>.txt files, optional header lines
//   (imagesource:, gsd:) first, then lines "x1 y1 x2 y2 x3 y3 x4 y4 class
//   score", or "... class difficult score" (difficult 0, 1 or 2, not used);
// - YOLO-OBB: a directory of <tile>.txt files, lines "class x1 y1 ... x4 y4
//   [conf]" normalised by the tile's size;
// - DOTA Task1: a directory of per-class files Task1_<class>.txt, lines
//   "<tile> score x1 y1 ... x4 y4", the tile named as in the manifest.
// Tile files may sit in subdirectories, as tile names with a '/' do. A
// manifest tile without a file has no detection. A missing score is 1.
//
// Classes: VOC and DOTA names are kept as names; YOLO (and YOLO-OBB) ids and
// COCO category ids are kept as numbers. With a class list (--classes, one name
// a line in id order) every class must be in it: a VOC or DOTA name of the
// list, a YOLO id below its length, a COCO category id from 1 to its length.
//
// Failures: OSError for what cannot be read; XmlParseError for a VOC file
// that is not well-formed; ValueError naming the file and its line (or the
// object, or the JSON path) for everything else: a tile that is not in the
// manifest, a wrong count of fields, a field that is no finite number, a class
// not in the list, a box with a negative size, JSON that does not parse (with
// its byte offset, line and column).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "annotation/class_list.h"
#include "annotation/format.h"
#include "host/position.h"
#include "manifest/manifest.h"

namespace morvell::merge {

using morvell::Rect;  // a box of any doubles (host/position.h)

struct Detection {
  Rect box;  // in the tile's pixels; an oriented one's bounds
  // An oriented detection's four corners x1 y1 ... x4 y4, tile pixels.
  std::array<double, 8> corners{};
  bool oriented = false;
  double score = 1.0;
  // VOC, DOTA: an index into DetectionSet::names; YOLO, YOLO-OBB: the
  // class id; COCO: the category id.
  std::int64_t class_id = 0;
  std::uint32_t tile = 0;  // into Manifest::tiles()
};

struct DetectionSet {
  Format format = Format::kVoc;
  std::vector<std::string> names;  // VOC and DOTA class names, by class_id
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

// Reads the DOTA Task1 files (Task1_<class>.txt) in the directory `path`
// for the tiles of `manifest`, into a set of format kDota.
DetectionSet read_task1_detections(const std::string& path,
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
  // One DOTA or YOLO-OBB text, the detections of tile `tile`.
  void add_dota(std::string_view text, const std::string& source,
                std::uint32_t tile);
  void add_yolo_obb(std::string_view text, const std::string& source,
                    std::uint32_t tile);
  // One Task1 file's text, the detections of class `class_name`, for any
  // tiles.
  void add_task1(std::string_view text, const std::string& source,
                 const std::string& class_name);
  // One COCO results list, for any tiles.
  void add_coco(std::string_view text, const std::string& source);

  // The detections read, in reading order: the last call on the reader.
  DetectionSet take();

 private:
  std::int64_t voc_class(const std::string& name, const std::string& where);
  void add_oriented(Detection d, const std::vector<double>& corners);

  const Manifest& manifest_;
  const std::optional<ClassList>& classes_;
  DetectionSet set_;
  std::unordered_map<std::string, std::int64_t> name_ids_;
};

}  // namespace morvell::merge
