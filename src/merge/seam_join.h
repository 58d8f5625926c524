// The seam merge's joining of parts: how well two parts of neighbouring
// tiles agree, and the one-to-one joins of the parts that agree.
//
// A part is a box near a seam of its tile (an edge inside the picture),
// likely a piece of an object that the tile cut. Two parts of tiles side by
// side or stacked agree when they match on the two tiles' shared region;
// the pairs that agree are joined best first, one to one, into groups
// (see merge.h). Everything here is pure computation; nothing is thrown.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "merge/detections.h"
#include "merge/merge.h"

namespace morvell::merge {

// How near a seam a box must end to be a part, in pixels.
constexpr double kSeamTolerance = 1.0;

// How well part `a` of the tile `ra` and part `b` of the tile `rb` agree
// (boxes and tiles in source pixels, the tiles clipped to the picture): the
// metric of the two parts cut to the tiles' shared region (for tiles that
// only abut, of their extents along the common edge, which both must
// reach), or 0 for tiles that are not side by side or stacked.
double seam_agreement(const Rect& a, const Rect& ra, const Rect& b,
                      const Rect& rb, MatchMetric metric);

// Two parts that agree, by how well.
struct PartPair {
  double agreement = 0;
  std::uint32_t a = 0, b = 0;  // item ids, a < b
};

// Groups of parts joined one to one, as a union-find forest over item ids
// (parent_, size_ at roots), each group's members a ring through next_, and
// the tiles each root's group holds parts of. Buffers are kept across
// samples.
class PartJoiner {
 public:
  // Starts over with `parts` (item ids, each a group of its own) whose
  // tiles are tile_of[id]; `items` bounds the ids.
  void reset(const std::vector<std::uint32_t>& parts,
             const std::vector<std::uint32_t>& tile_of, std::size_t items);

  // Sorts `pairs` best first (ties in reading order) and joins each pair's
  // two groups unless a tile has a part in both (two parts of one tile
  // are two objects).
  void join_best_first(std::vector<PartPair>& pairs);

  // The root of the group of part `k`.
  std::uint32_t find(std::uint32_t k);

 private:
  bool share_tile(std::uint32_t r, std::uint32_t s) const;
  void join(std::uint32_t r, std::uint32_t s);

  static std::uint64_t tile_key(std::uint32_t root, std::uint32_t tile) {
    return (std::uint64_t{root} << 32) | tile;
  }

  const std::vector<std::uint32_t>* tile_of_ = nullptr;
  std::vector<std::uint32_t> parent_, size_, next_;
  std::unordered_set<std::uint64_t> tiles_of_;
};

}  // namespace morvell::merge
