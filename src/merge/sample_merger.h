// The merge of one sample at a time (merge.h describes the four merges),
// for merge_detections(). It reuses its buffers across samples, and across
// calls where the caller keeps it. Upright
// detections may come as UprightDetection records, which carry no
// corners. Nothing here throws but std::bad_alloc.
#pragma once

#include <cstdint>
#include <vector>

#include "manifest/manifest.h"
#include "merge/box_index.h"
#include "merge/match_links.h"
#include "merge/merge.h"
#include "merge/ranked.h"
#include "merge/seam_join.h"
#include "merge/shapes.h"

namespace morvell::merge {

class SampleMerger {
 public:
  // Merges the samples of `manifest` with `options` from here on; both
  // must outlive the merges.
  void reset(const Manifest& manifest, const MergeOptions& options);

  // The merged detections of `sample`, whose detections are
  // detections[*p] for p in [first, last), in reading order. D is
  // Detection or UprightDetection.
  template <class D>
  std::vector<MergedDetection> merge(const ManifestSample& sample,
                                     const std::vector<D>& detections,
                                     const std::uint32_t* first,
                                     const std::uint32_t* last);

 private:
  struct Item {
    Rect box;  // source pixels, clipped
    double score = 1.0;
    std::int64_t class_id = 0;
    std::uint32_t tile = 0;
    bool part = false;      // a seam of its tile cuts it
    bool oriented = false;  // its shape is in Shapes, `box` its bounds
  };

  // One merged box under construction: its extent, its best member and
  // its members, a chain from `first` to `last` through next_.
  struct Group {
    Rect box;
    std::uint32_t best = 0;  // item id
    std::uint32_t first = 0, last = 0;
  };

  // The key boxes are filed under: their class, or one for all.
  std::int64_t key(const Item& it) const {
    return options_->class_agnostic ? 0 : it.class_id;
  }

  void begin_sample(const ManifestSample& sample);
  template <class D>
  void load(const std::vector<D>& detections, const std::uint32_t* first,
            const std::uint32_t* last);
  // Classifies item `it` of tile `t` (box `tile_box` in the tile's
  // pixels) and appends it.
  void push(Item& it, const Rect& tile_box, const ManifestTile& t);
  void run();

  void file(const std::vector<std::uint32_t>& ids);
  bool matches(std::uint32_t i, std::uint32_t j) const;
  double covered(std::uint32_t i, std::uint32_t j) const;
  double area_of(std::uint32_t i) const;
  void add(Group& g, std::uint32_t j);
  std::vector<SideTolerances> scaled_seam_tolerances(
      const ManifestSample& sample) const;
  void rank(std::vector<std::uint32_t>& ids);
  void greedy(std::vector<std::uint32_t>& ids, bool absorb);
  Rect tile_rect(std::uint32_t tile) const;
  void seam();
  void drop_held_parts();
  void join_parts();
  std::vector<MergedDetection> finish();

  const Manifest* manifest_ = nullptr;
  const MergeOptions* options_ = nullptr;
  double width_ = 0, height_ = 0;
  std::vector<Item> items_;
  std::vector<std::uint32_t> ids_, complete_, parts_, loose_, slot_;
  std::vector<Ranked> ranked_;
  RankSorter sorter_;
  std::vector<char> done_, unmatched_;
  bool oriented_ = false;  // whether any item is
  MatchLinks links_;
  std::vector<Group> groups_;
  std::vector<BoxIndex::Entry> entries_;
  BoxIndex index_;
  // The seam tolerances of the sample's tiles, their largest, and each
  // tile's place among the sample's tiles.
  std::vector<SideTolerances> tolerances_;
  double reach_ = 0;
  std::vector<std::uint32_t> local_;
  // Joining parts: each item's tile, the pairs that agree, their groups.
  std::vector<std::uint32_t> tile_of_;
  std::vector<PartPair> pairs_;
  PartJoiner joiner_;
  // Oriented items' shapes; each item's next member in its group.
  Shapes shapes_;
  std::vector<std::uint32_t> next_, members_;
};

}  // namespace morvell::merge
