// The YOLO format: a text file of labels per picture, one object a line,
// "class cx cy w h" with the centre and size normalised to [0, 1] by the
// picture's size, or a segmentation line "class x1 y1 x2 y2 ..." (an odd
// count of at least 7 fields) of a polygon, and a data.yaml that names the
// classes. Lines and fields are read as YoloLines reads them, fields
// divided by space and tab (annotation/yolo_lines.h).
//
// Errors name the file and the line: a line with the wrong field count, a
// class id that is not a whole number or lies outside the class list, a
// coordinate that is not a number or lies outside [0, 1] by more than 1e-6.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "annotation/clip.h"
#include "annotation/sample.h"

namespace morvell {

// The objects of a label file's text, in pixels of a `width` x `height`
// picture; `source` names the file in messages. Class ids index
// `classes`. Throws ValueError.
// The class id of a label line's first field, one of `classes`' ids;
// ValueError "<where>: class id '<x>' is not a whole number" or "... is out
// of range: N classes (<origin>)".
std::int64_t yolo_class_id(std::string_view field, const ClassList& classes,
                           const std::string& where);

BoxSet read_yolo_labels(std::string_view text, const std::string& source,
                        std::int64_t width, std::int64_t height,
                        const ClassList& classes);

// The highest class id of a label file's lines whose first field is a
// whole number of at least 0, and the first line (from 1) it stands on; or
// nothing.
struct YoloClassId {
  std::int64_t id = 0;
  std::size_t line = 0;
};
std::optional<YoloClassId> highest_yolo_class_id(std::string_view text);

// A label line of a kept box in tile pixels, for a tile of `width` x
// `height`, with 6 decimals and its line end.
std::string yolo_label_line(std::int64_t class_id, const ClipResult& kept,
                            std::int64_t width, std::int64_t height);

// A segmentation line of a polygon in tile pixels, normalised likewise.
std::string yolo_polygon_line(std::int64_t class_id, const Polygon& polygon,
                              std::int64_t width, std::int64_t height);

// The class names of a data.yaml: `names:` as a list, or as a map of ids
// 0..n-1 to names. Throws OSError or ValueError naming the file.
ClassList read_data_yaml(const std::string& path);

// A data.yaml for a dataset at `dataset_path`: path, train and val
// (images), nc and names in id order.
std::string data_yaml_text(const std::string& dataset_path,
                           const ClassList& classes);

}  // namespace morvell
