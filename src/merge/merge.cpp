#include "merge/merge.h"

#include <algorithm>
#include <numeric>

#include "host/errors.h"
#include "merge/box_index.h"
#include "merge/rect_ops.h"
#include "merge/seam_join.h"

namespace morvell::merge {

namespace {

// A part covered this much by a complete box of its class is a piece of it.
constexpr double kHeldFraction = 0.9;
// The largest seam tolerance in pixels: far beyond any tile, finite.
constexpr double kMaxSeamTolerance = 1e6;

struct Item {
  Rect box;  // source pixels, clipped
  double score = 1.0;
  std::int64_t class_id = 0;
  std::uint32_t tile = 0;
  bool part = false;  // a seam of its tile cuts it
};

// One merged box under construction: its extent and its best member.
struct Group {
  Rect box;
  std::uint32_t best = 0;  // item id
};

// The merge of one sample at a time, reusing its buffers across samples.
class SampleMerger {
 public:
  SampleMerger(const Manifest& manifest, const MergeOptions& options)
      : manifest_(manifest),
        options_(options),
        local_(manifest.tiles().size(), 0) {}

  std::vector<MergedDetection> merge(const ManifestSample& sample,
                                     const std::vector<Detection>& detections,
                                     const std::uint32_t* first,
                                     const std::uint32_t* last) {
    width_ = static_cast<double>(sample.width);
    height_ = static_cast<double>(sample.height);
    if (options_.mode == MergeMode::kSeam) {
      tolerances_ = seam_tolerances(manifest_, sample, options_.seam_tolerance);
      reach_ = 0;
      for (std::size_t k = 0; k < sample.tiles.size(); ++k) {
        local_[sample.tiles[k]] = static_cast<std::uint32_t>(k);
        for (double t : tolerances_[k]) reach_ = std::max(reach_, t);
      }
    }
    load(detections, first, last);
    groups_.clear();
    switch (options_.mode) {
      case MergeMode::kNone:
        for (std::uint32_t k = 0; k < items_.size(); ++k) {
          groups_.push_back(Group{items_[k].box, k});
        }
        break;
      case MergeMode::kNms:
      case MergeMode::kNmm:
        ids_.resize(items_.size());
        std::iota(ids_.begin(), ids_.end(), 0u);
        greedy(ids_, options_.mode == MergeMode::kNmm);
        break;
      case MergeMode::kSeam:
        seam();
        break;
    }
    return finish();
  }

 private:
  // The key boxes are filed under: their class, or one for all.
  std::int64_t key(const Item& it) const {
    return options_.class_agnostic ? 0 : it.class_id;
  }

  // Files the boxes `ids` in the index.
  void file(const std::vector<std::uint32_t>& ids) {
    entries_.clear();
    for (std::uint32_t id : ids) {
      entries_.push_back(BoxIndex::Entry{items_[id].box, key(items_[id]), id});
    }
    index_.build(entries_);
  }

  bool matches(const Rect& a, const Rect& b) const {
    return match_metric(a, b, options_.metric) >= options_.threshold;
  }

  // Moves, clips and classifies the sample's detections.
  void load(const std::vector<Detection>& detections,
            const std::uint32_t* first, const std::uint32_t* last) {
    items_.clear();
    tile_of_.clear();
    for (const std::uint32_t* p = first; p != last; ++p) {
      const Detection& d = detections[*p];
      const ManifestTile& t = manifest_.tiles()[d.tile];
      const double x1 = static_cast<double>(t.x1);
      const double y1 = static_cast<double>(t.y1);
      Item it;
      it.box = intersect(
          Rect{d.box.x1 + x1, d.box.y1 + y1, d.box.x2 + x1, d.box.y2 + y1},
          Rect{0, 0, width_, height_});
      if (!(it.box.x2 > it.box.x1 && it.box.y2 > it.box.y1)) continue;
      it.score = d.score;
      it.class_id = d.class_id;
      it.tile = d.tile;
      // The seams are the tile's edges inside the picture.
      if (options_.mode == MergeMode::kSeam) {
        it.part = cut_sides(d.box, static_cast<double>(t.width),
                            static_cast<double>(t.height),
                            tolerances_[local_[d.tile]]) != 0;
      }
      items_.push_back(it);
      tile_of_.push_back(it.tile);
    }
  }

  // Sorts ids best first: higher score, then reading order.
  void rank(std::vector<std::uint32_t>& ids) const {
    std::sort(ids.begin(), ids.end(), [&](std::uint32_t a, std::uint32_t b) {
      if (items_[a].score != items_[b].score)
        return items_[a].score > items_[b].score;
      return a < b;
    });
  }

  // Greedy suppression (or, with `absorb`, merging) over `ids`.
  void greedy(std::vector<std::uint32_t>& ids, bool absorb) {
    rank(ids);
    file(ids);
    done_.assign(items_.size(), 0);
    for (std::uint32_t id : ids) {
      if (done_[id]) continue;
      done_[id] = 1;
      const Item& keeper = items_[id];
      Group g{keeper.box, id};
      // Every box ranked before this one is done, so whatever is left
      // ranks after it.
      index_.query(key(keeper), keeper.box, [&](std::uint32_t j) {
        if (done_[j] || !matches(keeper.box, items_[j].box)) return;
        done_[j] = 1;
        if (absorb) g.box = unite(g.box, items_[j].box);
      });
      groups_.push_back(g);
    }
  }

  // The tile's rectangle in source pixels, clipped to the picture.
  Rect tile_rect(std::uint32_t tile) const {
    const ManifestTile& t = manifest_.tiles()[tile];
    return intersect(
        Rect{double(t.x1), double(t.y1), double(t.x2), double(t.y2)},
        Rect{0, 0, width_, height_});
  }

  void seam() {
    complete_.clear();
    parts_.clear();
    for (std::uint32_t k = 0; k < items_.size(); ++k) {
      (items_[k].part ? parts_ : complete_).push_back(k);
    }
    greedy(complete_, false);
    if (parts_.empty()) return;

    // Parts that a complete box of their class holds are pieces of it;
    // parts that match one of another tile are copies of it, moved off the
    // seam's tolerance by the detector (two boxes of one tile are two
    // objects).
    file(complete_);
    loose_.clear();
    for (std::uint32_t p : parts_) {
      const Item& part = items_[p];
      const double needed = kHeldFraction * area(part.box);
      bool held = false;
      index_.query(key(part), part.box, [&](std::uint32_t c) {
        const Item& whole = items_[c];
        if (!held &&
            (overlap_area(part.box, whole.box) >= needed ||
             (whole.tile != part.tile && matches(part.box, whole.box)))) {
          held = true;
        }
      });
      if (!held) loose_.push_back(p);
    }

    // The rest are joined one to one: the pairs of parts of neighbouring
    // tiles that agree, best first, each joining its two groups unless a
    // tile has a part in both (two parts of one tile are two objects).
    file(loose_);
    pairs_.clear();
    for (std::uint32_t p : loose_) {
      const Item& a = items_[p];
      // Parts of abutting tiles may each end a tolerance short of the
      // line between them.
      const double r = 2 * reach_;
      const Rect near{a.box.x1 - r, a.box.y1 - r, a.box.x2 + r, a.box.y2 + r};
      const PartView va{a.box, tile_rect(a.tile), tolerances_[local_[a.tile]]};
      index_.query(key(a), near, [&](std::uint32_t q) {
        if (q <= p || a.tile == items_[q].tile) return;
        const Item& b = items_[q];
        const double v = seam_agreement(
            va, PartView{b.box, tile_rect(b.tile), tolerances_[local_[b.tile]]},
            options_.metric);
        if (v >= options_.threshold) pairs_.push_back(PartPair{v, p, q});
      });
    }
    joiner_.reset(loose_, tile_of_, items_.size());
    joiner_.join_best_first(pairs_);
    // One group per root, in reading order of the first member.
    slot_.assign(items_.size(), UINT32_MAX);
    for (std::uint32_t p : loose_) {
      const std::uint32_t root = joiner_.find(p);
      if (slot_[root] == UINT32_MAX) {
        slot_[root] = static_cast<std::uint32_t>(groups_.size());
        groups_.push_back(Group{items_[p].box, p});
        continue;
      }
      Group& g = groups_[slot_[root]];
      g.box = unite(g.box, items_[p].box);
      const Item& best = items_[g.best];
      if (items_[p].score > best.score) g.best = p;
    }
  }

  std::vector<MergedDetection> finish() {
    std::sort(groups_.begin(), groups_.end(),
              [&](const Group& a, const Group& b) {
                const double sa = items_[a.best].score;
                const double sb = items_[b.best].score;
                if (sa != sb) return sa > sb;
                return a.best < b.best;
              });
    std::vector<MergedDetection> out;
    out.reserve(groups_.size());
    for (const Group& g : groups_) {
      out.push_back(MergedDetection{g.box, items_[g.best].score,
                                    items_[g.best].class_id});
    }
    return out;
  }

  const Manifest& manifest_;
  const MergeOptions& options_;
  double width_ = 0, height_ = 0;
  std::vector<Item> items_;
  std::vector<std::uint32_t> ids_, complete_, parts_, loose_, slot_;
  std::vector<char> done_;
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
};

}  // namespace

double match_metric(const Rect& a, const Rect& b, MatchMetric metric) {
  const double inter = overlap_area(a, b);
  if (inter <= 0) return 0.0;
  const double aa = area(a), ab = area(b);
  return metric == MatchMetric::kIou ? inter / (aa + ab - inter)
                                     : inter / std::min(aa, ab);
}

std::vector<std::vector<MergedDetection>> merge_detections(
    const Manifest& manifest, const std::vector<Detection>& detections,
    const MergeOptions& options) {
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
  const auto& tiles = manifest.tiles();
  const std::size_t samples = manifest.samples().size();
  // Detections grouped by sample, each group in reading order.
  std::vector<std::uint32_t> start(samples + 1, 0);
  for (const Detection& d : detections) {
    if (d.tile >= tiles.size()) {
      throw ValueError("a detection of tile " + std::to_string(d.tile) +
                       ", beyond the manifest's " +
                       std::to_string(tiles.size()) + " tiles");
    }
    ++start[tiles[d.tile].sample_index + 1];
  }
  std::partial_sum(start.begin(), start.end(), start.begin());
  std::vector<std::uint32_t> order(detections.size());
  std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
  for (std::uint32_t k = 0; k < detections.size(); ++k) {
    order[fill[tiles[detections[k].tile].sample_index]++] = k;
  }

  SampleMerger merger(manifest, options);
  std::vector<std::vector<MergedDetection>> out(samples);
  for (std::size_t s = 0; s < samples; ++s) {
    out[s] = merger.merge(manifest.samples()[s], detections,
                          order.data() + start[s], order.data() + start[s + 1]);
  }
  return out;
}

}  // namespace morvell::merge
