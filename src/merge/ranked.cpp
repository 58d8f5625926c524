#include "merge/ranked.h"

#include <algorithm>
#include <cstring>

#include "merge/radix_sort.h"

namespace morvell::merge {

namespace {

// From this many values the radix sort beats the comparison sort.
constexpr std::size_t kRadixFrom = 2048;

bool before(const Ranked& a, const Ranked& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.id < b.id;
}

// A key whose ascending order is the scores' descending order; -0 and +0
// share one.
std::uint64_t descending_key(double score) {
  std::uint64_t bits = 0;
  if (score != 0) std::memcpy(&bits, &score, sizeof bits);
  const std::uint64_t ascending =
      (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
  return ~ascending;
}

}  // namespace

void RankSorter::sort(std::vector<Ranked>& ranked) {
  const auto sorted_end =
      std::is_sorted_until(ranked.begin(), ranked.end(), before);
  if (sorted_end == ranked.end()) return;
  const auto sorted = static_cast<std::size_t>(sorted_end - ranked.begin());
  if (sorted >= ranked.size() / 2 && sorted >= kRadixFrom) {
    // A sorted head (the merge's groups often come so) is merged with
    // the sorted rest.
    scratch_.assign(sorted_end, ranked.end());
    sort_all(scratch_);
    merged_.resize(ranked.size());
    std::merge(ranked.begin(), sorted_end, scratch_.begin(), scratch_.end(),
               merged_.begin(), before);
    ranked.swap(merged_);
    return;
  }
  sort_all(ranked);
}

void RankSorter::sort_all(std::vector<Ranked>& ranked) {
  const std::size_t n = ranked.size();
  if (n < kRadixFrom) {
    std::sort(ranked.begin(), ranked.end(), before);
    return;
  }
  keys_.resize(n);
  for (std::size_t k = 0; k < n; ++k)
    keys_[k] = descending_key(ranked[k].score);
  radix_sort(keys_, ranked, key_scratch_, value_scratch_);
  // Equal scores keep their order of entry; put each run in id order.
  for (std::size_t k = 0; k < n;) {
    std::size_t end = k + 1;
    while (end < n && keys_[end] == keys_[k]) ++end;
    if (end - k > 1) {
      std::sort(ranked.begin() + static_cast<std::ptrdiff_t>(k),
                ranked.begin() + static_cast<std::ptrdiff_t>(end), before);
    }
    k = end;
  }
}

}  // namespace morvell::merge
