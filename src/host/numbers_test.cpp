/*
 * Checks the number parsers and the double-to-integer conversion against tables of texts and
 * expected values. Accepted forms are compared by value, and for parse_int and parse_float the
 * refused ones also by the exact error message. The last test runs plain_number on texts that the
 * other two parsers partly accept, to fix where it is stricter.
 */
#include "host/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "host/errors.h"

namespace morvell {
namespace {

// Covers white space on both sides, either sign, leading zeros, negative zero and both ends of the
// 64-bit range.
TEST(ParseIntTest, AcceptsWhatTheHostAccepts) {
  struct Case {
    const char* text;
    std::int64_t value;
  };
  const Case cases[] = {
      {"2", 2},
      {" 7\n", 7},
      {"+3", 3},
      {"-2", -2},
      {"0004", 4},
      {"\t-0 ", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_int(c.text), c.value) << c.text;
}

TEST(ParseIntTest, RejectsOtherTextsWithTheHostsWords) {
  for (const char* text :
       {"3.5", "two", "", " ", "+", "1_000", "0x10", "1 2", "--1", "1e3"}) {
    try {
      parse_int(text);
      // Reached only when nothing was thrown. The failure is not fatal, so the remaining texts are
      // still tried.
      ADD_FAILURE() << "accepted " << text;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(),
                "invalid literal for int() with base 10: " + python_repr(text));
    }
  }
}

// The first two texts lie one past each end of the range, where only the last digit decides; the
// third overflows many digits before its end.
TEST(ParseIntTest, BeyondSixtyFourBitsIsOverflowNotWrap) {
  for (const char* text : {"9223372036854775808", "-9223372036854775809",
                           "1000000000000000000000000000000"}) {
    EXPECT_THROW(parse_int(text), OverflowError) << text;
  }
  // A bad character still wins over the size.
  EXPECT_THROW(parse_int("99999999999999999999x"), ValueError);
}

// Compares with exact equality, not a tolerance, because the parser promises the correctly rounded
// double. For example, 9007199254740993 is 2^53 + 1, midway between two doubles, and the tie goes
// to the even one, 2^53.
TEST(ParseFloatTest, ReadsNumbersAsTheHost) {
  struct Case {
    const char* text;
    double value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"48", 48.0},
      {" 48.5 ", 48.5},
      {"4.85e1", 48.5},
      {"-3", -3.0},
      {"+.5", 0.5},
      {"5.", 5.0},
      {"1E-2", 0.01},
      {"inf", inf},
      {"-Infinity", -inf},
      {"+INF", inf},
      {"1e999", inf},
      {"1e-999", 0.0},
      {"0.1", 0.1},
      {"320.7", 320.7},
      // Correct rounding on a halfway case and a long mantissa.
      {"9007199254740993", 9007199254740992.0},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_float(c.text), c.value) << c.text;
  // NaN is unequal even to itself, so these cases cannot sit in the table above.
  EXPECT_TRUE(std::isnan(parse_float("nan")));
  EXPECT_TRUE(std::isnan(parse_float(" -NaN\n")));
}

TEST(ParseFloatTest, RejectsWhatTheHostRejects) {
  // "0x10" and "nan(1)" are forms strtod would take, so they show that the parser's own grammar
  // check comes first. "infinit" shows that the words must match whole.
  for (const char* text : {"", "   ", "abc", "0x10", "1_0", "1e", "e5", ".",
                           "1.2.3", "nan(1)", "infinit", "1 2", "--1", "+-1"}) {
    try {
      parse_float(text);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(),
                "could not convert string to float: " + python_repr(text));
    }
  }
}

TEST(TruncateTest, DropsTheFractionTowardZero) {
  EXPECT_EQ(truncate_to_int(20.7, "x"), 20);
  // Truncation gives -0.0 here, which becomes plain integer 0; rounding down would have given -1.
  EXPECT_EQ(truncate_to_int(-0.9, "x"), 0);
  EXPECT_EQ(truncate_to_int(-1.5, "x"), -1);
  EXPECT_THROW(truncate_to_int(std::nan(""), "x"), ValueError);
  EXPECT_THROW(truncate_to_int(1e300, "x"), OverflowError);
}

// Stricter than the host's int() and float(): what each takes and what
// it leaves.
TEST(PlainNumberTest, TakesOnlyTheBareForm) {
  const std::optional<std::int64_t> none;
  // Each text is read both as a 64-bit integer and as a double, with an empty optional where
  // nothing is expected. "1e3" and "5." have only a real value, since an integer read stops before
  // the end of the text.
  const struct {
    const char* text;
    std::optional<std::int64_t> whole;
    std::optional<double> real;
  } cases[] = {
      {"12", 12, 12.0},
      {"-3", -3, -3.0},
      {"007", 7, 7.0},
      {"-9223372036854775808", INT64_MIN, -9223372036854775808.0},
      {"9223372036854775808", none, 9223372036854775808.0},
      {"1e3", none, 1000.0},
      {".5", none, 0.5},
      {"5.", none, 5.0},
      {"+3", none, std::nullopt},
      {" 3", none, std::nullopt},
      {"3 ", none, std::nullopt},
      {"", none, std::nullopt},
      {"-", none, std::nullopt},
      {"0x10", none, std::nullopt},
      {"1_000", none, std::nullopt},
      {"inf", none, std::nullopt},
      {"-infinity", none, std::nullopt},
      {"nan", none, std::nullopt},
      {"1e400", none, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain_number<std::int64_t>(c.text), c.whole) << c.text;
    EXPECT_EQ(plain_number<double>(c.text), c.real) << c.text;
  }
  // The same digits would overflow a signed 64-bit type, so the range follows T. An unsigned T
  // takes no minus sign, and 2147483648 is one more than a 32-bit int holds.
  EXPECT_EQ(plain_number<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(plain_number<std::uint64_t>("-1"), std::nullopt);
  EXPECT_EQ(plain_number<int>("2147483648"), std::nullopt);
}

}  // namespace
}  // namespace morvell
