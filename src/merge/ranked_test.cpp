/*
 * Checks RankSorter against std::stable_sort with the same ordering rule, over score patterns and
 * sizes chosen to reach its different paths. Each case builds its items from one shared random
 * generator, so adding or reordering cases changes the data of those after it.
 */
#include "merge/ranked.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace morvell::merge {
namespace {

enum class Scores {
  kRandom,      // uniform in [0, 1)
  kFewValues,   // many ties
  kSigned,      // both signs, zeros of both signs, wide magnitudes
  kSorted,      // already best first
  kReversed,    // worst first
  kOneValue,    // every score equal
  kSortedHead,  // best first for two thirds, then at random
};

// With the switch at 2048 items, counts 100 and 500 take the comparison sort, while "sorted"
// returns at the initial order check.
struct Case {
  const char* what;
  Scores scores;
  std::uint32_t count;
};

// Below and above the count where the sort changes method.
const Case kCases[] = {
    {"empty", Scores::kRandom, 0},
    {"few random", Scores::kRandom, 100},
    {"random", Scores::kRandom, 50000},
    {"few ties", Scores::kFewValues, 500},
    {"ties", Scores::kFewValues, 50000},
    {"signed", Scores::kSigned, 50000},
    {"sorted", Scores::kSorted, 10000},
    {"reversed", Scores::kReversed, 10000},
    {"one value", Scores::kOneValue, 10000},
    {"sorted head", Scores::kSortedHead, 30000},
    {"sorted head, ties", Scores::kSortedHead, 3000},
};

double make_score(Scores s, std::uint32_t k, std::uint32_t count,
                  std::mt19937& rng) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  switch (s) {
    case Scores::kRandom:
      return unit(rng);
    case Scores::kFewValues:
      // Quarters from 0 to 1.5 are exact, so ties are true ties: 50000 items give seven runs of
      // about 7000 to put in id order.
      return static_cast<double>(rng() % 7) / 4;
    case Scores::kSigned: {
      const double pick[] = {0.0,    -0.0, 1e-300, -1e-300, 5e300,
                             -5e300, 0.5,  -0.5,   1.0 / 3};
      if (k % 3 == 0) return pick[rng() % 9];
      return (unit(rng) - 0.5) * std::pow(10.0, double(rng() % 40) - 20);
    }
    case Scores::kSorted:
      return 1.0 - double(k) / count;
    case Scores::kReversed:
      return double(k) / count;
    case Scores::kOneValue:
      return 0.25;
    case Scores::kSortedHead:
      // Head scores exceed 4/3 of count and the tail stays below count, so order breaks only in
      // the tail. For 30000 the head of 20000 is merged with the sorted rest; for 3000 it is about
      // 2000, short of 2048, so everything is sorted together.
      return 3 * k < 2 * count ? double(2 * count - k) : double(rng() % count);
  }
  return 0;
}

TEST(RankSorterTest, OrdersByScoreThenId) {
  std::mt19937 rng(7);
  RankSorter sorter;  // reused, as the merge does
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<Ranked> ranked;
    for (std::uint32_t k = 0; k < c.count; ++k) {
      // Ids need not come in order.
      const std::uint32_t id = (k * 7919u) % (c.count + 1);
      // 7919 shares no factor with count + 1 in these cases, so ids are distinct: count 100 gives
      // 0, 41, 82, 22. That leaves one right order.
      ranked.push_back(Ranked{make_score(c.scores, k, c.count, rng), id, k});
    }
    std::vector<Ranked> expected = ranked;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Ranked& a, const Ranked& b) {
                       if (a.score != b.score) return a.score > b.score;
                       return a.id < b.id;
                     });
    sorter.sort(ranked);
    ASSERT_EQ(ranked.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
      // Comparing with == lets -0 equal +0; `at` shows that the whole record moved together.
      ASSERT_TRUE(ranked[k].score == expected[k].score &&
                  ranked[k].id == expected[k].id &&
                  ranked[k].at == expected[k].at)
          << "at " << k << ": " << ranked[k].score << " id " << ranked[k].id
          << ", expected " << expected[k].score << " id " << expected[k].id;
    }
  }
}

}  // namespace
}  // namespace morvell::merge
