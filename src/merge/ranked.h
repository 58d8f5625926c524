// Items ranked for the merge's greedy passes and its output: higher score
// first, then reading order (lower id). Scores are finite; -0 and +0 are
// one score. Nothing here throws but std::bad_alloc.
#pragma once

#include <cstdint>
#include <vector>

namespace morvell::merge {

// An item's score and id; `at` goes along.
struct Ranked {
  double score = 0;
  std::uint32_t id = 0, at = 0;
};

// Sorts Ranked values best first, reusing its buffers. Large sets go
// through a radix sort of the scores (the order is total, so any sort gives
// the same result), small ones through a comparison sort; a sorted head is
// merged with the sorted rest.
class RankSorter {
 public:
  void sort(std::vector<Ranked>& ranked);

 private:
  void sort_all(std::vector<Ranked>& ranked);

  std::vector<Ranked> scratch_, merged_, value_scratch_;
  std::vector<std::uint64_t> keys_, key_scratch_;
};

}  // namespace morvell::merge
