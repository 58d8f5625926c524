#include "merge/merge.h"

#include <algorithm>
#include <numeric>

#include "host/errors.h"
#include "merge/box_index.h"
#include "merge/match_links.h"
#include "merge/rect_ops.h"
#include "merge/seam_join.h"
#include "merge/shapes.h"

namespace morvell::merge {

namespace {

// A part covered this much by a complete box of its class is a piece of it.
constexpr double kHeldFraction = 0.9;
// The largest seam tolerance in pixels: far beyond any tile, finite.
constexpr double kMaxSeamTolerance = 1e6;
// The greedy pass lists its matches by place (match_links.h) from this many
// boxes, whose index outgrows the caches (fewer are searched in score
// order), while the pairs of boxes that meet stay within this many per
// box, plus a base.
constexpr std::size_t kLinkedFrom = 1024;
constexpr std::size_t kLinkBudget = 32, kLinkBudgetBase = 4096;

struct Item {
  Rect box;  // source pixels, clipped
  double score = 1.0;
  std::int64_t class_id = 0;
  std::uint32_t tile = 0;
  bool part = false;      // a seam of its tile cuts it
  bool oriented = false;  // its shape is in Shapes, `box` its bounds
};

// One merged box under construction: its extent, its best member and its
// members, a chain from `first` to `last` through SampleMerger::next_.
struct Group {
  Rect box;
  std::uint32_t best = 0;  // item id
  std::uint32_t first = 0, last = 0;
};

// An item's score and id, ranked by them: higher score first, then reading
// order (lower id); `at` goes along.
struct Ranked {
  double score = 0;
  std::uint32_t id = 0, at = 0;
};

// Sorts `ranked` best first. The scores and ids sit beside each other, so
// the sort reads no item.
void sort_best_first(std::vector<Ranked>& ranked) {
  const auto before = [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.id < b.id;
  };
  if (!std::is_sorted(ranked.begin(), ranked.end(), before)) {
    std::sort(ranked.begin(), ranked.end(), before);
  }
}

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
      tolerances_ = scaled_seam_tolerances(sample);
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
          groups_.push_back(Group{items_[k].box, k, k, k});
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

  // Whether items i and j match: by their shapes where both are oriented,
  // else by their boxes.
  bool matches(std::uint32_t i, std::uint32_t j) const {
    if (!(items_[i].oriented && items_[j].oriented)) {
      return match_metric(items_[i].box, items_[j].box, options_.metric) >=
             options_.threshold;
    }
    const double inter = shapes_.overlap(i, j);
    if (inter <= 0) return false;
    const double a = shapes_.area(i), b = shapes_.area(j);
    const double metric = options_.metric == MatchMetric::kIou
                              ? inter / (a + b - inter)
                              : inter / std::min(a, b);
    return metric >= options_.threshold;
  }

  // The area of item i's part that item j covers, and item i's area.
  double covered(std::uint32_t i, std::uint32_t j) const {
    return items_[i].oriented && items_[j].oriented
               ? shapes_.overlap(i, j)
               : overlap_area(items_[i].box, items_[j].box);
  }
  double area_of(std::uint32_t i) const {
    return items_[i].oriented ? shapes_.area(i) : area(items_[i].box);
  }

  // Adds item j to group g.
  void add(Group& g, std::uint32_t j) {
    g.box = unite(g.box, items_[j].box);
    next_[g.last] = j;
    g.last = j;
  }

  // The seam tolerances of the sample's tiles, found among the tiles of
  // each scale apart: tiles of one scale are cut from one picture.
  std::vector<SideTolerances> scaled_seam_tolerances(
      const ManifestSample& sample) const {
    if (manifest_.format() == 1) {
      return seam_tolerances(manifest_, sample, options_.seam_tolerance);
    }
    std::vector<SideTolerances> out(sample.tiles.size());
    std::vector<bool> done(sample.tiles.size(), false);
    for (std::size_t k = 0; k < sample.tiles.size(); ++k) {
      if (done[k]) continue;
      const double scale = manifest_.tiles()[sample.tiles[k]].scale;
      ManifestSample one = sample;
      std::vector<std::size_t> at;
      one.tiles.clear();
      for (std::size_t j = k; j < sample.tiles.size(); ++j) {
        if (manifest_.tiles()[sample.tiles[j]].scale != scale) continue;
        one.tiles.push_back(sample.tiles[j]);
        at.push_back(j);
        done[j] = true;
      }
      const std::vector<SideTolerances> got =
          seam_tolerances(manifest_, one, options_.seam_tolerance);
      for (std::size_t j = 0; j < at.size(); ++j) out[at[j]] = got[j];
    }
    return out;
  }

  // Source pixels per tile pixel across and down (--scales).
  static double across(const ManifestTile& t) {
    return static_cast<double>(t.source_width) /
           static_cast<double>(t.picture_width);
  }
  static double down(const ManifestTile& t) {
    return static_cast<double>(t.source_height) /
           static_cast<double>(t.picture_height);
  }

  // Moves, clips and classifies the sample's detections.
  void load(const std::vector<Detection>& detections,
            const std::uint32_t* first, const std::uint32_t* last) {
    items_.clear();
    tile_of_.clear();
    oriented_ = false;
    for (const std::uint32_t* p = first; p != last; ++p) {
      const Detection& d = detections[*p];
      const ManifestTile& t = manifest_.tiles()[d.tile];
      const double x1 = static_cast<double>(t.x1);
      const double y1 = static_cast<double>(t.y1);
      const double fx = across(t), fy = down(t);
      Item it;
      if (d.oriented) {
        const auto id = static_cast<std::uint32_t>(items_.size());
        if (!shapes_.add(id, d.corners, x1, y1, fx, fy, width_, height_,
                         &it.box)) {
          continue;
        }
        it.oriented = true;
        oriented_ = true;
      } else {
        it.box = intersect(Rect{(d.box.x1 + x1) * fx, (d.box.y1 + y1) * fy,
                                (d.box.x2 + x1) * fx, (d.box.y2 + y1) * fy},
                           Rect{0, 0, width_, height_});
        if (!(it.box.x2 > it.box.x1 && it.box.y2 > it.box.y1)) continue;
      }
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
    next_.assign(items_.size(), UINT32_MAX);
  }

  // Sorts ids best first: higher score, then reading order.
  void rank(std::vector<std::uint32_t>& ids) {
    ranked_.resize(ids.size());
    for (std::size_t k = 0; k < ids.size(); ++k) {
      ranked_[k] = Ranked{items_[ids[k]].score, ids[k], 0};
    }
    sort_best_first(ranked_);
    for (std::size_t k = 0; k < ids.size(); ++k) ids[k] = ranked_[k].id;
  }

  // Greedy suppression (or, with `absorb`, merging) over `ids`.
  void greedy(std::vector<std::uint32_t>& ids, bool absorb) {
    rank(ids);
    file(ids);
    const auto count = static_cast<std::uint32_t>(ids.size());
    unmatched_.clear();
    if (oriented_ && count >= kLinkedFrom) {
      unmatched_.resize(count);
      for (std::uint32_t r = 0; r < count; ++r) {
        unmatched_[r] = items_[ids[r]].oriented;
      }
    }
    done_.assign(items_.size(), 0);
    if (count >= kLinkedFrom &&
        links_.find(index_, options_.metric, options_.threshold, unmatched_,
                    kLinkBudget * std::size_t{count} + kLinkBudgetBase)) {
      // done_ by rank.
      Group* g = nullptr;
      links_.run(
          count, done_,
          [&](std::uint32_t r) {
            const std::uint32_t id = ids[r];
            groups_.push_back(Group{items_[id].box, id, id, id});
            g = &groups_.back();
          },
          [&](std::uint32_t r, std::uint32_t q) {
            return matches(ids[r], ids[q]);
          },
          [&](std::uint32_t, std::uint32_t q) {
            if (absorb) add(*g, ids[q]);
          });
      return;
    }
    for (std::uint32_t id : ids) {
      if (done_[id]) continue;
      done_[id] = 1;
      const Item& keeper = items_[id];
      Group g{keeper.box, id, id, id};
      // Every box ranked before this one is done, so whatever is left
      // ranks after it.
      index_.query(key(keeper), keeper.box, [&](std::uint32_t j) {
        if (done_[j] || !matches(id, j)) return;
        done_[j] = 1;
        if (absorb) add(g, j);
      });
      groups_.push_back(g);
    }
  }

  // The tile's rectangle in source pixels, clipped to the picture.
  Rect tile_rect(std::uint32_t tile) const {
    const ManifestTile& t = manifest_.tiles()[tile];
    const double fx = across(t), fy = down(t);
    return intersect(Rect{double(t.x1) * fx, double(t.y1) * fy,
                          double(t.x2) * fx, double(t.y2) * fy},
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
    // The index holds complete_ as greedy() filed them.
    loose_.clear();
    for (std::uint32_t p : parts_) {
      const Item& part = items_[p];
      const double needed = kHeldFraction * area_of(p);
      bool held = false;
      index_.query(key(part), part.box, [&](std::uint32_t c) {
        const Item& whole = items_[c];
        if (!held && (covered(p, c) >= needed ||
                      (whole.tile != part.tile && matches(p, c)))) {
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
      PartView va{a.box, tile_rect(a.tile), tolerances_[local_[a.tile]]};
      index_.query(key(a), near, [&](std::uint32_t q) {
        if (q <= p || a.tile == items_[q].tile) return;
        // Parts of two scales are two views of one object, not two pieces.
        if (manifest_.tiles()[a.tile].scale !=
            manifest_.tiles()[items_[q].tile].scale) {
          return;
        }
        const Item& b = items_[q];
        PartView vb{b.box, tile_rect(b.tile), tolerances_[local_[b.tile]]};
        if (a.oriented && b.oriented) {
          // Oriented parts agree by their bounds within the region both
          // tiles hold, where the two pieces of one object coincide (for
          // tiles that only abut, near the line between them).
          const Rect shared = intersect(va.tile, vb.tile);
          const double margin = std::max(reach_, 1.0);
          va.box = shapes_.bounds_within(p, shared, margin, a.box);
          vb.box = shapes_.bounds_within(q, shared, margin, b.box);
        }
        const double v = seam_agreement(va, vb, options_.metric);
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
        groups_.push_back(Group{items_[p].box, p, p, p});
        continue;
      }
      Group& g = groups_[slot_[root]];
      add(g, p);
      const Item& best = items_[g.best];
      if (items_[p].score > best.score) g.best = p;
    }
  }

  std::vector<MergedDetection> finish() {
    // The groups by their best members, best first.
    ranked_.resize(groups_.size());
    for (std::size_t k = 0; k < groups_.size(); ++k) {
      ranked_[k] = Ranked{items_[groups_[k].best].score, groups_[k].best,
                          static_cast<std::uint32_t>(k)};
    }
    sort_best_first(ranked_);
    std::vector<MergedDetection> out;
    out.reserve(groups_.size());
    for (const Ranked& r : ranked_) {
      const Group& g = groups_[r.at];
      MergedDetection m{g.box, r.score, items_[g.best].class_id};
      if (items_[g.best].oriented) {
        members_.clear();
        for (std::uint32_t k = g.first; k != UINT32_MAX; k = next_[k]) {
          members_.push_back(k);
        }
        m.corners = shapes_.corners_of(members_);
        m.oriented = true;
      }
      out.push_back(m);
    }
    return out;
  }

  const Manifest& manifest_;
  const MergeOptions& options_;
  double width_ = 0, height_ = 0;
  std::vector<Item> items_;
  std::vector<std::uint32_t> ids_, complete_, parts_, loose_, slot_;
  std::vector<Ranked> ranked_;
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

}  // namespace

double match_metric(const Rect& a, const Rect& b, MatchMetric metric) {
  return box_metric(a, b, metric);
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
