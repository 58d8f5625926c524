/*
 * Builds the trees that the searches walk, one for each key. Either layout first puts the entries
 * into work_ grouped by ascending key, then splits each key's run recursively and appends the
 * nodes to nodes_. The median layout goes on reordering work_ as it splits, while the curve layout
 * sorts once and then only cuts. build() copies work_ into boxes_, order_ and ids_ last, so a
 * node's [begin, end) holds for those arrays too. The buffers are members kept between builds and
 * some change their role midway, so each step has to reset what it reads.
 */
#include "merge/box_index.h"

#include <algorithm>
#include <array>

#include "merge/radix_sort.h"

namespace morvell::merge {

void BoxIndex::build(const std::vector<Entry>& entries, Layout layout) {
  // Slots and entries are 32-bit numbers and kNone is the largest of them, so the count has to
  // stay below 2^32.
  const auto count = static_cast<std::uint32_t>(entries.size());
  nodes_.clear();
  keys_.clear();
  roots_.clear();
  if (layout == Layout::kCurve) {
    sort_by_curve(entries);
    // Only an estimate to spare regrowth, from leaves half full: 1000 boxes of 3 keys reserve 2 *
    // (125 + 3) = 256 nodes. Smaller leaves can need more, and the vector then grows.
    nodes_.reserve(2 * (count / (kLeafSize / 2) + keys_.size()));
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      roots_.push_back(static_cast<std::uint32_t>(nodes_.size()));
      nodes_.emplace_back();
      // starts_ has one element more than keys_, so k + 1 is valid for the last key.
      build_run(roots_.back(), starts_[k], starts_[k + 1]);
    }
  } else {
    build_by_median(entries);
  }
  boxes_.resize(count);
  order_.resize(count);
  ids_.resize(count);
  // Has to follow the splitting, because nth_element still moves boxes within work_.
  for (std::uint32_t e = 0; e < count; ++e) {
    boxes_[e] = work_[e].box;
    order_[e] = work_[e].entry;
    ids_[e] = work_[e].id;
  }
}

void BoxIndex::build_by_median(const std::vector<Entry>& entries) {
  const auto count = static_cast<std::uint32_t>(entries.size());
  sort_by_key(entries);
  work_.resize(count);
  for (std::uint32_t e = 0; e < count; ++e) {
    const Entry& entry = entries[by_key_[e].second];
    work_[e] = Filed{entry.box, by_key_[e].second, entry.id};
  }
  // Each pass takes one run of equal keys. by_key_ ascends, so keys_ does too, as the binary
  // search in root_of() needs.
  for (std::uint32_t begin = 0; begin < count;) {
    std::uint32_t end = begin + 1;
    while (end < count && by_key_[end].first == by_key_[begin].first) ++end;
    keys_.push_back(by_key_[begin].first);
    roots_.push_back(static_cast<std::uint32_t>(nodes_.size()));
    nodes_.emplace_back();
    build_node(roots_.back(), begin, end);
    begin = end;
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
    // Neighbouring entries often share a key; the test skips the search for them. The two loops
    // below use the same shortcut.
    if (e > 0 && key == entries[e - 1].key) continue;
    const auto it = std::lower_bound(distinct_.begin(), distinct_.end(), key);
    if (it != distinct_.end() && *it == key) continue;
    // One distinct key more than counting allows: everything is sorted as pairs instead. Ties fall
    // to the entry's place, so the order is the same.
    if (distinct_.size() == kCountedKeys) {
      for (std::uint32_t k = 0; k < count; ++k) {
        by_key_[k] = {entries[k].key, k};
      }
      std::sort(by_key_.begin(), by_key_.end());
      return;
    }
    distinct_.insert(it, key);
  }
  // Counts go one place up, so that the running sum turns them into starts. Keys 7, 9, 7 count as
  // {0, 2, 1} and sum to {0, 2, 3}: key 7 starts at 0 and key 9 at 2.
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
    // The start serves as the key's write position and moves on with each entry. Afterwards
    // starts_ holds the ends of the runs, no longer their starts.
    by_key_[starts_[last]++] = {entries[e].key, e};
  }
}

namespace {

// A box's centre across and down, doubled.
double centre_x(const Rect& b) { return b.x1 + b.x2; }
double centre_y(const Rect& b) { return b.y1 + b.y2; }

}  // namespace

// The range must not be empty, as the bounds start from its first box. Nodes are reached by index
// throughout, since emplace_back() can move nodes_ and leave a reference dangling.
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
  // A leaf keeps left == kNone, which is how the searches recognize it.
  if (end - begin <= kLeafSize) return;

  // Halves by the centres along the axis where they spread most.
  const std::uint32_t mid = begin + (end - begin) / 2;
  if (cx_hi - cx_lo >= cy_hi - cy_lo) {
    // This only partitions: centres before mid are no greater than the one at mid, those after it
    // no less. The cut is by count, so the halves shrink even when all centres coincide, and the
    // recursion ends.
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
  // Both children are appended before either is filled, so they stay adjacent and one index names
  // the pair.
  const auto left = static_cast<std::uint32_t>(nodes_.size());
  nodes_[node].left = left;
  nodes_.emplace_back();
  nodes_.emplace_back();
  build_node(left, begin, mid);
  build_node(left + 1, mid, end);
}

namespace {

// The bits of a 16-bit value spread to the even bits of 32.
std::uint32_t spread(std::uint32_t v) {
  // Each step moves the upper half of every group of bits away from the lower: 8, 4, 2, then 1
  // place. 0b1011 (11) becomes 0b1000101 (69).
  v &= 0xffff;
  v = (v | (v << 8)) & 0x00ff00ffu;
  v = (v | (v << 4)) & 0x0f0f0f0fu;
  v = (v | (v << 2)) & 0x33333333u;
  v = (v | (v << 1)) & 0x55555555u;
  return v;
}

// From this many boxes the curve's codes are sorted by radix.
constexpr std::uint32_t kRadixFrom = 2048;

// Keys spanning fewer values than this are placed through a table.
constexpr std::uint64_t kTabledKeys = 1 << 16;

}  // namespace

void BoxIndex::sort_by_curve(const std::vector<Entry>& entries) {
  const auto count = static_cast<std::uint32_t>(entries.size());
  work_.resize(count);
  // For no entries starts_ is left as {0} and keys_ empty, and build() then makes no nodes. The
  // return has to come before entries[0] is read.
  starts_.assign(1, 0);
  if (count == 0) return;
  // Each entry's key as its place among the keys, ascending.
  std::int64_t low = entries[0].key, high = low;
  double cx_lo = centre_x(entries[0].box), cx_hi = cx_lo;
  double cy_lo = centre_y(entries[0].box), cy_hi = cy_lo;
  for (const Entry& e : entries) {
    low = std::min(low, e.key);
    high = std::max(high, e.key);
    cx_lo = std::min(cx_lo, centre_x(e.box));
    cx_hi = std::max(cx_hi, centre_x(e.box));
    cy_lo = std::min(cy_lo, centre_y(e.box));
    cy_hi = std::max(cy_hi, centre_y(e.box));
  }
  // Subtracted as unsigned, because the distance between two signed keys can exceed the signed
  // range.
  const std::uint64_t span =
      static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
  distinct_.clear();
  places_.resize(count);
  if (span < kTabledKeys) {
    // The table first marks which keys occur, then holds their places. Keys 3, 7, 3 have span 4,
    // mark elements 0 and 4, and get the places 0, 1, 0.
    place_scratch_.assign(span + 1, 0);
    for (const Entry& e : entries) {
      place_scratch_[static_cast<std::uint64_t>(e.key - low)] = 1;
    }
    std::uint32_t next = 0;
    for (std::uint64_t v = 0; v <= span; ++v) {
      if (place_scratch_[v] == 0) continue;
      distinct_.push_back(low + static_cast<std::int64_t>(v));
      place_scratch_[v] = next++;
    }
    for (std::uint32_t e = 0; e < count; ++e) {
      places_[e] =
          place_scratch_[static_cast<std::uint64_t>(entries[e].key - low)];
    }
  } else {
    // Keys too far apart for a table: sorted, made unique, and each entry's place found by binary
    // search.
    for (const Entry& e : entries) distinct_.push_back(e.key);
    std::sort(distinct_.begin(), distinct_.end());
    distinct_.erase(std::unique(distinct_.begin(), distinct_.end()),
                    distinct_.end());
    for (std::uint32_t e = 0; e < count; ++e) {
      places_[e] = static_cast<std::uint32_t>(
          std::lower_bound(distinct_.begin(), distinct_.end(), entries[e].key) -
          distinct_.begin());
    }
  }
  // (key's place, Z-order code of the centre on a 2^16 grid), sorted by
  // bytes from the lowest, stably, with the entries along.
  const double fx = cx_hi > cx_lo ? 65535.0 / (cx_hi - cx_lo) : 0.0;
  // An axis without spread gets factor 0 instead of a division by zero, and every box falls in
  // cell 0 there.
  const double fy = cy_hi > cy_lo ? 65535.0 / (cy_hi - cy_lo) : 0.0;
  codes_.resize(count);
  for (std::uint32_t e = 0; e < count; ++e) {
    const Rect& b = entries[e].box;
    // The cap matters because spread() keeps 16 bits: a product rounded up to 65536 would land in
    // cell 0, at the opposite edge.
    const auto qx = static_cast<std::uint32_t>(
        std::min((centre_x(b) - cx_lo) * fx, 65535.0));
    const auto qy = static_cast<std::uint32_t>(
        std::min((centre_y(b) - cy_lo) * fy, 65535.0));
    // The key's place fills the upper half, so sorting groups by key before the curve counts.
    // Below it x takes the even bits and y the odd: cells 3 and 1 give 0b101 | 0b10 = 7.
    codes_[e] =
        (std::uint64_t{places_[e]} << 32) | spread(qx) | (spread(qy) << 1);
    // From here places_ holds entry numbers to be carried along by the sort; the key's place has
    // just gone into the code.
    places_[e] = e;
  }
  if (count < kRadixFrom) {
    // Few boxes: a comparison sort of (code, entry), the same order.
    coded_.resize(count);
    for (std::uint32_t e = 0; e < count; ++e) coded_[e] = {codes_[e], e};
    std::sort(coded_.begin(), coded_.end());
    for (std::uint32_t e = 0; e < count; ++e) {
      codes_[e] = coded_[e].first;
      places_[e] = coded_[e].second;
    }
  } else {
    // Sorts only the bits in use: 32 of the curve, plus those the largest place needs. Three keys
    // have largest place 2, which makes 34 bits; a single key needs 32.
    int bits = 32;
    while (bits < 64 && (distinct_.size() - 1) >> (bits - 32) != 0) ++bits;
    radix_sort(codes_, places_, code_scratch_, place_scratch_, bits);
  }
  for (std::uint32_t e = 0; e < count; ++e) {
    const Entry& entry = entries[places_[e]];
    work_[e] = Filed{entry.box, places_[e], entry.id};
    // A change in the upper half is where the next key's run starts. Runs of 2 and 3 boxes leave
    // starts_ as {0, 2, 5} once the count is added.
    if (e > 0 && (codes_[e] >> 32) != (codes_[e - 1] >> 32)) {
      starts_.push_back(e);
    }
  }
  starts_.push_back(count);
  keys_ = distinct_;
}

void BoxIndex::build_run(std::uint32_t node, std::uint32_t begin,
                         std::uint32_t end) {
  nodes_[node].begin = begin;
  nodes_[node].end = end;
  if (end - begin <= kLeafSize) {
    Rect bounds = work_[begin].box;
    for (std::uint32_t e = begin + 1; e < end; ++e) {
      const Rect& b = work_[e].box;
      bounds.x1 = std::min(bounds.x1, b.x1);
      bounds.y1 = std::min(bounds.y1, b.y1);
      bounds.x2 = std::max(bounds.x2, b.x2);
      bounds.y2 = std::max(bounds.y2, b.y2);
    }
    nodes_[node].bounds = bounds;
    return;
  }
  // The run is cut where the curve crosses the largest cell boundary
  // within its middle third, so that each half holds whole cells where it
  // can; the third keeps the depth within log base 1.5 of the count.
  const std::uint32_t third = (end - begin) / 3;
  std::uint32_t mid = begin + third;
  // The highest bit in which neighbouring codes differ tells how large a cell boundary lies
  // between them: 7 ^ 8 is 15, 8 ^ 9 only 1. Within a run the key bits are equal and cancel.
  std::uint64_t widest = codes_[mid - 1] ^ codes_[mid];
  for (std::uint32_t e = mid + 1; e <= end - third; ++e) {
    const std::uint64_t step = codes_[e - 1] ^ codes_[e];
    // Strictly greater, so the first of equal steps wins. With all codes the same the cut stays at
    // the first third.
    if (step > widest) {
      widest = step;
      mid = e;
    }
  }
  const auto left = static_cast<std::uint32_t>(nodes_.size());
  nodes_[node].left = left;
  nodes_.emplace_back();
  nodes_.emplace_back();
  build_run(left, begin, mid);
  build_run(left + 1, mid, end);
  // Taken only after both subtrees are built: the children's bounds exist by then, and no later
  // append can move the nodes referred to.
  const Rect& a = nodes_[left].bounds;
  const Rect& b = nodes_[left + 1].bounds;
  nodes_[node].bounds = Rect{std::min(a.x1, b.x1), std::min(a.y1, b.y1),
                             std::max(a.x2, b.x2), std::max(a.y2, b.y2)};
}

std::uint32_t BoxIndex::root_of(std::int64_t key) const {
  const auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
  // lower_bound() gives the first key not below the one sought, so a key that was not filed has to
  // be told apart here.
  if (it == keys_.end() || *it != key) return kNone;
  return roots_[static_cast<std::size_t>(it - keys_.begin())];
}

}  // namespace morvell::merge
