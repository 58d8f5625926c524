// The seam merge's joining of parts: how well two parts of neighbouring
// tiles agree, and the one-to-one joins of the parts that agree.
//
// A part is a box near a seam of its tile (an edge inside the picture),
// likely a piece of an object that the tile cut. Two parts of tiles side by
// side or stacked agree when they match across the seam between them (see
// merge.h); the pairs that agree are joined best first, one to one, into
// groups. Everything here is pure computation; nothing is thrown.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "merge/detections.h"
#include "manifest/manifest.h"
#include "merge/merge.h"

namespace morvell::merge {

// The sides of a tile, as bits of a mask.
enum Side : std::uint8_t { kLeft = 1, kTop = 2, kRight = 4, kBottom = 8 };

// The seam tolerance at the sides of one tile, in pixels, indexed left,
// top, right, bottom; kNoSeam at a side on (or past) the picture's border.
using SideTolerances = std::array<double, 4>;
constexpr double kNoSeam = -1.0;

// The tolerances of the tiles of `sample`, in the order of sample.tiles.
// The overlap at a seam is the extent the tile shares with the nearest
// column (or row) of the sample's tiles across it; 0 where none is.
std::vector<SideTolerances> seam_tolerances(const Manifest& manifest,
                                            const ManifestSample& sample,
                                            const SeamTolerance& tolerance);

// The sides whose seam cuts `box` (tile pixels) of a tile of w x h.
std::uint8_t cut_sides(const Rect& box, double w, double h,
                       const SideTolerances& tolerances);

// A part as the joins see it: its box and its tile's rectangle (source
// pixels, the tile clipped to the picture), and the tile's tolerances.
struct PartView {
  Rect box;
  Rect tile;
  SideTolerances tolerances;
};

// How well parts `a` and `b` agree: for tiles side by side or stacked,
// when both span the tiles' shared band across the seam between them, to
// within the tolerance at that seam (so that the seam cuts both; at tiles
// that only abut, both reach the line), the metric of their extents along
// the seam within the shared region; else the metric of the two parts cut
// to the tiles' shared region (a piece that both tiles hold; 0 for tiles
// that only abut). 0 for tiles that are not side by side or stacked.
double seam_agreement(const PartView& a, const PartView& b, MatchMetric metric);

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
