/*
 * Walks the arguments up to "--", refuses the first long option that is not in the given list, and
 * looks for a known option to suggest. refuse_unknown_options() does the walk and builds the
 * message, closest_option() picks the suggestion, and edit_distance() measures how far two
 * spellings lie apart. Nothing is kept between calls.
 */
#include "cli/long_options.h"

#include <algorithm>
#include <cstddef>

#include "host/errors.h"

namespace morvell {
namespace {

// The optimal string alignment distance: insertions, deletions,
// substitutions and swaps of two neighbouring letters, each costing one.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the cost of turning the first i letters of a into the first j of b, so the answer
  // is in the last cell.
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<std::size_t>> d(n + 1,
                                          std::vector<std::size_t>(m + 1));
  // Against an empty string every letter has to be removed or added.
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      // The last two letters are crossed, as in "szie" and "size": one step instead of two
      // changes. The tests on i and j come first because the indexes are unsigned and would wrap.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

}  // namespace

// Tries both the distance and the beginning of each option's name, then lets a unique beginning
// win over the nearest spelling.
std::optional<std::string> closest_option(
    std::string_view typo, const std::vector<LongOption>& known) {
  // A word of the program's options is misspelt by about one letter in
  // three at most; beyond that the suggestion is a guess.
  const std::size_t letters = typo.size() > 2 ? typo.size() - 2 : 0;
  // The dashes do not count: "--ovrlap" has 6 letters and may differ by 2, "--JOBS" has 4 and may
  // differ by 1. Short names are still allowed one error.
  const std::size_t most = std::max<std::size_t>(1, letters / 3);
  std::optional<std::string> best, prefixed;
  // One past the limit, so that the strict comparison below accepts a distance equal to it. On a
  // tie the option listed earlier stays.
  std::size_t best_distance = most + 1;
  std::size_t prefixes = 0;
  for (const LongOption& o : known) {
    const std::size_t d = edit_distance(typo, o.name);
    if (d < best_distance) {
      best_distance = d;
      best = o.name;
    }
    // Under three letters a beginning says too little to go by.
    if (letters >= 3 && o.name.compare(0, typo.size(), typo) == 0) {
      ++prefixes;
      prefixed = o.name;
    }
  }
  // "--preview-c" is only 2 away from --preview, but it begins --preview-count alone, and that is
  // suggested. "--tile" begins two options, so only the distance counts.
  if (prefixes == 1) return prefixed;
  return best;
}

void refuse_unknown_options(const std::vector<std::string>& args,
                            const std::vector<LongOption>& known) {
  // Starts at 1 to pass over the program name.
  for (std::size_t k = 1; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (a == "--") return;
    // Lets through single-dash words and anything of two characters or fewer, which stay for the
    // caller to treat as positional.
    if (a.size() <= 2 || a.compare(0, 2, "--") != 0) continue;
    const std::size_t eq = a.find('=');
    // Without "=" the position is npos, and substr() then gives the whole argument.
    const std::string name = a.substr(0, eq);
    const auto it =
        std::find_if(known.begin(), known.end(),
                     [&](const LongOption& o) { return o.name == name; });
    if (it != known.end()) {
      // Steps over the value, so "--list --foo" is not refused for "--foo". If the option comes
      // last, k moves past the end and the loop stops.
      if (it->takes_value && eq == std::string::npos) ++k;
      continue;
    }
    // For "--=x" the name is just the dashes, which would tell the user nothing.
    const std::string shown = name == "--" ? a : name;
    std::string message = "unknown option '" + shown + "'";
    if (const auto near = closest_option(name, known)) {
      message += "; did you mean " + *near + "?";
    }
    throw UsageError(message);
  }
}

}  // namespace morvell
