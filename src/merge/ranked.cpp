#include "merge/ranked.h"

#include <algorithm>
#include <array>
#include <cstring>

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
  if (std::is_sorted(ranked.begin(), ranked.end(), before)) return;
  const std::size_t n = ranked.size();
  if (n < kRadixFrom) {
    std::sort(ranked.begin(), ranked.end(), before);
    return;
  }
  // A stable sort by score, byte by byte from the lowest; bytes that every
  // key shares are skipped.
  keys_.resize(n);
  key_scratch_.resize(n);
  scratch_.resize(n);
  std::array<std::array<std::uint32_t, 256>, 8> counts{};
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t key = descending_key(ranked[k].score);
    keys_[k] = key;
    for (int b = 0; b < 8; ++b) ++counts[b][(key >> (8 * b)) & 0xff];
  }
  for (int b = 0; b < 8; ++b) {
    std::array<std::uint32_t, 256>& count = counts[b];
    if (count[(keys_[0] >> (8 * b)) & 0xff] == n) continue;
    std::uint32_t sum = 0;
    for (std::uint32_t& c : count) {
      const std::uint32_t here = c;
      c = sum;
      sum += here;
    }
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t to = count[(keys_[k] >> (8 * b)) & 0xff]++;
      key_scratch_[to] = keys_[k];
      scratch_[to] = ranked[k];
    }
    keys_.swap(key_scratch_);
    ranked.swap(scratch_);
  }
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
