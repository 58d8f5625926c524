// An index of boxes for the merge's searches: the filed boxes of one key (a
// class, or one key for every class) that meet a rectangle.
//
// The boxes of each key form a tree of nested bounds, built at once: a
// node's boxes are split in two, down to leaves of a few boxes, and
// each node keeps the bounds of its boxes. Two layouts split them:
// - by median: by their centres along the axis where the centres spread
//   most, at every node (n log n to build);
// - by curve: the boxes are laid once along a Z-order curve of their
//   centres (a radix sort) and each node's run of them is cut in two
//   where the curve crosses the widest cell boundary in the run's middle
//   third (about n to build, bounds found from the leaves up).
// The halves follow the boxes, so the tree adapts to any crowding: boxes
// that pile up in one place (thin strips side by side, boxes of many
// classes on one spot) are still told apart in about log n steps, and a
// query typically costs about log n plus the boxes it reports. Both
// layouts report the same boxes; only the order of the report differs.
//
// An index is rebuilt for each set of boxes and reuses its buffers; it
// holds no reference to the boxes filed. Nothing here throws but
// std::bad_alloc.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "merge/detections.h"

namespace morvell::merge {

class BoxIndex {
 public:
  struct Entry {
    Rect box;  // finite coordinates, x1 <= x2 and y1 <= y2
    std::int64_t key = 0;
    std::uint32_t id = 0;
  };

  enum class Layout { kMedian, kCurve };

  // Files these boxes in place of the ones filed before.
  void build(const std::vector<Entry>& entries,
             Layout layout = Layout::kMedian);

  // Calls f(id) once for every filed box of `key` that meets `r`: they
  // share at least a point (boxes that only touch meet).
  template <class F>
  void query(std::int64_t key, const Rect& r, F&& f) const {
    const std::uint32_t root = root_of(key);
    if (root == kNone) return;
    query_from(root, r, [&](std::uint32_t slot) { f(ids_[slot]); });
  }

  // Whether f(id) holds for a filed box of `key` that meets `r`, asking
  // no further once it does.
  template <class F>
  bool any(std::int64_t key, const Rect& r, F&& f) const {
    const std::uint32_t root = root_of(key);
    if (root == kNone) return false;
    bool found = false;
    query_from(root, r, [&](std::uint32_t slot) {
      if (!found && f(ids_[slot])) found = true;
      return found;
    });
    return found;
  }

  // The boxes filed, by slot: their place in the index, where the boxes of
  // one key are contiguous and boxes near each other are mostly near in
  // slots too. Each slot's box, its id, and its entry's place in the
  // vector given to build().
  std::uint32_t size() const { return static_cast<std::uint32_t>(ids_.size()); }
  const Rect& box_at(std::uint32_t slot) const { return boxes_[slot]; }
  std::uint32_t id_at(std::uint32_t slot) const { return ids_[slot]; }
  std::uint32_t entry_at(std::uint32_t slot) const { return order_[slot]; }

  // The number of keys filed (ascending, by their place k).
  std::size_t key_count() const { return keys_.size(); }

  // The buffers of each_meeting().
  struct MeetingBuffers {
    std::vector<std::uint32_t> hits, meeting;
    // The hits' boxes a coordinate at a time, padded to an even count
    // with a box that meets nothing.
    std::vector<double> x1, y1, x2, y2;
  };

  // Calls f(slot, first, last) for every filed box of the k-th key, in
  // slot order, with [first, last) the slots of the boxes of that key that
  // meet it in the order query() reports them, while f returns true. One
  // search per leaf finds what meets the leaf's bounds, so neighbours are
  // searched for together. False when f stopped it.
  template <class F>
  bool each_meeting(std::size_t k, MeetingBuffers& buffers, F&& f) const {
    std::vector<std::uint32_t>& hits = buffers.hits;
    std::vector<std::uint32_t>& meeting = buffers.meeting;
    // The leaves in slot order: left children first.
    std::array<std::uint32_t, 64> stack;
    std::size_t depth = 0;
    stack[depth++] = roots_[k];
    while (depth > 0) {
      const Node& leaf = nodes_[stack[--depth]];
      if (leaf.left != kNone) {
        stack[depth++] = leaf.left + 1;
        stack[depth++] = leaf.left;
        continue;
      }
      hits.clear();
      query_from(roots_[k], leaf.bounds,
                 [&](std::uint32_t slot) { hits.push_back(slot); });
      const std::size_t n = hits.size(), padded = n + (n & 1);
      meeting.resize(padded);
      buffers.x1.resize(padded);
      buffers.y1.resize(padded);
      buffers.x2.resize(padded);
      buffers.y2.resize(padded);
      for (std::size_t h = 0; h < n; ++h) {
        const Rect& b = boxes_[hits[h]];
        buffers.x1[h] = b.x1;
        buffers.y1[h] = b.y1;
        buffers.x2[h] = b.x2;
        buffers.y2[h] = b.y2;
      }
      if (padded != n) {
        constexpr double kFar = std::numeric_limits<double>::infinity();
        buffers.x1[n] = buffers.y1[n] = kFar;
        buffers.x2[n] = buffers.y2[n] = -kFar;
        hits.push_back(kNone);
      }
      for (std::uint32_t e = leaf.begin; e < leaf.end; ++e) {
        // Every box that meets this one meets the leaf's bounds, and the
        // search reports them in the same order.
        const std::size_t count = meeting_hits(boxes_[e], buffers, padded);
        if (!f(e, meeting.data(), meeting.data() + count)) return false;
      }
    }
    return true;
  }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // Leaves hold at most this many boxes.
  static constexpr std::uint32_t kLeafSize = 16;

  // A node holds boxes_[begin, end); an inner node's children are the
  // nodes left and left + 1.
  struct Node {
    Rect bounds;
    std::uint32_t begin = 0, end = 0;
    std::uint32_t left = kNone;
  };

  // Calls f(slot) for the boxes under `root` that meet `r`; stops when f
  // returns true, where it returns a bool.
  template <class F>
  void query_from(std::uint32_t root, const Rect& r, F&& f) const {
    // Median splits keep the depth within 32 for up to 2^32 boxes, cuts
    // within the middle third (the curve) within 50.
    std::array<std::uint32_t, 64> stack;
    std::size_t depth = 0;
    stack[depth++] = root;
    while (depth > 0) {
      const Node& n = nodes_[stack[--depth]];
      if (!meets(n.bounds, r)) continue;
      if (n.left == kNone) {
        // The leaf's hits first, without a branch per box.
        std::array<std::uint32_t, kLeafSize> hits;
        std::uint32_t count = 0;
        for (std::uint32_t e = n.begin; e < n.end; ++e) {
          hits[count] = e;
          count += meets(boxes_[e], r);
        }
        for (std::uint32_t k = 0; k < count; ++k) {
          if constexpr (std::is_same_v<decltype(f(hits[k])), bool>) {
            if (f(hits[k])) return;
          } else {
            f(hits[k]);
          }
        }
        continue;
      }
      stack[depth++] = n.left;
      stack[depth++] = n.left + 1;
    }
  }

  // Writes to buffers.meeting the hits (of `count`, even) whose boxes
  // meet `box`, in order; returns how many.
  static std::size_t meeting_hits(const Rect& box, MeetingBuffers& buffers,
                                  std::size_t count) {
    const double* x1 = buffers.x1.data();
    const double* y1 = buffers.y1.data();
    const double* x2 = buffers.x2.data();
    const double* y2 = buffers.y2.data();
    const std::uint32_t* hits = buffers.hits.data();
    std::uint32_t* out = buffers.meeting.data();
    std::size_t met = 0;
#ifdef __SSE2__
    // Two hits a step.
    const __m128d bx1 = _mm_set1_pd(box.x1), by1 = _mm_set1_pd(box.y1);
    const __m128d bx2 = _mm_set1_pd(box.x2), by2 = _mm_set1_pd(box.y2);
    for (std::size_t h = 0; h < count; h += 2) {
      const __m128d across =
          _mm_and_pd(_mm_cmple_pd(_mm_loadu_pd(x1 + h), bx2),
                     _mm_cmple_pd(bx1, _mm_loadu_pd(x2 + h)));
      const __m128d down = _mm_and_pd(_mm_cmple_pd(_mm_loadu_pd(y1 + h), by2),
                                      _mm_cmple_pd(by1, _mm_loadu_pd(y2 + h)));
      const int mask = _mm_movemask_pd(_mm_and_pd(across, down));
      out[met] = hits[h];
      met += static_cast<std::size_t>(mask & 1);
      out[met] = hits[h + 1];
      met += static_cast<std::size_t>(mask >> 1);
    }
#else
    for (std::size_t h = 0; h < count; ++h) {
      out[met] = hits[h];
      met += static_cast<std::size_t>((x1[h] <= box.x2) & (box.x1 <= x2[h]) &
                                      (y1[h] <= box.y2) & (box.y1 <= y2[h]));
    }
#endif
    return met;
  }

  static bool meets(const Rect& a, const Rect& b) {
    return (a.x1 <= b.x2) & (b.x1 <= a.x2) & (a.y1 <= b.y2) & (b.y1 <= a.y2);
  }

  // At most this many keys are sorted by counting.
  static constexpr std::size_t kCountedKeys = 64;

  // Fills work_ by key, then each key's subtree by median.
  void build_by_median(const std::vector<Entry>& entries);
  // Fills by_key_ with the entries' (key, place), ascending.
  void sort_by_key(const std::vector<Entry>& entries);
  // Fills work_ with the entries by key, then along the curve, and
  // keys_ with the keys.
  void sort_by_curve(const std::vector<Entry>& entries);
  // Makes the subtree of the boxes work_[begin, end) at nodes_[node].
  void build_node(std::uint32_t node, std::uint32_t begin, std::uint32_t end);
  // The same, for boxes along the curve: halves of the run, and bounds.
  void build_run(std::uint32_t node, std::uint32_t begin, std::uint32_t end);
  std::uint32_t root_of(std::int64_t key) const;

  // While building: entries by key, then the boxes filed in the order of
  // the tree, each with its entry's place in build()'s vector and its id.
  struct Filed {
    Rect box;
    std::uint32_t entry = 0, id = 0;
  };
  std::vector<std::pair<std::int64_t, std::uint32_t>> by_key_;
  std::vector<std::int64_t> distinct_;  // the keys, while counting
  std::vector<std::uint32_t> starts_;
  std::vector<Filed> work_;
  // While laying boxes along the curve: (key's place, curve code) and
  // entry, sorted.
  std::vector<std::uint64_t> codes_, code_scratch_;
  std::vector<std::uint32_t> places_, place_scratch_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> coded_;
  // The entries (their places in build()'s vector), boxes and ids in the
  // order of the tree.
  std::vector<std::uint32_t> order_;
  std::vector<Rect> boxes_;
  std::vector<std::uint32_t> ids_;
  std::vector<Node> nodes_;
  std::vector<std::int64_t> keys_;    // the keys filed, ascending
  std::vector<std::uint32_t> roots_;  // each key's root node
};

}  // namespace morvell::merge
