/*
 * Groups detections by the sample of their tile and hands each group to a SampleMerger. Both
 * public entry points instantiate merge_all(), so records with and without corners take one path:
 * the options are checked, the detections counted per sample, their indices laid out by those
 * counts, and the merger reset once before it takes the samples in turn. Only indices are arranged
 * here; the detections stay where they are.
 */
#include "merge/merge.h"

#include <numeric>

#include "host/errors.h"
#include "merge/rect_ops.h"
#include "merge/sample_merger.h"

namespace morvell::merge {

namespace {

// The largest seam tolerance in pixels: far beyond any tile, finite.
constexpr double kMaxSeamTolerance = 1e6;

void check_options(const MergeOptions& options) {
  // Stated as the negation of the valid range so that NaN, which fails both comparisons, is
  // refused too.
  if (!(options.threshold > 0 && options.threshold <= 1)) {
    throw ValueError("the match threshold must lie in (0, 1], not " +
                     std::to_string(options.threshold));
  }
  const SeamTolerance& tolerance = options.seam_tolerance;
  if (!(tolerance.value >= 0 && tolerance.value <= kMaxSeamTolerance &&
        (!tolerance.of_overlap || tolerance.value <= 1))) {
    throw ValueError(
        "the seam tolerance must be 0 to " +
        std::string(tolerance.of_overlap ? "1 (of the overlap)" : "1e6 px") +
        ", not " + std::to_string(tolerance.value));
  }
}

template <class D>
std::vector<std::vector<MergedDetection>> merge_all(
    const Manifest& manifest, const std::vector<D>& detections,
    const MergeOptions& options) {
  check_options(options);
  const auto& tiles = manifest.tiles();
  const std::size_t samples = manifest.samples().size();
  // Detections grouped by sample, each group in reading order.
  std::vector<std::uint32_t> start(samples + 1, 0);
  for (const D& d : detections) {
    if (d.tile >= tiles.size()) {
      throw ValueError("a detection of tile " + std::to_string(d.tile) +
                       ", beyond the manifest's " +
                       std::to_string(tiles.size()) + " tiles");
    }
    // Counted one slot late, so that the running sum makes start[s] the group's first index and
    // start[s + 1] its end: counts 2, 0, 3 are stored as 0, 2, 0, 3 and become 0, 2, 2, 5.
    ++start[tiles[d.tile].sample_index + 1];
  }
  std::partial_sum(start.begin(), start.end(), start.begin());
  std::vector<std::uint32_t> order(detections.size());
  if (samples == 1) {
    std::iota(order.begin(), order.end(), 0u);
  } else {
    // Write cursors are a copy because start still bounds the groups below. Taking k upwards keeps
    // reading order within a group.
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (std::uint32_t k = 0; k < detections.size(); ++k) {
      order[fill[tiles[detections[k].tile].sample_index]++] = k;
    }
  }

  // Each thread keeps its merger, so that a caller merging picture after
  // picture reuses the buffers of the largest so far.
  thread_local SampleMerger merger;
  merger.reset(manifest, options);
  std::vector<std::vector<MergedDetection>> out(samples);
  for (std::size_t s = 0; s < samples; ++s) {
    out[s] = merger.merge(manifest.samples()[s], detections,
                          order.data() + start[s], order.data() + start[s + 1]);
  }
  return out;
}

}  // namespace

double match_metric(const Rect& a, const Rect& b, MatchMetric metric) {
  return box_metric(a, b, metric);
}

std::vector<std::vector<MergedDetection>> merge_detections(
    const Manifest& manifest, const std::vector<Detection>& detections,
    const MergeOptions& options) {
  return merge_all(manifest, detections, options);
}

std::vector<std::vector<MergedDetection>> merge_upright(
    const Manifest& manifest, const std::vector<UprightDetection>& detections,
    const MergeOptions& options) {
  return merge_all(manifest, detections, options);
}

}  // namespace morvell::merge
