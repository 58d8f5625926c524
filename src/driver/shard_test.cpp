/*
 * Checks how a list of samples is cut into shards and how a shard's number enters a file name.
 * Each test walks a table of inputs with expected results, then covers the default Shard, which
 * changes nothing.
 */
#include "driver/shard.h"

#include <gtest/gtest.h>

#include <climits>
#include <utility>
#include <vector>

namespace morvell {
namespace {

// Seven samples over 3 shards give 7 / 3 = 2 each with 1 left over, so the first block takes 3 and
// the others 2.
TEST(ShardTest, ShardsAreContiguousBlocksTheFirstOnesLonger) {
  const struct {
    std::size_t count;
    std::int64_t n;
    // Pairs are half-open, first to end, so an empty block has both equal.
    std::vector<std::pair<std::size_t, std::size_t>> blocks;
  } cases[] = {
      {5, 1, {{0, 5}}},
      {6, 3, {{0, 2}, {2, 4}, {4, 6}}},
      {7, 3, {{0, 3}, {3, 5}, {5, 7}}},
      {8, 3, {{0, 3}, {3, 6}, {6, 8}}},
      {3, 5, {{0, 1}, {1, 2}, {2, 3}, {3, 3}, {3, 3}}},
      {0, 2, {{0, 0}, {0, 0}}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.blocks.size(), static_cast<std::size_t>(c.n));
    for (std::int64_t k = 0; k < c.n; ++k) {
      const SampleBlock b = shard_block(c.count, Shard{k, c.n, true});
      EXPECT_EQ(b.first, c.blocks[k].first)
          << c.count << " " << k << "/" << c.n;
      EXPECT_EQ(b.end, c.blocks[k].second) << c.count << " " << k << "/" << c.n;
    }
  }
  // Without --shard, the whole list.
  EXPECT_EQ(shard_block(9, Shard()).end, 9u);
  // A count of shards far beyond the list's.
  const Shard huge{INT64_MAX - 1, INT64_MAX, true};
  // Only the first ten shards hold a sample, so the last one starts and ends at 10.
  EXPECT_EQ(shard_block(10, huge).first, 10u);
  EXPECT_EQ(shard_block(10, huge).end, 10u);
}

TEST(ShardTest, ShardFilesHoldTheShardBeforeTheExtension) {
  const struct {
    const char* file;
    const char* want;
  } cases[] = {
      {"m.csv", "m.3.csv"},
      {"out/m.csv", "out/m.3.csv"},
      {"m", "m.3"},
      {"a.b/m", "a.b/m.3"},
      {"m.tar.csv", "m.tar.3.csv"},
      {".csv", ".csv.3"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shard_file(c.file, Shard{3, 4, true}), c.want) << c.file;
    EXPECT_EQ(shard_file(c.file, Shard()), c.file);
  }
}

}  // namespace
}  // namespace morvell
