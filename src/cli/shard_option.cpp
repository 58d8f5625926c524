// The value of --shard (shard_option.h): K/N as given, or from the Slurm
// array task's variables.
#include "cli/shard_option.h"

#include <cstdint>
#include <optional>

#include "cli/option_values.h"
#include "host/errors.h"
#include "host/numbers.h"

namespace morvell {
namespace {

// A Slurm array variable as a whole number of at least `low`.
std::int64_t slurm_number(const Environment& env, const char* variable,
                          std::int64_t low) {
  const char* text = env(variable);
  if (text == nullptr) {
    throw UsageError(std::string("--shard slurm needs a Slurm job array: ") +
                     variable + " is not set");
  }
  const std::optional<std::int64_t> v = plain_number<std::int64_t>(text);
  if (!v || *v < low) {
    throw UsageError(std::string("--shard slurm: ") + variable + " is '" +
                     text + "', not a whole number from " +
                     std::to_string(low));
  }
  return *v;
}

Shard slurm_shard(const Environment& env) {
  const std::int64_t id = slurm_number(env, "SLURM_ARRAY_TASK_ID", 0);
  const std::int64_t min = slurm_number(env, "SLURM_ARRAY_TASK_MIN", 0);
  const std::int64_t count = slurm_number(env, "SLURM_ARRAY_TASK_COUNT", 1);
  // Both at most 2^63 - 1: their sum does not overflow 64 unsigned bits.
  const std::string range =
      "--array=" + std::to_string(min) + "-" +
      std::to_string(static_cast<std::uint64_t>(min) +
                     static_cast<std::uint64_t>(count) - 1);
  // The blocks are the task ids less the first: an array with gaps
  // (--array=0-10:2, or a list) would leave blocks to no task. Every task
  // sees that in the last id, so all of them stop, not some.
  if (env("SLURM_ARRAY_TASK_MAX") != nullptr) {
    const std::int64_t max = slurm_number(env, "SLURM_ARRAY_TASK_MAX", 0);
    if (max - min + 1 != count) {
      throw UsageError("--shard slurm: the array's task ids run from " +
                       std::to_string(min) + " to " + std::to_string(max) +
                       " but it has " + std::to_string(count) +
                       " tasks: the blocks need ids without gaps, as " + range +
                       " gives");
    }
  }
  if (id < min || id - min >= count) {
    throw UsageError("--shard slurm: SLURM_ARRAY_TASK_ID " +
                     std::to_string(id) + " is outside the array's ids, " +
                     range.substr(8));
  }
  Shard s;
  s.index = id - min;
  s.count = count;
  s.given = true;
  return s;
}

}  // namespace

Shard parse_shard(const std::string& value, const Environment& env) {
  if (value == "slurm") return slurm_shard(env);
  const auto slash = value.find('/');
  const std::optional<std::int64_t> k =
      plain_number<std::int64_t>(value.substr(0, slash));
  const std::optional<std::int64_t> n =
      slash == std::string::npos
          ? std::nullopt
          : plain_number<std::int64_t>(value.substr(slash + 1));
  if (!k || !n || *k < 0 || *k >= *n) {
    bad_value("--shard", "K/N, whole numbers with 0 <= K < N, or slurm", value);
  }
  Shard s;
  s.index = *k;
  s.count = *n;
  s.given = true;
  return s;
}

}  // namespace morvell
