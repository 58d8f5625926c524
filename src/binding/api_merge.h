// The merge of detections on the tiles of one picture, for merge() and
// predict_sliced(): the tiles become a manifest of one sample, parsed by
// Manifest::parse() as morvell-merge reads the manifest file, and the
// detections go through merge_detections() with the caller's
// MergeOptions, so that the result is morvell-merge's for the same
// detections and options.
//
// Nothing here touches a host object: it may run with the GIL released.
// Errors: ValueError naming the argument and row (a rectangle without
// pixels or outside the picture, a box or score that is NaN or infinite, a
// box of negative size, a tile index beyond the tiles, a class that is no
// whole number).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "binding/arrays.h"
#include "host/position.h"
#include "merge/merge.h"

namespace morvell::binding {

struct PictureDetections {
  std::int64_t width = 0, height = 0;
  std::vector<TilePosition> tiles;
  // Boxes in their tile's pixels.
  std::vector<merge::UprightDetection> detections;
};

// Checks the tiles against the picture; `where` names them ("merge():
// tile_rects").
void check_tiles(const PictureDetections& p, const std::string& where);

// Appends detections of the given tile (or, with tile_index, of the tile
// each row names) read from arrays of N rows: boxes (N, 4) x1, y1, x2, y2;
// scores (N,); classes (N,).
void add_detections(const ArrayIn& boxes, const ArrayIn& scores,
                    const ArrayIn& classes, const ArrayIn* tile_index,
                    std::uint32_t tile, PictureDetections& p);

// The merged detections, in descending score order (ties in reading
// order).
std::vector<merge::MergedDetection> merge_picture(
    const PictureDetections& p, const merge::MergeOptions& options);

// (boxes (M, 4) float64, scores (M,) float64, classes (M,) int64).
PyRef merged_arrays(const std::vector<merge::MergedDetection>& merged);

}  // namespace morvell::binding
