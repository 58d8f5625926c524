// The greedy pass of nms and nmm, with its searches taken in the order of
// place rather than of score.
//
// The boxes are filed in a BoxIndex best first, so that a box's entry is
// its rank. find() goes through the boxes in the index's order, where
// neighbours lie close in memory, and lists for each box the boxes of its
// key ranked after it that it matches, in the order of its own query
// (BoxIndex::query). run() then walks the ranks best first: a box not yet
// taken is kept and takes the listed boxes not yet taken. A kept box's
// own query would have reported the same boxes in the same order, the
// earlier ones all taken already, so both give the same keepers and the
// same members in the same order; only the memory is walked in place
// order. Pairs whose match is costly (both oriented) are listed unmatched
// and matched by run()'s caller when the box is kept, as the search by
// score would have matched them.
//
// The lists cost memory and time for every pair of boxes that meet, where
// the search by score stops at the keepers: find() gives up past a budget
// of pairs, and the caller takes the search by score. Nothing here throws
// but std::bad_alloc.
#pragma once

#include <cstdint>
#include <vector>

#include "merge/box_index.h"
#include "merge/merge.h"

namespace morvell::merge {

class MatchLinks {
 public:
  // Marks a listed rank whose match is left to the caller.
  static constexpr std::uint32_t kUnmatched = 1u << 31;

  // Lists the links of the boxes filed in `index`: for each, the boxes of
  // its key ranked after it whose metric with it is at least `threshold`,
  // or, where unmatched[rank] is set for both, that meet it (kUnmatched).
  // `unmatched` is indexed by rank, or empty for none. False, and the
  // lists unusable, when more than `budget` pairs of boxes meet or the
  // index holds kUnmatched boxes or more.
  bool find(const BoxIndex& index, MatchMetric metric, double threshold,
            const std::vector<char>& unmatched, std::size_t budget);

  // The greedy pass over ranks 0 to `count` - 1 (the boxes given to
  // find()): calls keep(r) for every rank r not taken, best first, then
  // take(r, q) for each listed rank q not yet taken (in list order) that
  // matches r, asking matches(r, q) for the ones listed kUnmatched; r and
  // the q taken are marked in `taken`, sized `count` and cleared.
  template <class Keep, class Matches, class Take>
  void run(std::uint32_t count, std::vector<char>& taken, Keep&& keep,
           Matches&& matches, Take&& take) const {
    for (std::uint32_t r = 0; r < count; ++r) {
      if (taken[r]) continue;
      taken[r] = 1;
      keep(r);
      const std::uint32_t* link = links_.data() + spans_[r].first;
      const std::uint32_t* end = link + spans_[r].count;
      for (; link != end; ++link) {
        const std::uint32_t q = *link & ~kUnmatched;
        if (taken[q]) continue;
        if ((*link & kUnmatched) != 0 && !matches(r, q)) continue;
        taken[q] = 1;
        take(r, q);
      }
    }
  }

 private:
  struct Span {
    std::uint32_t first = 0, count = 0;
  };
  std::vector<Span> spans_;  // by rank, into links_
  std::vector<std::uint32_t> links_;
  BoxIndex::MeetingBuffers buffers_;
};

}  // namespace morvell::merge
