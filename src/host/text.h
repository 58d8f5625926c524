// Small text helpers shared by the readers of names, numbers and
// annotation texts.
#pragma once

#include <string_view>

namespace morvell {

// The white space the host's int() and float() strip around a number, and
// the names file around an entry.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// `s` without leading and trailing white space.
inline std::string_view strip_space(std::string_view s) {
  const auto first = s.find_first_not_of(kAsciiSpace);
  if (first == std::string_view::npos) return std::string_view();
  return s.substr(first, s.find_last_not_of(kAsciiSpace) - first + 1);
}

}  // namespace morvell
