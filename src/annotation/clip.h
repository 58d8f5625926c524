// Box clipping: fits the boxes of one annotation to one tile, in place.
//
// Each `object` child of the root keeps its box clipped to the tile, moved
// into tile coordinates and marked updated="yes", or is removed when it
// misses the tile, is more elongated than 4:1, or shrinks to nothing.
//
// A KeepRule with a minimum visibility replaces that rule: a box is kept
// when the part of it inside the tile has at least that fraction of its
// area, and is then clipped to the tile; a kept box that was cut gets its
// <truncated> set to 1 where the object has one. Boxes that meet the tile
// but miss the visibility are dropped, or kept clipped with <difficult> set
// to 1 (added where absent) when the rule marks them difficult.
//
// clip_box() is the arithmetic alone, a pure function of a box and a tile.
// BoxSet reads the boxes of a document once and clips them for any number
// of tiles, so the driver parses each annotation once per sample; its
// errors surface at the tile and object where a per-tile walk would meet
// them. clip_boxes() is the whole operation on one document.
//
// Errors (the object named by position and <name>): AttributeError for a
// missing <bndbox> or coordinate, TypeError for a coordinate without text,
// ValueError for a text that is no number or a NaN reaching truncation.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "annotation/document.h"
#include "annotation/polygon.h"
#include "host/position.h"

namespace morvell {

// A box as read from the file, in source-picture pixels; any doubles.
struct Box {
  double xmin, ymin, xmax, ymax;
};

enum class Outcome {
  kKept,
  kRemovedByOverlap,     // no inclusive overlap with the tile
  kRemovedByAspect,      // extents more elongated than 4:1 either way
  kRemovedBySize,        // zero integer width or height after truncation
  kNotANumber,           // a NaN edge reached truncation: an error
  kRemovedByVisibility,  // less of it inside the tile than the rule wants
};

// Which boxes a tile keeps. min_visibility 0 is the default rule above.
struct KeepRule {
  double min_visibility = 0;    // 0 < V <= 1 selects the visibility rule
  bool mark_difficult = false;  // keep boxes that miss it, as difficult
};

struct ClipResult {
  Outcome outcome = Outcome::kRemovedByOverlap;
  // kKept: the edges in tile pixels, 0 <= xmin < xmax <= tile width, ...
  std::int64_t xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  // kNotANumber: the first edge ("xmin" or "ymin") that was NaN.
  const char* nan_edge = nullptr;
  // Visibility rule: the box was cut by the tile; it missed the visibility
  // and is kept as difficult.
  bool truncated = false;
  bool difficult = false;
  // A polygon object: its polygons clipped to the tile, in tile pixels.
  std::vector<Polygon> polygons;
};

ClipResult clip_box(const Box& box, const TilePosition& tile);

// Whether a box (in source pixels, its edges in either order) runs past
// `inside`, the part of a tile inside the picture: a kept box that does
// was cut by the tile.
bool box_is_cut(const Box& box, const TilePosition& inside);

// A segmentation object (`box` the bounds of `polygons`) on a tile: each
// polygon is clipped to the tile and those left with fewer than 3 points or
// no area are dropped; none left drops the object (kRemovedBySize). The
// default rule applies to the box as clip_box() does; the visibility rule
// to the polygons' area. Kept edges are the clipped polygons' bounds,
// rounded outward to whole pixels.
ClipResult polygon_clip(const Box& box, const std::vector<Polygon>& polygons,
                        const TilePosition& tile, const KeepRule& rule);

// The visibility rule for one box (rule.min_visibility > 0). Areas are
// those of the coordinates as stored (no inclusive + 1); a box with no area
// or a non-finite one is never kept. Kept edges are the clipped box's,
// rounded outward to whole pixels, in tile coordinates.
ClipResult visibility_clip(const Box& box, const TilePosition& tile,
                           const KeepRule& rule);

class BoxSet {
 public:
  // One object: its box, its class name (VOC: the stripped text of its
  // <name>, "" when it has none) and how messages name it.
  struct Object {
    Box box{};
    std::exception_ptr error;  // set when the object is malformed
    std::string label;         // "object 3 (\"dog\")" for messages
    std::string class_name;
    std::vector<Polygon> polygons;  // segmentation; `box` is their bounds
    int marked_difficult = 0;       // the input's own mark (DOTA's: 0, 1 or 2)
  };

  // Reads every root `object` of `doc` in document order. A malformed
  // object is remembered, not thrown: clip() throws it at that object.
  explicit BoxSet(const Document& doc);
  // Objects read by another format; `source` names their file.
  BoxSet(std::string source, std::vector<Object> objects);

  const Object& object(std::size_t k) const { return objects_[k]; }
  const std::string& source() const { return source_; }

  std::size_t size() const { return objects_.size(); }

  // The box of object k as read (all zero for a malformed object).
  const Box& box(std::size_t k) const { return objects_[k].box; }

  // The outcome of every object on `tile`, in document order. Throws the
  // first error met in that order (a malformed object, or a NaN edge).
  std::vector<ClipResult> clip(const TilePosition& tile,
                               const KeepRule& rule = KeepRule()) const;

  // Applies clip()'s outcomes to `doc`, a document with the same objects as
  // the one read (itself or a copy of it): removes the dropped objects and
  // rewrites and marks the kept ones. Returns the number kept.
  std::size_t apply(Document& doc,
                    const std::vector<ClipResult>& results) const;

 private:
  std::vector<Object> objects_;
  std::string source_;
};

// The class names that BoxSet would read from the VOC document at `path`,
// "" left out, in document order; read by scan_file(), which builds no
// tree, for the class list of a whole dataset. Throws as
// Document::parse_file().
std::vector<std::string> voc_class_names(const std::string& path);

// Clips `doc` in place for `tile`.
void clip_boxes(Document& doc, const TilePosition& tile);

// Makes a tile's annotation describe the tile: the root's <size>/<width>
// and <size>/<height> get its size and the root's <filename> its picture
// file name, where those elements exist. Nothing else changes.
void set_tile_fields(Document& doc, std::int64_t width, std::int64_t height,
                     const std::string& filename);

}  // namespace morvell
