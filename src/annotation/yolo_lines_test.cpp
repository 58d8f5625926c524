/*
 * Runs a table of texts through YoloLines and compares the line numbers and fields with those
 * expected, first with the label separators and then with a wider set that also splits at carriage
 * returns, vertical tabs and form feeds.
 */
#include "annotation/yolo_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "host/text.h"

namespace morvell {
namespace {

using Lines = std::vector<std::pair<std::size_t, std::vector<std::string>>>;

Lines read_all(std::string_view text, std::string_view separators) {
  Lines out;
  for (YoloLines lines(text, separators); lines.next();) {
    // The fields are copied into strings because next() clears and refills the vector that
    // fields() refers to.
    out.emplace_back(
        lines.number(),
        std::vector<std::string>(lines.fields().begin(), lines.fields().end()));
  }
  return out;
}

TEST(YoloLinesTest, NumberedLinesOfFields) {
  const struct {
    const char* text;
    std::string_view separators;
    Lines want;
  } cases[] = {
      {"", kYoloLabelSpace, {}},
      {"\n \t\n\r\n", kYoloLabelSpace, {}},
      {"0 1 2\n\n 3\t4 \r\n5",
       kYoloLabelSpace,
       {{1, {"0", "1", "2"}}, {3, {"3", "4"}}, {4, {"5"}}}},
      // Only the "\r" before a line end goes; one elsewhere is a field's.
      {"0 1\r \n2\r3\n", kYoloLabelSpace, {{1, {"0", "1\r"}}, {2, {"2\r3"}}}},
      {"0\v1\f2\n\v\n", kYoloLabelSpace, {{1, {"0\v1\f2"}}, {2, {"\v"}}}},
      {"0 1\r \n2\r3\n", kAsciiSpace, {{1, {"0", "1"}}, {2, {"2", "3"}}}},
      {"0\v1\f2\n\v\n", kAsciiSpace, {{1, {"0", "1", "2"}}}},
  };
  for (const auto& c : cases) {
    // The text is printed on failure, since the cases have no names.
    EXPECT_EQ(read_all(c.text, c.separators), c.want) << c.text;
  }
}

}  // namespace
}  // namespace morvell
