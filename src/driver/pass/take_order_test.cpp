/*
 * Checks the taking order in two ways: small blocks with the exact order expected, and random
 * costs judged by rules alone. The first test scripts which sample is awaited at each take. The
 * second plays a committer that lags behind the takes, and works out the first untaken sample for
 * itself to judge each one.
 */
#include "driver/pass/take_order.h"

#include <gtest/gtest.h>

#include <random>

namespace morvell {
namespace {

// Lies outside the blocks below, so nothing is awaited and the turns decide.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

TEST(TakeOrderTest, TakesTheAwaitedThenByTurnsTheCostliestAndTheFirst) {
  struct Case {
    const char* what;
    std::size_t first;
    std::vector<std::uint64_t> costs;
    std::size_t lookahead;
    std::vector<std::size_t> awaited;  // at each take
    std::vector<std::size_t> taken;
  };
  // With costs 1, 5, 3, 9, 2 and a lookahead of three, the window 0-2 gives 1 (cost 5), the list
  // turn 0, the window 2-4 then gives 3 (cost 9), and 2 and 4 follow. An awaited take uses up no
  // turn: after it, the same turn is still due.
  const Case cases[] = {
      // what, first, costs, lookahead, awaited at each take, taken
      {"a lookahead of one is list order",
       0,
       {1, 5, 3, 9, 2},
       1,
       {kNone, kNone, kNone, kNone, kNone},
       {0, 1, 2, 3, 4}},
      {"the costliest of the next three, then the first",
       0,
       {1, 5, 3, 9, 2},
       3,
       {kNone, kNone, kNone, kNone, kNone},
       {1, 0, 3, 2, 4}},
      {"the whole block ahead",
       0,
       {1, 5, 3, 9, 2},
       5,
       {kNone, kNone, kNone, kNone, kNone},
       {3, 0, 1, 2, 4}},
      {"equal costs in list order",
       0,
       {4, 4, 7, 4},
       4,
       {kNone, kNone, kNone, kNone},
       {2, 0, 1, 3}},
      {"the awaited sample goes first",
       0,
       {1, 5, 3, 9, 2},
       5,
       {0, 0, 1, 1, 1},
       {0, 3, 1, 2, 4}},
      {"the awaited sample, then passed over once taken",
       0,
       {1, 5, 3, 9, 2},
       5,
       {3, 3, 3, 3, 3},
       {3, 1, 0, 2, 4}},
      {"an awaited sample beyond the lookahead",
       0,
       {0, 0, 0, 0, 0},
       2,
       {4, kNone, kNone, kNone, kNone},
       {4, 0, 1, 2, 3}},
      {"a block later in the list (a shard)",
       10,
       {2, 8, 1},
       2,
       {10, 10, 12},
       {10, 11, 12}},
      {"an awaited sample before the block",
       10,
       {2, 8, 1},
       3,
       {9, 9, 9},
       {11, 10, 12}},
  };

  for (const Case& c : cases) {
    TakeOrder order(c.first, c.costs, c.lookahead);
    std::vector<std::size_t> taken;
    for (std::size_t awaited : c.awaited) {
      // take() needs an untaken sample, so running out early stops the test here.
      ASSERT_FALSE(order.all_taken()) << c.what;
      taken.push_back(order.take(awaited));
      EXPECT_TRUE(order.taken(taken.back())) << c.what;
    }
    EXPECT_EQ(taken, c.taken) << c.what;
    EXPECT_TRUE(order.all_taken()) << c.what;
  }
}

// Whatever the costs, every sample is taken once, none further ahead of
// the first untaken one than the lookahead, and the committer's awaited
// sample (the first not yet committed) always next when untaken.
TEST(TakeOrderTest, TakesEverySampleOnceWithinTheLookahead) {
  // A fixed seed, so a failure repeats.
  std::mt19937 rng(12);
  for (std::size_t lookahead : {1, 2, 7, 30, 1000}) {
    const std::size_t n = 200;
    std::vector<std::uint64_t> costs(n);
    for (auto& c : costs) c = rng() % 50;  // ties on purpose
    TakeOrder order(5, costs, lookahead);
    std::vector<int> times(n, 0);
    std::size_t first_untaken = 5, committed = 5;
    while (!order.all_taken()) {
      // Now and then the committer gets on to the next sample.
      if (committed < first_untaken && rng() % 3 == 0) ++committed;
      const std::size_t i = order.take(committed);
      ASSERT_GE(i, 5u);
      ASSERT_LT(i, 5 + n);
      ++times[i - 5];
      // Judged against the first untaken sample before this take; an awaited one fits too, as
      // committed never passes it.
      EXPECT_LT(i, first_untaken + lookahead) << lookahead;
      // Equal means the awaited sample is still untaken; a smaller committed has been taken
      // already.
      if (committed == first_untaken) {
        EXPECT_EQ(i, committed);
      }
      while (first_untaken < 5 + n && order.taken(first_untaken)) {
        ++first_untaken;
      }
    }
    for (std::size_t k = 0; k < n; ++k) {
      EXPECT_EQ(times[k], 1)
          << "sample " << k + 5 << ", lookahead " << lookahead;
    }
  }
}

}  // namespace
}  // namespace morvell
