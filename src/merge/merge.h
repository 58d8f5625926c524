// Merging detections on tiles back into detections on their source
// pictures.
//
// Every box is moved by its tile's offset and clipped to the source
// picture; a box left without area is dropped. Then, over all tiles of one
// sample and per class (or across classes), one of four merges:
// - none: every box as it is;
// - nms: greedy in score order, a kept box suppresses the later boxes that
//   match it;
// - nmm: greedy in score order, a kept box absorbs the later boxes that
//   match it and grows to their union;
// - seam: a box whose edges all keep more than the seam tolerance from the
//   seams of its tile (its edges inside the picture) is complete, and
//   complete boxes go through nms. A box with an edge within the tolerance
//   of a seam is a part, cut by that seam: it is dropped when a complete
//   box of its class covers at least 0.9 of its area, or matches it from
//   another tile (a copy of a whole box near the seam), else it may be
//   joined with parts of neighbouring tiles that agree with it. Two parts
//   that both span the tiles' shared band across the seam between them
//   (to within the tolerance; at tiles that only abut, both reach the
//   line) agree by their extents along the seam; other parts, by the two
//   parts cut to the tiles' shared region (a piece that both tiles hold).
//   Neighbours are tiles side by side or stacked.
//   The tolerance is a number of pixels, or a fraction of the overlap of
//   the tiles at that seam (never below 1 px). Joins are one to one:
//   the pairs that agree are taken best agreement first (ties in reading
//   order), and a pair joins its two groups only when no tile has a part
//   in both. So a part joins at most one part of each neighbouring tile,
//   and two parts of one tile never end in one group, not even through a
//   chain of joins. Tiles that share only a corner are not compared: the
//   four parts of an object cut by two seams are joined through the tiles
//   beside each other. A joined group becomes its union.
// Oriented detections (four corners each) are moved the same way, clipped
// to the picture as polygons, and matched by the exact intersection of
// their convex shapes (its area over the union, or over the smaller
// shape). The seam merge finds the sides a seam cuts by a part's bounds;
// two oriented parts agree by their bounds within the region both tiles
// hold (for tiles that only abut, within the largest seam tolerance of the
// line between them). A merged oriented detection is its member's four corners
// (the minimum-area rectangle around a member clipped to more than four), or
// for a group of more (nmm, joined parts) the minimum-area rectangle
// around all its members' corners.
// Two boxes match when their metric (intersection over union, or over the
// smaller box) is at least the threshold: a metric exactly at T matches.
// Scores order the greedy passes (ties keep reading order); a merged box
// takes the best score of its group and that box's class. Boxes are found
// through an index per sample and class that adapts to how they crowd
// (box_index.h), so the cost grows about as n log n with the number of
// boxes, plus the pairs of boxes of a class that actually meet. The
// greedy passes take their searches in the order of place, not of score
// (match_links.h), with the same result.
//
// Everything here is pure computation on values; nothing is thrown for
// valid options. Each thread keeps the buffers of its largest merge for
// its next one. merge_detections() throws ValueError for a threshold
// outside (0, 1], a seam tolerance below 0 (or above 1 as a fraction, 1e6
// as pixels), or a detection whose tile is not in the manifest.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "manifest/manifest.h"
#include "merge/detections.h"

namespace morvell::merge {

enum class MergeMode { kSeam, kNms, kNmm, kNone };
enum class MatchMetric { kIou, kIos };

// How near a seam of its tile a box's edge must lie for the seam to cut
// the box: `value` pixels, or with `of_overlap` that fraction of the
// overlap of the tiles at the seam, at least 1 px.
struct SeamTolerance {
  double value = 0.1;
  bool of_overlap = true;
};

struct MergeOptions {
  MergeMode mode = MergeMode::kSeam;
  MatchMetric metric = MatchMetric::kIou;
  double threshold = 0.5;
  bool class_agnostic = false;
  SeamTolerance seam_tolerance;
};

struct MergedDetection {
  Rect box;  // in source pixels, within the picture
  double score = 1.0;
  std::int64_t class_id = 0;  // as in the detections read
  // An oriented detection's four corners (source pixels), and `box` the
  // bounds of its members' shapes.
  std::array<double, 8> corners{};
  bool oriented = false;
};

// The merged detections of every sample of the manifest, indexed as
// Manifest::samples(); within a sample in descending score order (ties in
// reading order).
std::vector<std::vector<MergedDetection>> merge_detections(
    const Manifest& manifest, const std::vector<Detection>& detections,
    const MergeOptions& options);

// merge_detections() for upright detections in records without corners, for callers
// that hold many: the result equals that of the same detections as
// Detection records.
struct UprightDetection {
  Rect box;  // in the tile's pixels
  double score = 1.0;
  std::int64_t class_id = 0;
  std::uint32_t tile = 0;  // into Manifest::tiles()
};
std::vector<std::vector<MergedDetection>> merge_upright(
    const Manifest& manifest, const std::vector<UprightDetection>& detections,
    const MergeOptions& options);

// The metric of two boxes (0 when they do not overlap with positive area).
double match_metric(const Rect& a, const Rect& b, MatchMetric metric);

}  // namespace morvell::merge
