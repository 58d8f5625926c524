#include "merge/sample_merger.h"

#include <algorithm>
#include <numeric>
#include <type_traits>

#include "merge/rect_ops.h"

namespace morvell::merge {

namespace {

// The greedy pass lists its matches by place (match_links.h) from this many
// boxes, whose index outgrows the caches (fewer are searched in score
// order), while the pairs of boxes that meet stay within this many per
// box, plus a base.
constexpr std::size_t kLinkedFrom = 1024;
constexpr std::size_t kLinkBudget = 32, kLinkBudgetBase = 4096;

// Source pixels per tile pixel across and down (--scales).
double across(const ManifestTile& t) {
  return static_cast<double>(t.source_width) /
         static_cast<double>(t.picture_width);
}
double down(const ManifestTile& t) {
  return static_cast<double>(t.source_height) /
         static_cast<double>(t.picture_height);
}

}  // namespace

void SampleMerger::reset(const Manifest& manifest,
                         const MergeOptions& options) {
  manifest_ = &manifest;
  options_ = &options;
  local_.assign(manifest.tiles().size(), 0);
}

template <class D>
std::vector<MergedDetection> SampleMerger::merge(
    const ManifestSample& sample, const std::vector<D>& detections,
    const std::uint32_t* first, const std::uint32_t* last) {
  begin_sample(sample);
  load(detections, first, last);
  run();
  return finish();
}

template std::vector<MergedDetection> SampleMerger::merge(
    const ManifestSample&, const std::vector<Detection>&, const std::uint32_t*,
    const std::uint32_t*);
template std::vector<MergedDetection> SampleMerger::merge(
    const ManifestSample&, const std::vector<UprightDetection>&,
    const std::uint32_t*, const std::uint32_t*);

void SampleMerger::begin_sample(const ManifestSample& sample) {
  width_ = static_cast<double>(sample.width);
  height_ = static_cast<double>(sample.height);
  if (options_->mode == MergeMode::kSeam) {
    tolerances_ = scaled_seam_tolerances(sample);
    reach_ = 0;
    for (std::size_t k = 0; k < sample.tiles.size(); ++k) {
      local_[sample.tiles[k]] = static_cast<std::uint32_t>(k);
      for (double t : tolerances_[k]) reach_ = std::max(reach_, t);
    }
  }
}

void SampleMerger::run() {
  groups_.clear();
  switch (options_->mode) {
    case MergeMode::kNone:
      for (std::uint32_t k = 0; k < items_.size(); ++k) {
        groups_.push_back(Group{items_[k].box, k, k, k});
      }
      break;
    case MergeMode::kNms:
    case MergeMode::kNmm:
      ids_.resize(items_.size());
      std::iota(ids_.begin(), ids_.end(), 0u);
      greedy(ids_, options_->mode == MergeMode::kNmm);
      break;
    case MergeMode::kSeam:
      seam();
      break;
  }
}

// Files the boxes `ids` in the index.
void SampleMerger::file(const std::vector<std::uint32_t>& ids) {
  entries_.clear();
  for (std::uint32_t id : ids) {
    entries_.push_back(BoxIndex::Entry{items_[id].box, key(items_[id]), id});
  }
  // Oriented groups take their members' corners in the order of the
  // index's reports, so they keep the one layout.
  index_.build(entries_, oriented_ ? BoxIndex::Layout::kMedian
                                   : BoxIndex::Layout::kCurve);
}

// Whether items i and j match: by their shapes where both are oriented,
// else by their boxes.
bool SampleMerger::matches(std::uint32_t i, std::uint32_t j) const {
  if (!(items_[i].oriented && items_[j].oriented)) {
    return match_metric(items_[i].box, items_[j].box, options_->metric) >=
           options_->threshold;
  }
  const double inter = shapes_.overlap(i, j);
  if (inter <= 0) return false;
  const double a = shapes_.area(i), b = shapes_.area(j);
  const double metric = options_->metric == MatchMetric::kIou
                            ? inter / (a + b - inter)
                            : inter / std::min(a, b);
  return metric >= options_->threshold;
}

// The area of item i's part that item j covers, and item i's area.
double SampleMerger::covered(std::uint32_t i, std::uint32_t j) const {
  return items_[i].oriented && items_[j].oriented
             ? shapes_.overlap(i, j)
             : overlap_area(items_[i].box, items_[j].box);
}
double SampleMerger::area_of(std::uint32_t i) const {
  return items_[i].oriented ? shapes_.area(i) : area(items_[i].box);
}

// Adds item j to group g.
void SampleMerger::add(Group& g, std::uint32_t j) {
  g.box = unite(g.box, items_[j].box);
  next_[g.last] = j;
  g.last = j;
}

// The seam tolerances of the sample's tiles, found among the tiles of
// each scale apart: tiles of one scale are cut from one picture.
std::vector<SideTolerances> SampleMerger::scaled_seam_tolerances(
    const ManifestSample& sample) const {
  if (manifest_->format() == 1) {
    return seam_tolerances(*manifest_, sample, options_->seam_tolerance);
  }
  std::vector<SideTolerances> out(sample.tiles.size());
  std::vector<bool> done(sample.tiles.size(), false);
  for (std::size_t k = 0; k < sample.tiles.size(); ++k) {
    if (done[k]) continue;
    const double scale = manifest_->tiles()[sample.tiles[k]].scale;
    ManifestSample one = sample;
    std::vector<std::size_t> at;
    one.tiles.clear();
    for (std::size_t j = k; j < sample.tiles.size(); ++j) {
      if (manifest_->tiles()[sample.tiles[j]].scale != scale) continue;
      one.tiles.push_back(sample.tiles[j]);
      at.push_back(j);
      done[j] = true;
    }
    const std::vector<SideTolerances> got =
        seam_tolerances(*manifest_, one, options_->seam_tolerance);
    for (std::size_t j = 0; j < at.size(); ++j) out[at[j]] = got[j];
  }
  return out;
}

// Moves, clips and classifies the sample's detections.
template <class D>
void SampleMerger::load(const std::vector<D>& detections,
                        const std::uint32_t* first, const std::uint32_t* last) {
  items_.clear();
  tile_of_.clear();
  oriented_ = false;
  items_.reserve(static_cast<std::size_t>(last - first));
  tile_of_.reserve(static_cast<std::size_t>(last - first));
  for (const std::uint32_t* p = first; p != last; ++p) {
    const D& d = detections[*p];
    const ManifestTile& t = manifest_->tiles()[d.tile];
    const double x1 = static_cast<double>(t.x1);
    const double y1 = static_cast<double>(t.y1);
    const double fx = across(t), fy = down(t);
    Item it;
    bool oriented = false;
    if constexpr (std::is_same_v<D, Detection>) oriented = d.oriented;
    if (oriented) {
      if constexpr (std::is_same_v<D, Detection>) {
        const auto id = static_cast<std::uint32_t>(items_.size());
        if (!shapes_.add(id, d.corners, x1, y1, fx, fy, width_, height_,
                         &it.box)) {
          continue;
        }
        it.oriented = true;
        oriented_ = true;
      }
    } else {
      it.box = intersect(Rect{(d.box.x1 + x1) * fx, (d.box.y1 + y1) * fy,
                              (d.box.x2 + x1) * fx, (d.box.y2 + y1) * fy},
                         Rect{0, 0, width_, height_});
      if (!(it.box.x2 > it.box.x1 && it.box.y2 > it.box.y1)) continue;
    }
    it.score = d.score;
    it.class_id = d.class_id;
    it.tile = d.tile;
    push(it, d.box, t);
  }
  next_.assign(items_.size(), UINT32_MAX);
}

void SampleMerger::push(Item& it, const Rect& tile_box, const ManifestTile& t) {
  // The seams are the tile's edges inside the picture.
  if (options_->mode == MergeMode::kSeam) {
    it.part = cut_sides(tile_box, static_cast<double>(t.width),
                        static_cast<double>(t.height),
                        tolerances_[local_[it.tile]]) != 0;
  }
  items_.push_back(it);
  tile_of_.push_back(it.tile);
}

// Sorts ids best first: higher score, then reading order.
void SampleMerger::rank(std::vector<std::uint32_t>& ids) {
  ranked_.resize(ids.size());
  for (std::size_t k = 0; k < ids.size(); ++k) {
    ranked_[k] = Ranked{items_[ids[k]].score, ids[k], 0};
  }
  sorter_.sort(ranked_);
  for (std::size_t k = 0; k < ids.size(); ++k) ids[k] = ranked_[k].id;
}

// Greedy suppression (or, with `absorb`, merging) over `ids`.
void SampleMerger::greedy(std::vector<std::uint32_t>& ids, bool absorb) {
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
      links_.find(index_, options_->metric, options_->threshold, unmatched_,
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

std::vector<MergedDetection> SampleMerger::finish() {
  // The groups by their best members, best first.
  ranked_.resize(groups_.size());
  for (std::size_t k = 0; k < groups_.size(); ++k) {
    ranked_[k] = Ranked{items_[groups_[k].best].score, groups_[k].best,
                        static_cast<std::uint32_t>(k)};
  }
  sorter_.sort(ranked_);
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

}  // namespace morvell::merge
