// SampleMerger's seam merge: complete boxes through nms, parts dropped
// where a complete box holds them, the rest joined one to one.
#include <algorithm>

#include "merge/rect_ops.h"
#include "merge/sample_merger.h"

namespace morvell::merge {

namespace {

// A part covered this much by a complete box of its class is a piece of it.
constexpr double kHeldFraction = 0.9;

}  // namespace

// The tile's rectangle in source pixels, clipped to the picture.
Rect SampleMerger::tile_rect(std::uint32_t tile) const {
  const ManifestTile& t = manifest_->tiles()[tile];
  const double fx = static_cast<double>(t.source_width) /
                    static_cast<double>(t.picture_width);
  const double fy = static_cast<double>(t.source_height) /
                    static_cast<double>(t.picture_height);
  return intersect(Rect{double(t.x1) * fx, double(t.y1) * fy, double(t.x2) * fx,
                        double(t.y2) * fy},
                   Rect{0, 0, width_, height_});
}

void SampleMerger::seam() {
  complete_.clear();
  parts_.clear();
  for (std::uint32_t k = 0; k < items_.size(); ++k) {
    (items_[k].part ? parts_ : complete_).push_back(k);
  }
  greedy(complete_, false);
  if (parts_.empty()) return;
  drop_held_parts();
  join_parts();
}

// Parts that a complete box of their class holds are pieces of it; parts
// that match one of another tile are copies of it, moved off the seam's
// tolerance by the detector (two boxes of one tile are two objects). The
// index holds complete_ as greedy() filed them; loose_ gets the rest.
void SampleMerger::drop_held_parts() {
  loose_.clear();
  for (std::uint32_t p : parts_) {
    const Item& part = items_[p];
    const double needed = kHeldFraction * area_of(p);
    const bool held = index_.any(key(part), part.box, [&](std::uint32_t c) {
      return covered(p, c) >= needed ||
             (items_[c].tile != part.tile && matches(p, c));
    });
    if (!held) loose_.push_back(p);
  }
}

// The loose parts are joined one to one: the pairs of parts of
// neighbouring tiles that agree, best first, each joining its two groups
// unless a tile has a part in both (two parts of one tile are two
// objects).
void SampleMerger::join_parts() {
  file(loose_);
  pairs_.clear();
  for (std::uint32_t p : loose_) {
    const Item& a = items_[p];
    // Parts of abutting tiles may each end a tolerance short of the line
    // between them.
    const double r = 2 * reach_;
    const Rect near{a.box.x1 - r, a.box.y1 - r, a.box.x2 + r, a.box.y2 + r};
    PartView va{a.box, tile_rect(a.tile), tolerances_[local_[a.tile]]};
    index_.query(key(a), near, [&](std::uint32_t q) {
      if (q <= p || a.tile == items_[q].tile) return;
      // Parts of two scales are two views of one object, not two pieces.
      if (manifest_->tiles()[a.tile].scale !=
          manifest_->tiles()[items_[q].tile].scale) {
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
      const double v = seam_agreement(va, vb, options_->metric);
      if (v >= options_->threshold) pairs_.push_back(PartPair{v, p, q});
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

}  // namespace morvell::merge
