// A program's options declared once, as rows of a table. The same rows
// register the options with CLI11, tell refuse_unknown_options() which
// names exist and which take a value, and make the option list of --help,
// so that an option cannot be parsed without being described, or the
// other way round. morvell and morvell-merge both declare theirs here.
//
// The table only moves text: what a value means, and the error for a bad
// one, stay with the program that reads it. Nothing here throws but
// CLI11's own errors from add_to() (a name declared twice).
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cli/long_options.h"

namespace morvell {

struct OptionRow {
  std::string name;              // "--jobs"
  std::string value_name;        // "N"; empty for a flag
  std::string help;              // one paragraph; help_text() wraps it
  std::string* value = nullptr;  // where a value option's text goes
  bool* flag = nullptr;          // where a flag goes
  std::string also;              // a second spelling shown beside the name

  // An option that takes a value, as text.
  static OptionRow text(std::string name, std::string value_name,
                        std::string help, std::string* value) {
    return {std::move(name), std::move(value_name),
            std::move(help), value,
            nullptr,         ""};
  }
  // An option that takes none.
  static OptionRow flag_of(std::string name, std::string help, bool* flag) {
    return {std::move(name), "", std::move(help), nullptr, flag, ""};
  }
  // A row of the help only, that the program reads itself.
  static OptionRow shown(std::string name, std::string help,
                         std::string also = "") {
    return {std::move(name), "",      std::move(help),
            nullptr,         nullptr, std::move(also)};
  }
};

class OptionTable {
 public:
  explicit OptionTable(std::vector<OptionRow> rows) : rows_(std::move(rows)) {}

  // Registers every row that has a value or a flag with `app` (a name
  // without dashes as a positional); rows with neither are shown only.
  void add_to(CLI::App& app);

  // The CLI11 option of `name` after add_to(), or null.
  CLI::Option* option(std::string_view name) const;

  // True when `name` was given on the command line parsed by the app.
  bool given(std::string_view name) const;

  // The long options, flags and values alike, for refuse_unknown_options().
  std::vector<LongOption> long_options() const;

  // The rows as the help lists them: two spaces, the name and its value
  // word in a column of 20, then the help wrapped at 76 columns.
  std::string help_text() const;

 private:
  std::vector<OptionRow> rows_;
  std::vector<CLI::Option*> added_;  // one a row; null where not registered
};

// The words of `text` in lines of at most `width` columns (a longer word
// alone on its line), never broken.
std::vector<std::string> wrap_text(std::string_view text, std::size_t width);

}  // namespace morvell
