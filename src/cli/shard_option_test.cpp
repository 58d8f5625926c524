/*
 * Runs parse_shard() over a table of values, each with its own small environment, and checks
 * either the resulting shard or the whole error text. The environment is a lookup in the row's
 * map, so the process's real Slurm variables have no influence. Rows cover the K/N form first,
 * then the Slurm form with variables that are missing, malformed, out of range or at the 64-bit
 * limit.
 */
#include "cli/shard_option.h"

#include <gtest/gtest.h>

#include <map>

#include "host/errors.h"

namespace morvell {
namespace {

TEST(ShardOptionTest, ShardValuesAndSlurmVariables) {
  using Vars = std::map<std::string, std::string>;
  // In the first Slurm row, id 12 less the first id 10 gives index 2 of 4. The next row leaves out
  // SLURM_ARRAY_TASK_MAX, which is optional. In the last, ids 0 to 8 would make 9 tasks but the
  // count is 3, so the gaps are refused although id 4 lies within 0 to 8.
  const struct {
    const char* value;
    // A name absent from the map counts as not set. With none set, the error names
    // SLURM_ARRAY_TASK_ID, the first one read.
    Vars env;
    // Compared only when parsing succeeds; rows that expect an error hold zeros.
    std::int64_t k, n;
    // The text is compared whole, so rewording an error in parse_shard() or bad_value() means
    // changing these rows too.
    const char* message;  // null: no error
  } cases[] = {
      {"0/1", {}, 0, 1, nullptr},
      {"2/3", {}, 2, 3, nullptr},
      {"06/10", {}, 6, 10, nullptr},
      {"3/3",
       {},
       0,
       0,
       "--shard takes K/N, whole numbers with 0 <= K < N, or slurm, not "
       "'3/3'"},
      {"-1/3",
       {},
       0,
       0,
       "--shard takes K/N, whole numbers with 0 <= K < N, or slurm, not "
       "'-1/3'"},
      {"0/0",
       {},
       0,
       0,
       "--shard takes K/N, whole numbers with 0 <= K < N, or slurm, not "
       "'0/0'"},
      {"1/2/3",
       {},
       0,
       0,
       "--shard takes K/N, whole numbers with 0 <= K < N, or slurm, not "
       "'1/2/3'"},
      {" 1/2",
       {},
       0,
       0,
       "--shard takes K/N, whole numbers with 0 <= K < N, or slurm, not "
       "' 1/2'"},
      {"1/",
       {},
       0,
       0,
       "--shard takes K/N, whole numbers with 0 <= K < N, or slurm, not "
       "'1/'"},
      {"",
       {},
       0,
       0,
       "--shard takes K/N, whole numbers with 0 <= K < N, or slurm, not ''"},
      {"slurm",
       {{"SLURM_ARRAY_TASK_ID", "12"},
        {"SLURM_ARRAY_TASK_MIN", "10"},
        {"SLURM_ARRAY_TASK_MAX", "13"},
        {"SLURM_ARRAY_TASK_COUNT", "4"}},
       2,
       4,
       nullptr},
      {"slurm",
       {{"SLURM_ARRAY_TASK_ID", "0"},
        {"SLURM_ARRAY_TASK_MIN", "0"},
        {"SLURM_ARRAY_TASK_COUNT", "1"}},
       0,
       1,
       nullptr},
      {"slurm",
       {},
       0,
       0,
       "--shard slurm needs a Slurm job array: SLURM_ARRAY_TASK_ID is not "
       "set"},
      {"slurm",
       {{"SLURM_ARRAY_TASK_ID", "1"}, {"SLURM_ARRAY_TASK_MIN", "0"}},
       0,
       0,
       "--shard slurm needs a Slurm job array: SLURM_ARRAY_TASK_COUNT is not "
       "set"},
      {"slurm",
       {{"SLURM_ARRAY_TASK_ID", "1"},
        {"SLURM_ARRAY_TASK_MIN", "0"},
        {"SLURM_ARRAY_TASK_COUNT", "4x"}},
       0,
       0,
       "--shard slurm: SLURM_ARRAY_TASK_COUNT is '4x', not a whole number "
       "from 1"},
      {"slurm",
       {{"SLURM_ARRAY_TASK_ID", "99999999999999999999"},
        {"SLURM_ARRAY_TASK_MIN", "0"},
        {"SLURM_ARRAY_TASK_COUNT", "4"}},
       0,
       0,
       "--shard slurm: SLURM_ARRAY_TASK_ID is '99999999999999999999', not a "
       "whole number from 0"},
      {"slurm",
       {{"SLURM_ARRAY_TASK_ID", "4"},
        {"SLURM_ARRAY_TASK_MIN", "0"},
        {"SLURM_ARRAY_TASK_COUNT", "4"}},
       0,
       0,
       "--shard slurm: SLURM_ARRAY_TASK_ID 4 is outside the array's ids, "
       "0-3"},
      {"slurm",
       {{"SLURM_ARRAY_TASK_ID", "9223372036854775807"},
        {"SLURM_ARRAY_TASK_MIN", "9223372036854775807"},
        {"SLURM_ARRAY_TASK_COUNT", "9223372036854775807"}},
       0,
       9223372036854775807,
       nullptr},
      {"slurm",
       {{"SLURM_ARRAY_TASK_ID", "1"},
        {"SLURM_ARRAY_TASK_MIN", "9223372036854775807"},
        {"SLURM_ARRAY_TASK_COUNT", "9223372036854775807"}},
       0,
       0,
       "--shard slurm: SLURM_ARRAY_TASK_ID 1 is outside the array's ids, "
       "9223372036854775807-18446744073709551613"},
      {"slurm",
       {{"SLURM_ARRAY_TASK_ID", "4"},
        {"SLURM_ARRAY_TASK_MIN", "0"},
        {"SLURM_ARRAY_TASK_MAX", "8"},
        {"SLURM_ARRAY_TASK_COUNT", "3"}},
       0,
       0,
       "--shard slurm: the array's task ids run from 0 to 8 but it has 3 "
       "tasks: the blocks need ids without gaps, as --array=0-2 gives"},
  };
  for (const auto& c : cases) {
    // The pointer handed back points into the row's own map, which outlives the parse_shard()
    // call.
    const Environment env = [&](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    try {
      const Shard s = parse_shard(c.value, env);
      // Reached only when nothing was thrown, so a row that expects an error fails here. The
      // streamed message is evaluated only on that failure, when it is not null.
      EXPECT_EQ(c.message, nullptr) << "no error for " << c.message;
      EXPECT_EQ(s.index, c.k) << c.value;
      EXPECT_EQ(s.count, c.n) << c.value;
      EXPECT_TRUE(s.given);
    } catch (const UsageError& e) {
      // This has to be an ASSERT: it leaves the test before the next line could compare against a
      // null message. The rows after it are then not run.
      ASSERT_NE(c.message, nullptr) << c.value << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace morvell
