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

#include <string>
#include <vector>

#include "cli/shard_option.h"
#include "driver/recipe.h"

namespace morvell {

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
