// The label files of oriented objects, one object a line, each a
// quadrilateral:
//
// - DOTA: labelTxt/<stem>.txt, optional header lines "imagesource:<text>"
//   and "gsd:<number or null>" before the first object, then lines
//   "x1 y1 x2 y2 x3 y3 x4 y4 <class> <difficult>" in the picture's pixels,
//   difficult 0 or 1 (2: kept below the visibility, as written here);
// - YOLO-OBB: labels/<stem>.txt, lines "class x1 y1 x2 y2 x3 y3 x4 y4"
//   normalised to [0, 1] by the picture's size, class ids as YOLO's.
//
// Lines and fields are read as YoloLines reads them (space and tab). A
// quadrilateral whose opposite edges cross is read as its convex hull (its
// corners reordered), and corners outside the picture are clipped to it:
// the object is its part inside the picture.
//
// Written tiles give each kept object four corners (annotation/
// quadrilateral.h's four_corners(): its part where it has four corners,
// else the minimum-area rectangle around it), an upright box its own.
//
// Errors are ValueError naming the file and the line: a wrong count of
// fields, a coordinate that is no finite number (YOLO-OBB: also in
// pixels), a class id outside the class list, a class name not in a given
// list, a difficult that is not 0, 1 or 2, a header line after the first
// object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "annotation/class_list.h"
#include "annotation/clip.h"

namespace morvell {

struct DotaLabels {
  std::string header;  // the header lines as read, each with "\n"
  BoxSet boxes;
};

// The objects of a DOTA label file's text, for a `width` x `height`
// picture; `source` names the file. With `known`, every class must be one
// of its names.
DotaLabels read_dota_labels(std::string_view text, const std::string& source,
                            std::int64_t width, std::int64_t height,
                            const ClassList* known);

// The class names of a DOTA label file's object lines (ten fields, not a
// header line), in order, for the class list of a whole dataset; other
// lines are passed over.
std::vector<std::string> dota_class_names(std::string_view text);

// A tile's DOTA label: `header`, then a line per kept object in tile
// pixels, its difficult 2 where it was kept only as difficult, else its
// own mark.
std::string dota_tile_label(const std::string& header, const BoxSet& boxes,
                            const std::vector<ClipResult>& results);

// The objects of a YOLO-OBB label file's text, as read_yolo_labels() reads
// YOLO's.
BoxSet read_yolo_obb_labels(std::string_view text, const std::string& source,
                            std::int64_t width, std::int64_t height,
                            const ClassList& classes);

// A YOLO-OBB line of four corners in tile pixels, normalised by the tile's
// `width` x `height`, with 6 decimals and its line end.
std::string yolo_obb_line(std::int64_t class_id, const Polygon& corners,
                          std::int64_t width, std::int64_t height);

// The eight coordinates of the fields f[first, first + 8), finite numbers,
// or ValueError "<where>: coordinate <k> '<text>' is not a finite number".
Polygon read_corners(const std::vector<std::string_view>& f, std::size_t first,
                     const std::string& where);

// The four corners written for a kept object: of its clipped parts, or of
// its box where it has none.
Polygon kept_corners(const ClipResult& kept);

}  // namespace morvell
