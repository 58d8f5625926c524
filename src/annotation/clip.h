// Box clipping: fits the boxes of one annotation to one tile, in place.
//
// Each `object` child of the root keeps its box clipped to the tile, moved
// into tile coordinates and marked updated="yes", or is removed when it
// misses the tile, is more elongated than 4:1, or shrinks to nothing.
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
#include <vector>

#include "annotation/document.h"
#include "tiling/grid.h"

namespace morvell {

// A box as read from the file, in source-picture pixels; any doubles.
struct Box {
  double xmin, ymin, xmax, ymax;
};

enum class Outcome {
  kKept,
  kRemovedByOverlap,  // no inclusive overlap with the tile
  kRemovedByAspect,   // extents more elongated than 4:1 either way
  kRemovedBySize,     // zero integer width or height after truncation
  kNotANumber,        // a NaN edge reached truncation: an error
};

struct ClipResult {
  Outcome outcome = Outcome::kRemovedByOverlap;
  // kKept: the edges in tile pixels, 0 <= xmin < xmax <= tile width, ...
  std::int64_t xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  // kNotANumber: the first edge ("xmin" or "ymin") that was NaN.
  const char* nan_edge = nullptr;
};

ClipResult clip_box(const Box& box, const TilePosition& tile);

class BoxSet {
 public:
  // Reads every root `object` of `doc` in document order. A malformed
  // object is remembered, not thrown: clip() throws it at that object.
  explicit BoxSet(const Document& doc);

  std::size_t size() const { return objects_.size(); }

  // The outcome of every object on `tile`, in document order. Throws the
  // first error met in that order (a malformed object, or a NaN edge).
  std::vector<ClipResult> clip(const TilePosition& tile) const;

  // Applies clip()'s outcomes to `doc`, a document with the same objects as
  // the one read (itself or a copy of it): removes the dropped objects and
  // rewrites and marks the kept ones. Returns the number kept.
  std::size_t apply(Document& doc,
                    const std::vector<ClipResult>& results) const;

 private:
  struct Object {
    Box box{};
    std::exception_ptr error;  // set when the object is malformed
    std::string label;         // "object 3 (\"dog\")" for messages
  };
  std::vector<Object> objects_;
  std::string source_;
};

// Clips `doc` in place for `tile`.
void clip_boxes(Document& doc, const TilePosition& tile);

}  // namespace morvell
