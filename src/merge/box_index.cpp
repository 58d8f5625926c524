#include "merge/box_index.h"

#include <algorithm>

namespace morvell::merge {

void BoxIndex::build(const std::vector<Entry>& entries) {
  const auto count = static_cast<std::uint32_t>(entries.size());
  nodes_.clear();
  keys_.clear();
  roots_.clear();
  sort_by_key(entries);
  work_.resize(count);
  for (std::uint32_t e = 0; e < count; ++e) {
    const Entry& entry = entries[by_key_[e].second];
    work_[e] = Filed{entry.box, by_key_[e].second, entry.id};
  }
  for (std::uint32_t begin = 0; begin < count;) {
    std::uint32_t end = begin + 1;
    while (end < count && by_key_[end].first == by_key_[begin].first) ++end;
    keys_.push_back(by_key_[begin].first);
    roots_.push_back(static_cast<std::uint32_t>(nodes_.size()));
    nodes_.emplace_back();
    build_node(roots_.back(), begin, end);
    begin = end;
  }
  boxes_.resize(count);
  order_.resize(count);
  ids_.resize(count);
  for (std::uint32_t e = 0; e < count; ++e) {
    boxes_[e] = work_[e].box;
    order_[e] = work_[e].entry;
    ids_[e] = work_[e].id;
  }
}

void BoxIndex::sort_by_key(const std::vector<Entry>& entries) {
  const auto count = static_cast<std::uint32_t>(entries.size());
  by_key_.resize(count);
  // A few keys (classes) are placed by counting, in entry order within
  // each: the order a sort of (key, entry) gives.
  distinct_.clear();
  for (std::uint32_t e = 0; e < count; ++e) {
    const std::int64_t key = entries[e].key;
    if (e > 0 && key == entries[e - 1].key) continue;
    const auto it = std::lower_bound(distinct_.begin(), distinct_.end(), key);
    if (it != distinct_.end() && *it == key) continue;
    if (distinct_.size() == kCountedKeys) {
      for (std::uint32_t k = 0; k < count; ++k) {
        by_key_[k] = {entries[k].key, k};
      }
      std::sort(by_key_.begin(), by_key_.end());
      return;
    }
    distinct_.insert(it, key);
  }
  starts_.assign(distinct_.size() + 1, 0);
  std::size_t last = 0;
  for (std::uint32_t e = 0; e < count; ++e) {
    if (e == 0 || entries[e].key != entries[e - 1].key) {
      last = static_cast<std::size_t>(
          std::lower_bound(distinct_.begin(), distinct_.end(), entries[e].key) -
          distinct_.begin());
    }
    ++starts_[last + 1];
  }
  for (std::size_t k = 1; k < starts_.size(); ++k) starts_[k] += starts_[k - 1];
  for (std::uint32_t e = 0; e < count; ++e) {
    if (e == 0 || entries[e].key != entries[e - 1].key) {
      last = static_cast<std::size_t>(
          std::lower_bound(distinct_.begin(), distinct_.end(), entries[e].key) -
          distinct_.begin());
    }
    by_key_[starts_[last]++] = {entries[e].key, e};
  }
}

namespace {

// A box's centre across and down, doubled.
double centre_x(const Rect& b) { return b.x1 + b.x2; }
double centre_y(const Rect& b) { return b.y1 + b.y2; }

}  // namespace

void BoxIndex::build_node(std::uint32_t node, std::uint32_t begin,
                          std::uint32_t end) {
  Rect bounds = work_[begin].box;
  double cx_lo = centre_x(bounds), cx_hi = cx_lo;
  double cy_lo = centre_y(bounds), cy_hi = cy_lo;
  for (std::uint32_t e = begin + 1; e < end; ++e) {
    const Rect& b = work_[e].box;
    bounds.x1 = std::min(bounds.x1, b.x1);
    bounds.y1 = std::min(bounds.y1, b.y1);
    bounds.x2 = std::max(bounds.x2, b.x2);
    bounds.y2 = std::max(bounds.y2, b.y2);
    cx_lo = std::min(cx_lo, centre_x(b));
    cx_hi = std::max(cx_hi, centre_x(b));
    cy_lo = std::min(cy_lo, centre_y(b));
    cy_hi = std::max(cy_hi, centre_y(b));
  }
  nodes_[node].bounds = bounds;
  nodes_[node].begin = begin;
  nodes_[node].end = end;
  if (end - begin <= kLeafSize) return;

  // Halves by the centres along the axis where they spread most.
  const std::uint32_t mid = begin + (end - begin) / 2;
  if (cx_hi - cx_lo >= cy_hi - cy_lo) {
    std::nth_element(work_.begin() + begin, work_.begin() + mid,
                     work_.begin() + end, [](const Filed& a, const Filed& b) {
                       return centre_x(a.box) < centre_x(b.box);
                     });
  } else {
    std::nth_element(work_.begin() + begin, work_.begin() + mid,
                     work_.begin() + end, [](const Filed& a, const Filed& b) {
                       return centre_y(a.box) < centre_y(b.box);
                     });
  }
  const auto left = static_cast<std::uint32_t>(nodes_.size());
  nodes_[node].left = left;
  nodes_.emplace_back();
  nodes_.emplace_back();
  build_node(left, begin, mid);
  build_node(left + 1, mid, end);
}

std::uint32_t BoxIndex::root_of(std::int64_t key) const {
  const auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
  if (it == keys_.end() || *it != key) return kNone;
  return roots_[static_cast<std::size_t>(it - keys_.begin())];
}

}  // namespace morvell::merge
