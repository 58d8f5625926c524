// The check that every argument spelt as a long option ("--name" or
// "--name=value") before "--" is one of the program's own. Both programs
// describe their options to it the same way; it knows nothing of how they
// parse them. A name that is not an option is a UsageError that names it
// and, where one of the program's options is spelt nearly the same, that
// option.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvell {

// One long option of a program, with its two dashes ("--jobs").
struct LongOption {
  std::string name;
  bool takes_value = false;  // the next argument is its value
};

// The option of `known` spelt most nearly as `typo` (a few letters
// swapped, missing, added or changed, or the start of only one option),
// or none when no option is near.
std::optional<std::string> closest_option(std::string_view typo,
                                          const std::vector<LongOption>& known);

// Throws UsageError("unknown option '--x'", with "; did you mean --y?" where
// one is near) for the first argument of args[1..] before "--" that starts
// with "--" and is not in `known`. The argument after an option that takes
// a value (without "=") is that value, whatever it is spelt like.
void refuse_unknown_options(const std::vector<std::string>& args,
                            const std::vector<LongOption>& known);

}  // namespace morvell
