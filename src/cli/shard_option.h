// The value of the morvell program's --shard option: "K/N" given out, or
// "slurm", where K and N come from the Slurm array task's variables. A bad
// value or variable is a UsageError naming the option, the value and the
// variable.
#pragma once

#include <functional>
#include <string>

#include "driver/recipe.h"

namespace morvell {

// A variable of the environment, or null when it is not set.
using Environment = std::function<const char*(const char*)>;

// The value of --shard: "K/N" with whole numbers 0 <= K < N, or "slurm",
// K and N from the Slurm array task's variables (K = SLURM_ARRAY_TASK_ID -
// SLURM_ARRAY_TASK_MIN, N = SLURM_ARRAY_TASK_COUNT). Throws UsageError
// naming the option, the value and any variable that is missing, malformed
// or out of range.
Shard parse_shard(const std::string& value, const Environment& env);

}  // namespace morvell
