#include "merge/seam_join.h"

#include <algorithm>

#include "merge/rect_ops.h"

namespace morvell::merge {

namespace {

// Parts of tiles that abut along a line across `across` (a vertical line
// for Axis::kX): both parts must reach the line, and their extents along
// it, within the shared region, must match.
double abutting_agreement(const Rect& a, const Rect& b, const Rect& shared,
                          Axis across, MatchMetric metric) {
  const double line = lo(shared, across);
  auto reaches = [&](const Rect& r) {
    return lo(r, across) <= line + kSeamTolerance &&
           hi(r, across) >= line - kSeamTolerance;
  };
  if (!reaches(a) || !reaches(b)) return 0.0;
  const Axis along = other(across);
  return interval_metric(std::max(lo(a, along), lo(shared, along)),
                         std::min(hi(a, along), hi(shared, along)),
                         std::max(lo(b, along), lo(shared, along)),
                         std::min(hi(b, along), hi(shared, along)), metric);
}

}  // namespace

double seam_agreement(const Rect& a, const Rect& ra, const Rect& b,
                      const Rect& rb, MatchMetric metric) {
  const Rect shared = intersect(ra, rb);
  // Only tiles side by side (sharing the whole height of one of them) or
  // stacked (the whole width) are compared. Tiles that share a corner
  // only are not: two large objects that both fill that corner would
  // agree there, and a part of one object reaches its diagonal neighbour
  // through the tiles beside both.
  if (shared.height() < std::min(ra.height(), rb.height()) &&
      shared.width() < std::min(ra.width(), rb.width())) {
    return 0.0;
  }
  const bool wide = shared.x2 > shared.x1;
  const bool high = shared.y2 > shared.y1;
  if (wide && high) {
    return match_metric(intersect(a, shared), intersect(b, shared), metric);
  }
  if (shared.x2 == shared.x1 && high) {
    return abutting_agreement(a, b, shared, Axis::kX, metric);
  }
  if (shared.y2 == shared.y1 && wide) {
    return abutting_agreement(a, b, shared, Axis::kY, metric);
  }
  return 0.0;
}

void PartJoiner::reset(const std::vector<std::uint32_t>& parts,
                       const std::vector<std::uint32_t>& tile_of,
                       std::size_t items) {
  tile_of_ = &tile_of;
  parent_.resize(items);
  size_.resize(items);
  next_.resize(items);
  // Clearing a set costs its buckets, however few keys it holds: a set
  // grown on a crowded sample is not kept for the next ones.
  if (tiles_of_.bucket_count() > 8 * (parts.size() + 8)) {
    tiles_of_ = std::unordered_set<std::uint64_t>();
  } else {
    tiles_of_.clear();
  }
  for (std::uint32_t p : parts) {
    parent_[p] = next_[p] = p;
    size_[p] = 1;
    tiles_of_.insert(tile_key(p, tile_of[p]));
  }
}

void PartJoiner::join_best_first(std::vector<PartPair>& pairs) {
  std::sort(pairs.begin(), pairs.end(),
            [](const PartPair& x, const PartPair& y) {
              if (x.agreement != y.agreement) return x.agreement > y.agreement;
              if (x.a != y.a) return x.a < y.a;
              return x.b < y.b;
            });
  for (const PartPair& pair : pairs) {
    const std::uint32_t r = find(pair.a), s = find(pair.b);
    if (r != s && !share_tile(r, s)) join(r, s);
  }
}

std::uint32_t PartJoiner::find(std::uint32_t k) {
  while (parent_[k] != k) {
    parent_[k] = parent_[parent_[k]];
    k = parent_[k];
  }
  return k;
}

// Whether the groups of roots r and s hold parts of a common tile.
bool PartJoiner::share_tile(std::uint32_t r, std::uint32_t s) const {
  if (size_[r] > size_[s]) std::swap(r, s);
  std::uint32_t m = r;
  do {
    if (tiles_of_.count(tile_key(s, (*tile_of_)[m])) > 0) return true;
    m = next_[m];
  } while (m != r);
  return false;
}

// Unites the groups of roots r and s, the smaller into the larger.
void PartJoiner::join(std::uint32_t r, std::uint32_t s) {
  if (size_[r] > size_[s]) std::swap(r, s);
  std::uint32_t m = r;
  do {
    tiles_of_.insert(tile_key(s, (*tile_of_)[m]));
    m = next_[m];
  } while (m != r);
  parent_[r] = s;
  size_[s] += size_[r];
  std::swap(next_[r], next_[s]);  // splices the two member rings
}

}  // namespace morvell::merge
