// The order in which a parallel pass's workers take its samples. Samples
// are committed in list order, but the run ends behind the last sample to
// finish: where big pictures come late in the list, each is tiled by one
// worker while the others idle. So every other take is the costliest of
// the next untaken samples (a sample's cost is an estimate, such as its
// picture file's size), which starts the big pictures early; the others
// keep to the list order, so that the committer does not fall behind and
// leave a burst of commits for the end; and the sample the committer waits
// for is taken before any other. The lookahead is bounded, so the workers
// run ahead of the committer by a bounded number of samples. Not
// synchronised: the pass calls it under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace morvell {

class TakeOrder {
 public:
  // Samples first .. first + costs.size() - 1 of the list, costs[k] being
  // sample first + k's; lookahead >= 1.
  TakeOrder(std::size_t first, std::vector<std::uint64_t> costs,
            std::size_t lookahead);

  // Whether every sample has been taken.
  bool all_taken() const { return first_untaken_ == end_; }

  // Whether sample i (of the block) has been taken.
  bool taken(std::size_t i) const { return taken_[i - first_]; }

  // Takes a sample and returns it: `awaited` where it is in the block and
  // not yet taken; else, by turns, the costliest untaken one among the
  // `lookahead` samples from the first untaken one (of equal costs, the
  // first in the list) and the first untaken one. Only while some sample
  // is untaken.
  std::size_t take(std::size_t awaited);

 private:
  // Costliest first, then in list order.
  struct Costlier {
    bool operator()(const std::pair<std::uint64_t, std::size_t>& a,
                    const std::pair<std::uint64_t, std::size_t>& b) const {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    }
  };

  void fill_window();

  std::size_t first_, end_, lookahead_;
  std::vector<std::uint64_t> costs_;
  std::vector<bool> taken_;
  std::size_t first_untaken_;
  std::size_t window_end_;  // samples before it are taken or in window_
  bool list_turn_ = false;  // the next take not awaited is the first untaken
  std::set<std::pair<std::uint64_t, std::size_t>, Costlier> window_;
};

}  // namespace morvell
