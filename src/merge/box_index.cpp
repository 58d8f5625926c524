#include "merge/box_index.h"

#include <algorithm>

namespace morvell::merge {

void BoxIndex::build(const std::vector<Entry>& entries) {
  const auto count = static_cast<std::uint32_t>(entries.size());
  nodes_.clear();
  keys_.clear();
  roots_.clear();
  by_key_.resize(count);
  cx_.resize(count);
  cy_.resize(count);
  for (std::uint32_t e = 0; e < count; ++e) {
    by_key_[e] = {entries[e].key, e};
    cx_[e] = entries[e].box.x1 + entries[e].box.x2;
    cy_[e] = entries[e].box.y1 + entries[e].box.y2;
  }
  std::sort(by_key_.begin(), by_key_.end());
  order_.resize(count);
  for (std::uint32_t e = 0; e < count; ++e) order_[e] = by_key_[e].second;
  for (std::uint32_t begin = 0; begin < count;) {
    std::uint32_t end = begin + 1;
    while (end < count && by_key_[end].first == by_key_[begin].first) ++end;
    keys_.push_back(by_key_[begin].first);
    roots_.push_back(static_cast<std::uint32_t>(nodes_.size()));
    nodes_.emplace_back();
    build_node(entries, roots_.back(), begin, end);
    begin = end;
  }
  boxes_.resize(count);
  ids_.resize(count);
  for (std::uint32_t e = 0; e < count; ++e) {
    boxes_[e] = entries[order_[e]].box;
    ids_[e] = entries[order_[e]].id;
  }
}

void BoxIndex::build_node(const std::vector<Entry>& entries, std::uint32_t node,
                          std::uint32_t begin, std::uint32_t end) {
  Rect bounds = entries[order_[begin]].box;
  double cx_lo = cx_[order_[begin]], cx_hi = cx_lo;
  double cy_lo = cy_[order_[begin]], cy_hi = cy_lo;
  for (std::uint32_t e = begin + 1; e < end; ++e) {
    const std::uint32_t k = order_[e];
    const Rect& b = entries[k].box;
    bounds.x1 = std::min(bounds.x1, b.x1);
    bounds.y1 = std::min(bounds.y1, b.y1);
    bounds.x2 = std::max(bounds.x2, b.x2);
    bounds.y2 = std::max(bounds.y2, b.y2);
    cx_lo = std::min(cx_lo, cx_[k]);
    cx_hi = std::max(cx_hi, cx_[k]);
    cy_lo = std::min(cy_lo, cy_[k]);
    cy_hi = std::max(cy_hi, cy_[k]);
  }
  nodes_[node].bounds = bounds;
  nodes_[node].begin = begin;
  nodes_[node].end = end;
  if (end - begin <= kLeafSize) return;

  // Halves by the centres along the axis where they spread most.
  const std::vector<double>& centre =
      cx_hi - cx_lo >= cy_hi - cy_lo ? cx_ : cy_;
  const std::uint32_t mid = begin + (end - begin) / 2;
  std::nth_element(order_.begin() + begin, order_.begin() + mid,
                   order_.begin() + end,
                   [&centre](std::uint32_t a, std::uint32_t b) {
                     return centre[a] < centre[b];
                   });
  const auto left = static_cast<std::uint32_t>(nodes_.size());
  nodes_[node].left = left;
  nodes_.emplace_back();
  nodes_.emplace_back();
  build_node(entries, left, begin, mid);
  build_node(entries, left + 1, mid, end);
}

std::uint32_t BoxIndex::root_of(std::int64_t key) const {
  const auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
  if (it == keys_.end() || *it != key) return kNone;
  return roots_[static_cast<std::size_t>(it - keys_.begin())];
}

}  // namespace morvell::merge
