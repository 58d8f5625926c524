// A stable least-significant-digit radix sort of values by 64-bit keys,
// for the merge's sorts of many boxes: 11 bits a pass, and passes over
// digits that every key shares are skipped. Nothing thrown but
// std::bad_alloc.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace morvell::merge {

// Sorts keys ascending and values along, stably, using the scratch
// vectors; only the lowest `bits` bits of the keys are looked at.
template <class T>
void radix_sort(std::vector<std::uint64_t>& keys, std::vector<T>& values,
                std::vector<std::uint64_t>& key_scratch,
                std::vector<T>& value_scratch, int bits = 64) {
  constexpr int kDigit = 11;
  constexpr std::uint32_t kBuckets = 1u << kDigit;
  constexpr int kMaxDigits = (64 + kDigit - 1) / kDigit;
  const std::size_t n = keys.size();
  if (n < 2) return;
  const int digits = (bits + kDigit - 1) / kDigit;
  std::vector<std::array<std::uint32_t, kBuckets>> counts(
      static_cast<std::size_t>(digits));
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t key = keys[k];
    for (int d = 0; d < digits && d < kMaxDigits; ++d) {
      ++counts[static_cast<std::size_t>(d)]
              [(key >> (kDigit * d)) & (kBuckets - 1)];
    }
  }
  key_scratch.resize(n);
  value_scratch.resize(n);
  for (int d = 0; d < digits; ++d) {
    std::array<std::uint32_t, kBuckets>& at =
        counts[static_cast<std::size_t>(d)];
    const int shift = kDigit * d;
    if (at[(keys[0] >> shift) & (kBuckets - 1)] == n) continue;
    std::uint32_t sum = 0;
    for (std::uint32_t& c : at) {
      const std::uint32_t here = c;
      c = sum;
      sum += here;
    }
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t to = at[(keys[k] >> shift) & (kBuckets - 1)]++;
      key_scratch[to] = keys[k];
      value_scratch[to] = values[k];
    }
    keys.swap(key_scratch);
    values.swap(value_scratch);
  }
}

}  // namespace morvell::merge
