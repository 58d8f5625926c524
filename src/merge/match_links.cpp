/*
 * Collects, for each box of an index, links to the later boxes it matches, as spans into one
 * shared array. The work is capped by a budget; when find() returns false, the links may be
 * partial.
 */
#include "merge/match_links.h"

#include <algorithm>

#include "merge/rect_ops.h"

namespace morvell::merge {

bool MatchLinks::find(const BoxIndex& index, MatchMetric metric,
                      double threshold, const std::vector<char>& unmatched,
                      std::size_t budget) {
  const std::uint32_t count = index.size();
  // Entry numbers must stay below kUnmatched, which is OR-ed into links as a flag.
  if (count >= kUnmatched) return false;
  // A single query adds fewer than kUnmatched links past the budget, so
  // the links stay countable in 32 bits.
  budget = std::min<std::size_t>(budget, kUnmatched);
  spans_.resize(count);
  links_.clear();
  const bool some_unmatched = !unmatched.empty();
  std::size_t met = 0;
  for (std::size_t k = 0; k < index.key_count(); ++k) {
    const bool within = index.each_meeting(
        k, buffers_,
        [&](std::uint32_t slot, const std::uint32_t* first,
            const std::uint32_t* last) {
          // Counts every box met, before any filtering, so the budget limits work and not just
          // links.
          met += static_cast<std::size_t>(last - first);
          const std::uint32_t r = index.entry_at(slot);
          const Rect& box = index.box_at(slot);
          const bool r_unmatched = some_unmatched && unmatched[r] != 0;
          const auto at = static_cast<std::uint32_t>(links_.size());
          for (const std::uint32_t* other = first; other != last; ++other) {
            const std::uint32_t q = index.entry_at(*other);
            // Keeps a pair only from its lower entry, so it is linked once.
            if (q <= r) continue;
            if (r_unmatched && unmatched[q] != 0) {
              // Two unmatched boxes are linked by meeting alone, flagged and without a metric
              // test.
              links_.push_back(q | kUnmatched);
            } else if (box_metric(box, index.box_at(*other), metric) >=
                       threshold) {
              links_.push_back(q);
            }
          }
          spans_[r] = Span{at, static_cast<std::uint32_t>(links_.size()) - at};
          return met <= budget;
        });
    if (!within) return false;
  }
  return true;
}

}  // namespace morvell::merge
