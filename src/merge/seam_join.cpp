#include "merge/seam_join.h"

#include <algorithm>
#include <optional>

#include "merge/rect_ops.h"

namespace morvell::merge {

namespace {

// The places of the sides in SideTolerances.
constexpr std::size_t kLeftAt = 0, kTopAt = 1, kRightAt = 2, kBottomAt = 3;

// The smallest value of `sorted` in (lo, hi], or none.
std::optional<std::int64_t> first_in(const std::vector<std::int64_t>& sorted,
                                     std::int64_t lo, std::int64_t hi) {
  const auto it = std::upper_bound(sorted.begin(), sorted.end(), lo);
  if (it == sorted.end() || *it > hi) return std::nullopt;
  return *it;
}

// The largest value of `sorted` in [lo, hi), or none.
std::optional<std::int64_t> last_in(const std::vector<std::int64_t>& sorted,
                                    std::int64_t lo, std::int64_t hi) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), hi);
  if (it == sorted.begin() || *--it < lo) return std::nullopt;
  return *it;
}

std::vector<std::int64_t> sorted_unique(std::vector<std::int64_t> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

}  // namespace

std::vector<SideTolerances> seam_tolerances(const Manifest& manifest,
                                            const ManifestSample& sample,
                                            const SeamTolerance& tolerance) {
  std::vector<std::int64_t> x1s, y1s, x2s, y2s;
  for (std::size_t k : sample.tiles) {
    const ManifestTile& t = manifest.tiles()[k];
    x1s.push_back(t.x1);
    y1s.push_back(t.y1);
    x2s.push_back(t.x2);
    y2s.push_back(t.y2);
  }
  x1s = sorted_unique(std::move(x1s));
  y1s = sorted_unique(std::move(y1s));
  x2s = sorted_unique(std::move(x2s));
  y2s = sorted_unique(std::move(y2s));
  auto at = [&](bool seam, std::int64_t overlap) {
    if (!seam) return kNoSeam;
    if (!tolerance.of_overlap) return tolerance.value;
    return std::max(1.0, tolerance.value * static_cast<double>(overlap));
  };
  std::vector<SideTolerances> out;
  out.reserve(sample.tiles.size());
  for (std::size_t k : sample.tiles) {
    const ManifestTile& t = manifest.tiles()[k];
    // The nearest tiles across a seam end (or start) closest to it.
    const auto left = last_in(x2s, t.x1, t.x2);
    const auto top = last_in(y2s, t.y1, t.y2);
    const auto right = first_in(x1s, t.x1, t.x2);
    const auto bottom = first_in(y1s, t.y1, t.y2);
    out.push_back(SideTolerances{
        at(t.x1 > 0, left ? *left - t.x1 : 0),
        at(t.y1 > 0, top ? *top - t.y1 : 0),
        at(t.x2 < t.picture_width, right ? t.x2 - *right : 0),
        at(t.y2 < t.picture_height, bottom ? t.y2 - *bottom : 0)});
  }
  return out;
}

std::uint8_t cut_sides(const Rect& box, double w, double h,
                       const SideTolerances& tolerances) {
  const double left = tolerances[kLeftAt], top = tolerances[kTopAt];
  const double right = tolerances[kRightAt], bottom = tolerances[kBottomAt];
  std::uint8_t cut = 0;
  if (left != kNoSeam && box.x1 <= left) cut |= kLeft;
  if (top != kNoSeam && box.y1 <= top) cut |= kTop;
  if (right != kNoSeam && box.x2 >= w - right) cut |= kRight;
  if (bottom != kNoSeam && box.y2 >= h - bottom) cut |= kBottom;
  return cut;
}

double seam_agreement(const PartView& a, const PartView& b,
                      MatchMetric metric) {
  const Rect shared = intersect(a.tile, b.tile);
  // Only tiles side by side (sharing the whole height of one of them) or
  // stacked (the whole width) are compared. Tiles that share a corner
  // only are not: two large objects that both fill that corner would
  // agree there, and a part of one object reaches its diagonal neighbour
  // through the tiles beside both.
  const bool full_height =
      shared.height() >= std::min(a.tile.height(), b.tile.height());
  const bool full_width =
      shared.width() >= std::min(a.tile.width(), b.tile.width());
  if (!full_height && !full_width) return 0.0;
  const bool wide = shared.x2 > shared.x1;
  const bool high = shared.y2 > shared.y1;
  if (full_height != full_width) {
    // The seam between them runs along `along`. Two pieces of one object
    // that it cuts each span the tiles' shared band across, to within the
    // tolerance at the seam: they agree by their extents along it.
    const Axis across = full_height ? Axis::kX : Axis::kY;
    const Axis along = other(across);
    const bool a_first = lo(a.tile, across) < lo(b.tile, across);
    const std::size_t before = across == Axis::kX ? kRightAt : kBottomAt;
    const std::size_t after = across == Axis::kX ? kLeftAt : kTopAt;
    const double t = std::max(a.tolerances[a_first ? before : after],
                              b.tolerances[a_first ? after : before]);
    auto spans = [&](const Rect& r) {
      return t >= 0 && lo(r, across) <= lo(shared, across) + t &&
             hi(r, across) >= hi(shared, across) - t;
    };
    if (spans(a.box) && spans(b.box)) {
      return interval_metric(std::max(lo(a.box, along), lo(shared, along)),
                             std::min(hi(a.box, along), hi(shared, along)),
                             std::max(lo(b.box, along), lo(shared, along)),
                             std::min(hi(b.box, along), hi(shared, along)),
                             metric);
    }
  }
  if (wide && high) {
    return match_metric(intersect(a.box, shared), intersect(b.box, shared),
                        metric);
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
