// The command line of the morvell program: its options, declared once in a
// table (cli/option_table.h) that parses them with CLI11 and makes --help,
// read into one Recipe with the positional arguments beside it.
//
// parse_command_line() checks every value; a bad one is a UsageError
// naming the option and the value, met before anything is read or created,
// and so is an argument before "--" spelt as a long option that is none of
// the program's. The other arguments stay positional, in their order, for
// set-up to read.
#pragma once

#include <functional>
#include <string>
#include <vector>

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

struct CommandLine {
  enum class Action { kRun, kHelp, kVersion };
  Action action = Action::kRun;
  Recipe recipe;
  int jobs = 0;  // 0: not given
  // The positional arguments, program name first, as set-up reads them.
  std::vector<std::string> positionals;
};

// args[0] is the program name; --shard slurm reads the process's
// environment. Throws UsageError.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The --help text: the synopsis and every option with its default.
std::string usage_text();

}  // namespace morvell
