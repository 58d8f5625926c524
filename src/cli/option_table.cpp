/*
 * Works on one list of rows, from which it registers options with CLI11, answers which long names
 * exist, and lays out the help's option list. add_to() fills added_ in step with rows_, so that
 * one index serves both. option() and given() depend on that step having run, and given() also on
 * the app having parsed. long_options() and help_text() read the rows alone and work at any time.
 */
#include "cli/option_table.h"

#include <sstream>

namespace morvell {
namespace {

constexpr std::size_t kNameColumn = 24;  // where the help starts
constexpr std::size_t kWidth = 76;

}  // namespace

std::vector<std::string> wrap_text(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::istringstream words{std::string(text)};
  std::string word, line;
  while (words >> word) {
    // The 1 counts the joining space. Testing for an empty line first keeps an overlong word from
    // pushing a blank line ahead of itself.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

void OptionTable::add_to(CLI::App& app) {
  added_.assign(rows_.size(), nullptr);
  for (std::size_t k = 0; k < rows_.size(); ++k) {
    const OptionRow& row = rows_[k];
    if (row.value != nullptr) {
      added_[k] = app.add_option(row.name, *row.value, row.help);
    } else if (row.flag != nullptr) {
      added_[k] = app.add_flag(row.name, *row.flag, row.help);
    }
  }
}

CLI::Option* OptionTable::option(std::string_view name) const {
  // Bounded by added_, not rows_: before add_to() it is empty, and the answer is null.
  for (std::size_t k = 0; k < added_.size(); ++k) {
    if (rows_[k].name == name) return added_[k];
  }
  return nullptr;
}

bool OptionTable::given(std::string_view name) const {
  const CLI::Option* o = option(name);
  return o != nullptr && o->count() > 0;
}

std::vector<LongOption> OptionTable::long_options() const {
  std::vector<LongOption> out;
  for (const OptionRow& row : rows_) {
    // The size test leaves out a bare "--"; positionals fail the prefix test.
    if (row.name.size() > 2 && row.name.compare(0, 2, "--") == 0) {
      out.push_back({row.name, !row.value_name.empty()});
    }
  }
  return out;
}

std::string OptionTable::help_text() const {
  const std::string column(kNameColumn, ' ');
  std::string out;
  for (const OptionRow& row : rows_) {
    std::string head = "  " + row.name;
    if (!row.also.empty()) head += ", " + row.also;
    if (!row.value_name.empty()) head += " " + row.value_name;
    // A name too long for its column has its help on the next line.
    if (head.size() + 2 > kNameColumn) {
      out += head + "\n";
      head = column;
    }
    // Heads reaching here unbroken have at most 22 characters, so at least two spaces precede the
    // help.
    head.resize(kNameColumn, ' ');
    const std::vector<std::string> lines =
        wrap_text(row.help, kWidth - kNameColumn);
    for (std::size_t k = 0; k < lines.size(); ++k) {
      out += (k == 0 ? head : column) + lines[k] + "\n";
    }
    if (lines.empty())
      out += head.substr(0, head.find_last_not_of(' ') + 1) + "\n";
  }
  return out;
}

}  // namespace morvell
