// A large scene merged in every mode, metric and class rule equals a plain
// greedy pass over all pairs: many tiles and seams, objects seen by every
// tile that holds enough of them, tied scores, and dense clusters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "merge/merge.h"
#include "merge/rect_ops.h"
#include "merge/seam_join.h"

namespace morvell::merge {
namespace {

constexpr int kWidth = 2400, kHeight = 1800, kTile = 480, kStride = 400;

// Tile starts along a side of at least kTile pixels. The last start is pulled back so that its
// tile ends at the picture's edge: 2400 gives 0, 400, 800, 1200, 1600, 1920, and 1800 gives 0,
// 400, 800, 1200, 1320. The last two tiles thus share 160 or 360 px where the others share 80, so
// a tolerance taken as a fraction of the overlap differs between seams.
std::vector<int> starts(int size) {
  std::vector<int> out;
  for (int at = 0;; at += kStride) {
    out.push_back(std::min(at, size - kTile));
    if (at + kTile >= size) return out;
  }
}

Manifest scene_manifest() {
  std::string text =
      "# morvell 0.1.0\n"
      "tile,sample,x1,y1,x2,y2,width,height,source_width,source_height,"
      "boxes,empty\n";
  int k = 0;
  for (int y : starts(kHeight)) {
    for (int x : starts(kWidth)) {
      text += "s-" + std::to_string(k++) + ",s," + std::to_string(x) + "," +
              std::to_string(y) + "," + std::to_string(x + kTile) + "," +
              std::to_string(y + kTile) + ",480,480,2400,1800,1,0\n";
    }
  }
  return Manifest::parse(text, "scene.csv");
}

// Objects of 6 to 150 px of four classes, each detected (edges moved by up
// to a pixel, cut to the tile) on every tile that holds a fifth of it;
// then clusters of near-equal boxes of one class piled on a few spots.
// Scores take 16 values, so many tie.
std::vector<Detection> scene(const Manifest& m) {
  // The seed fixes the engine's numbers, but the standard leaves the distribution's algorithm to
  // the library, so the scene may differ between platforms. The test therefore compares with a
  // computed result, not with stored boxes.
  std::mt19937 rng(2024);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Detection> out;
  auto detect = [&](const Rect& object, std::int64_t cls) {
    for (std::uint32_t t = 0; t < m.tiles().size(); ++t) {
      const ManifestTile& tile = m.tiles()[t];
      const Rect r{double(tile.x1), double(tile.y1), double(tile.x2),
                   double(tile.y2)};
      const Rect cut = intersect(object, r);
      if (!(cut.x2 > cut.x1 && cut.y2 > cut.y1) ||
          area(cut) < 0.2 * area(object)) {
        continue;
      }
      Detection d;
      // The edges are moved before the clip to the tile, so a cut edge ends either exactly on the
      // tile's edge or slightly short of it.
      d.box = intersect(
          Rect{cut.x1 - r.x1 + unit(rng) - 0.5, cut.y1 - r.y1 + unit(rng) - 0.5,
               cut.x2 - r.x1 + unit(rng) - 0.5,
               cut.y2 - r.y1 + unit(rng) - 0.5},
          Rect{0, 0, kTile, kTile});
      if (!(d.box.x2 > d.box.x1 && d.box.y2 > d.box.y1)) continue;
      // Multiples of 1/16 from 0 to 15/16 are exact in binary, so tied scores are truly equal.
      d.score = std::floor(16 * unit(rng)) / 16;
      d.class_id = cls;
      d.tile = t;
      out.push_back(d);
    }
  };
  for (int k = 0; k < 3000; ++k) {
    // The product of two draws favours small objects: the mean side is 6 + 144 / 4 = 42 px, not
    // 78.
    const double w = 6 + 144 * unit(rng) * unit(rng);
    const double h = 6 + 144 * unit(rng) * unit(rng);
    const double x = (kWidth - w) * unit(rng), y = (kHeight - h) * unit(rng);
    detect(Rect{x, y, x + w, y + h}, static_cast<std::int64_t>(rng() % 4));
  }
  // On a seam (x 400 to 480), inside a tile, and on a corner of four.
  for (const auto& [x, y] : {std::pair{430.0, 700.0}, std::pair{1000.0, 1000.0},
                             std::pair{1190.0, 790.0}}) {
    // Even the least alike pair of a spot, 60 by 40 at the spot and 66 by 46 shifted 6 px both
    // ways, has an IoU of about 1836 / 3600 = 0.51 before tiles cut it and edges move, so matches
    // crowd around the default threshold.
    for (int k = 0; k < 120; ++k) {
      const double dx = 6 * unit(rng), dy = 6 * unit(rng);
      detect(Rect{x + dx, y + dy, x + dx + 60 + 6 * unit(rng),
                  y + dy + 40 + 6 * unit(rng)},
             k % 2);
    }
  }
  return out;
}

// A detection in source pixels. Items keep the detections' order, and plain_seam() relies on that
// when it reads in[k] beside items[k].
struct Item {
  Rect box;  // source pixels
  double score;
  std::int64_t cls;
  std::uint32_t tile;
};

// The item at `best` lends the group its score and class, and its index settles ties in the output
// order.
struct Group {
  Rect box;
  std::size_t best;  // item
};

// Whether two boxes share at least a point.
bool meets(const Rect& a, const Rect& b) {
  // Touching counts here, unlike in match_metric(), because this only bounds the search for part
  // pairs.
  return a.x1 <= b.x2 && b.x1 <= a.x2 && a.y1 <= b.y2 && b.y1 <= a.y2;
}

bool same_key(const Item& a, const Item& b, const MergeOptions& o) {
  return o.class_agnostic || a.cls == b.cls;
}

// nms (or nmm) over `ids` (in reading order) by a pass over all pairs.
void plain_greedy(const std::vector<Item>& items, std::vector<std::size_t> ids,
                  const MergeOptions& o, std::vector<Group>& groups) {
  std::stable_sort(ids.begin(), ids.end(), [&](std::size_t a, std::size_t b) {
    return items[a].score > items[b].score;
  });
  // Indexed by item, not by position in `ids`, since the seam merge passes only some of the items.
  std::vector<bool> done(items.size(), false);
  for (std::size_t i : ids) {
    if (done[i]) continue;
    done[i] = true;
    Group g{items[i].box, i};
    for (std::size_t j : ids) {
      // Matches are measured against the keeper's own box, not the grown g.box; otherwise an nmm
      // group could chain on to boxes its keeper does not match.
      if (!done[j] && same_key(items[i], items[j], o) &&
          match_metric(items[i].box, items[j].box, o.metric) >= o.threshold) {
        done[j] = true;
        if (o.mode == MergeMode::kNmm) g.box = unite(g.box, items[j].box);
      }
    }
    groups.push_back(g);
  }
}

// The seam merge, each search a pass over all pairs: complete boxes by
// nms; parts held by a complete box dropped; the rest joined one to one.
void plain_seam(const Manifest& m, const std::vector<Detection>& in,
                const std::vector<Item>& items, const MergeOptions& o,
                std::vector<Group>& groups) {
  // The rules for cuts, agreement and joining come from seam_join.h; what is spelled out plainly
  // here is the search for the boxes they apply to.
  const ManifestSample& sample = m.samples()[0];
  const std::vector<SideTolerances> tolerances =
      seam_tolerances(m, sample, o.seam_tolerance);
  double reach = 0;
  for (const SideTolerances& t : tolerances) {
    for (double v : t) reach = std::max(reach, v);
  }
  std::vector<std::size_t> complete, parts;
  for (std::size_t k = 0; k < items.size(); ++k) {
    const bool cut =
        cut_sides(in[k].box, kTile, kTile, tolerances[in[k].tile]) != 0;
    (cut ? parts : complete).push_back(k);
  }
  plain_greedy(items, complete, o, groups);
  std::vector<std::uint32_t> loose;
  for (std::size_t p : parts) {
    bool held = false;
    // Runs over every complete box, including those nms has just suppressed: plain_greedy() sorted
    // its own copy of the list and left this one whole.
    for (std::size_t c : complete) {
      held |=
          same_key(items[p], items[c], o) &&
          (overlap_area(items[p].box, items[c].box) >=
               0.9 * area(items[p].box) ||
           (items[c].tile != items[p].tile &&
            match_metric(items[p].box, items[c].box, o.metric) >= o.threshold));
    }
    if (!held) loose.push_back(static_cast<std::uint32_t>(p));
  }
  auto view = [&](std::size_t k) {
    const ManifestTile& t = m.tiles()[items[k].tile];
    return PartView{
        items[k].box,
        Rect{double(t.x1), double(t.y1), double(t.x2), double(t.y2)},
        tolerances[items[k].tile]};
  };
  std::vector<PartPair> pairs;
  // Two facing parts may each end up to `reach` short of the line between their tiles, so their
  // boxes may lie twice that apart. With a reach of 3, parts ending at 47 and starting at 53 still
  // meet.
  const double r = 2 * reach;
  for (std::uint32_t p : loose) {
    const Rect& a = items[p].box;
    const Rect near{a.x1 - r, a.y1 - r, a.x2 + r, a.y2 + r};
    for (std::uint32_t q : loose) {
      // `loose` ascends, so skipping q <= p lists each pair once, in reading order.
      if (q <= p || items[p].tile == items[q].tile ||
          !same_key(items[p], items[q], o) || !meets(near, items[q].box)) {
        continue;
      }
      const double v = seam_agreement(view(p), view(q), o.metric);
      if (v >= o.threshold) pairs.push_back(PartPair{v, p, q});
    }
  }
  std::vector<std::uint32_t> tile_of;
  for (const Item& it : items) tile_of.push_back(it.tile);
  PartJoiner joiner;
  // Parts go by their item indices in the joiner, hence a tile for every item and a size of
  // items.size() rather than loose.size().
  joiner.reset(loose, tile_of, items.size());
  joiner.join_best_first(pairs);
  // Maps a joined set's root to its entry in `groups`, SIZE_MAX meaning none yet. Entries follow
  // the complete keepers already there.
  std::vector<std::size_t> slot(items.size(), SIZE_MAX);
  for (std::uint32_t p : loose) {
    const std::uint32_t root = joiner.find(p);
    if (slot[root] == SIZE_MAX) {
      slot[root] = groups.size();
      groups.push_back(Group{items[p].box, p});
      continue;
    }
    Group& g = groups[slot[root]];
    g.box = unite(g.box, items[p].box);
    // Strictly greater, so that among equal scores the part read first stays the best.
    if (items[p].score > items[g.best].score) g.best = p;
  }
}

std::vector<MergedDetection> plain_merge(const Manifest& m,
                                         const std::vector<Detection>& in,
                                         const MergeOptions& o) {
  std::vector<Item> items;
  for (const Detection& d : in) {
    const ManifestTile& t = m.tiles()[d.tile];
    const double x = double(t.x1), y = double(t.y1);
    // No clip to the picture is needed: the scene's boxes lie within their tiles, and the tiles
    // within the picture.
    items.push_back(
        Item{Rect{d.box.x1 + x, d.box.y1 + y, d.box.x2 + x, d.box.y2 + y},
             d.score, d.class_id, d.tile});
  }
  std::vector<Group> groups;
  std::vector<std::size_t> all(items.size());
  for (std::size_t k = 0; k < all.size(); ++k) all[k] = k;
  switch (o.mode) {
    case MergeMode::kNone:
      for (std::size_t k : all) groups.push_back(Group{items[k].box, k});
      break;
    case MergeMode::kNms:
    case MergeMode::kNmm:
      plain_greedy(items, all, o, groups);
      break;
    case MergeMode::kSeam:
      plain_seam(m, in, items, o, groups);
      break;
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [&](const Group& a, const Group& b) {
                     // No item is the best of two groups, so score and then index give a total
                     // order.
                     if (items[a.best].score != items[b.best].score) {
                       return items[a.best].score > items[b.best].score;
                     }
                     return a.best < b.best;
                   });
  std::vector<MergedDetection> out;
  for (const Group& g : groups) {
    out.push_back(
        MergedDetection{g.box, items[g.best].score, items[g.best].cls});
  }
  return out;
}

// Stricter than ==, which takes 0.0 and -0.0 for equal. The merge must yield the very same
// doubles, not merely close ones.
bool same_bytes(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(MergeSceneTest, EqualsAPlainGreedyOverAllPairs) {
  const Manifest m = scene_manifest();
  const std::vector<Detection> in = scene(m);
  // Guards against a change to the scene that leaves too few boxes to test anything.
  ASSERT_GT(in.size(), 5000u);
  // The same detections in records without corners.
  std::vector<UprightDetection> upright;
  for (const Detection& d : in) {
    upright.push_back(UprightDetection{d.box, d.score, d.class_id, d.tile});
  }
  for (const MergeMode mode :
       {MergeMode::kSeam, MergeMode::kNms, MergeMode::kNmm, MergeMode::kNone}) {
    for (const MatchMetric metric : {MatchMetric::kIou, MatchMetric::kIos}) {
      for (const bool agnostic : {false, true}) {
        MergeOptions o;
        o.mode = mode;
        o.metric = metric;
        o.class_agnostic = agnostic;
        SCOPED_TRACE(std::to_string(static_cast<int>(mode)) +
                     (metric == MatchMetric::kIou ? " iou" : " ios") +
                     (agnostic ? " class-agnostic" : ""));
        const auto expected = plain_merge(m, in, o);
        // Both record forms are held to the same expected list, which also shows them equal to
        // each other.
        for (const auto& merged :
             {merge_detections(m, in, o)[0], merge_upright(m, upright, o)[0]}) {
          ASSERT_EQ(merged.size(), expected.size());
          for (std::size_t k = 0; k < expected.size(); ++k) {
            const MergedDetection &a = merged[k], &b = expected[k];
            ASSERT_TRUE(same_bytes(a.box.x1, b.box.x1) &&
                        same_bytes(a.box.y1, b.box.y1) &&
                        same_bytes(a.box.x2, b.box.x2) &&
                        same_bytes(a.box.y2, b.box.y2) &&
                        same_bytes(a.score, b.score) &&
                        a.class_id == b.class_id)
                << k;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace morvell::merge
