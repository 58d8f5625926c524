/*
 * Checks the message for refused JSON text in three situations: a syntax error with its byte, a
 * number too large for a double, and text that nlohmann-json accepts.
 */
#include "annotation/json_error.h"

#include <gtest/gtest.h>

#include "host/errors.h"

namespace morvell {
namespace {

TEST(JsonErrorTest, TheMessagePlacesTheFaultOrGivesTheReason) {
  // Balanced brackets, 3000 deep: valid JSON by its syntax, however deep it goes.
  const std::string deep = std::string(3000, '[') + std::string(3000, ']');
  const struct {
    std::string text;
    OtherCause other;
    std::string want;
  } cases[] = {
      {"[1,]", OtherCause::kLeftOut,
       "t.json: invalid JSON at byte 4: parse error at line 1, column 4: "
       "syntax error while parsing value - unexpected ']'; expected '[', "
       "'{', or a literal"},
      {"[1,]", OtherCause::kAdded,
       "t.json: invalid JSON at byte 4: parse error at line 1, column 4: "
       "syntax error while parsing value - unexpected ']'; expected '[', "
       "'{', or a literal"},
      {"[1e400]", OtherCause::kLeftOut, "t.json: invalid JSON: why"},
      {"[1e400]", OtherCause::kAdded,
       "t.json: invalid JSON: why (number overflow parsing '1e400')"},
      // Text that nlohmann-json reads: the reason alone.
      {deep, OtherCause::kLeftOut, "t.json: invalid JSON: why"},
      {deep, OtherCause::kAdded, "t.json: invalid JSON: why"},
  };
  for (const auto& c : cases) {
    try {
      // This call does not return, so no failure is recorded after it.
      throw_invalid_json(c.text, "t.json", "why", c.other);
    } catch (const ValueError& e) {
      // `deep` has 6000 characters, so a failure shows just the first ten.
      EXPECT_EQ(std::string(e.what()), c.want) << c.text.substr(0, 10);
    }
  }
}

}  // namespace
}  // namespace morvell
