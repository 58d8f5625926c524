/*
 * Keeps the next untaken samples in a set sorted costliest first, a window that slides along the
 * list. Each take marks its sample, moves the first untaken index past the taken ones and refills
 * the set. So the set holds that first untaken sample until the block is used up.
 */
#include "driver/pass/take_order.h"

#include <algorithm>

namespace morvell {

TakeOrder::TakeOrder(std::size_t first, std::vector<std::uint64_t> costs,
                     std::size_t lookahead)
    : first_(first),
      end_(first + costs.size()),
      lookahead_(std::max<std::size_t>(1, lookahead)),
      costs_(std::move(costs)),
      taken_(costs_.size(), false),
      first_untaken_(first),
      window_end_(first) {
  fill_window();
}

void TakeOrder::fill_window() {
  // The min is over the distance left, so a huge lookahead cannot overflow the sum.
  const std::size_t limit =
      first_untaken_ + std::min(lookahead_, end_ - first_untaken_);
  for (; window_end_ < limit; ++window_end_) {
    if (!taken_[window_end_ - first_]) {
      window_.emplace(costs_[window_end_ - first_], window_end_);
    }
  }
}

std::size_t TakeOrder::take(std::size_t awaited) {
  std::size_t i;
  if (awaited >= first_ && awaited < end_ && !taken(awaited)) {
    i = awaited;
  } else {
    i = list_turn_ ? first_untaken_ : window_.begin()->second;
    list_turn_ = !list_turn_;
  }
  window_.erase({costs_[i - first_], i});  // nothing where not yet in it
  taken_[i - first_] = true;
  while (first_untaken_ < end_ && taken(first_untaken_)) ++first_untaken_;
  fill_window();
  return i;
}

}  // namespace morvell
