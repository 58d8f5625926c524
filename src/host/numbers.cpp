/*
 * Turns text into integers and doubles, narrows doubles to 64-bit integers, and writes doubles as
 * fixed-point text. Both parsers strip white space, read an optional sign and check each character
 * themselves. Integers are then built digit by digit, while a checked floating-point text goes to
 * strtod_l under a fixed locale. Failures leave as ValueError or OverflowError. The only state
 * kept between calls is that locale.
 */
#include "host/numbers.h"

#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "host/errors.h"
#include "host/text.h"

namespace morvell {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool has_sign(std::string_view s) {
  return !s.empty() && (s.front() == '+' || s.front() == '-');
}

// Folds ASCII capitals in `a` only, so `b` must already be lower case, as the literals in
// parse_float are.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    char c = a[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[k]) return false;
  }
  return true;
}

// The "C" locale, so that the decimal point is '.' whatever the process's
// locale is.
locale_t c_locale() {
  // Made on the first call and kept for the life of the process, so later parses reuse it.
  static const locale_t loc = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  return loc;
}

}  // namespace

std::int64_t parse_int(const std::string& text) {
  const std::string_view s = strip_space(text);
  const bool negative = !s.empty() && s.front() == '-';
  std::size_t k = has_sign(s) ? 1 : 0;
  if (k == s.size()) {
    throw ValueError("invalid literal for int() with base 10: " +
                     python_repr(text));
  }
  // Accumulate as a negative number so that INT64_MIN is representable.
  std::int64_t value = 0;
  // Overflow is only noted here, so the scan goes on and a bad character further along still gives
  // ValueError.
  bool overflow = false;
  for (; k < s.size(); ++k) {
    if (!is_digit(s[k])) {
      throw ValueError("invalid literal for int() with base 10: " +
                       python_repr(text));
    }
    const int d = s[k] - '0';
    // Tests before multiplying, as signed overflow is undefined. The division rounds toward zero:
    // with value -922337203685477580, d = 8 gives that same bound and reaches INT64_MIN, while d =
    // 9 gives a bound ending in 579 and counts as overflow.
    if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
      overflow = true;
    } else {
      value = value * 10 - d;
    }
  }
  // Without a minus sign, INT64_MIN stands for 9223372036854775808, which has no positive int64
  // form and could not be negated below.
  if (overflow ||
      (!negative && value == std::numeric_limits<std::int64_t>::min())) {
    throw OverflowError("integer " + std::string(strip_space(text)) +
                        " does not fit in 64 bits");
  }
  return negative ? value : -value;
}

double parse_float(std::string_view text) {
  // Declared to return double so that callers can write `return fail()`, though it always throws.
  const auto fail = [&]() -> double {
    throw ValueError("could not convert string to float: " +
                     python_repr(std::string(text)));
  };
  const std::string_view s = strip_space(text);
  const bool negative = !s.empty() && s.front() == '-';
  std::size_t k = has_sign(s) ? 1 : 0;
  const std::string_view body = s.substr(k);
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (iequals(body, "nan")) {
    return negative ? -std::numeric_limits<double>::quiet_NaN()
                    : std::numeric_limits<double>::quiet_NaN();
  }
  // digits [ '.' digits ] | '.' digits, then [ e [sign] digits ].
  std::size_t j = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (j < body.size() && is_digit(body[j])) ++j, ++int_digits;
  if (j < body.size() && body[j] == '.') {
    ++j;
    while (j < body.size() && is_digit(body[j])) ++j, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (int_digits + frac_digits == 0) return fail();
  if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
    ++j;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    std::size_t exp_digits = 0;
    while (j < body.size() && is_digit(body[j])) ++j, ++exp_digits;
    if (exp_digits == 0) return fail();
  }
  // Leftover text is refused here, before strtod, which would itself accept hex: "0x10" stops at
  // the 'x' with j = 1 of 4.
  if (j != body.size()) return fail();
  // The grammar is checked; strtod gives the correctly rounded value,
  // infinity on overflow and zero or a subnormal on underflow.
  const std::string digits(s);
  errno = 0;
  return ::strtod_l(digits.c_str(), nullptr, c_locale());
}

std::int64_t truncate_to_int(double value, const std::string& what) {
  // NaN compares false with both bounds below, so it must be caught before the cast.
  if (std::isnan(value)) {
    throw ValueError("cannot convert float NaN to integer (" + what + ")");
  }
  if (std::isinf(value)) {
    throw OverflowError("cannot convert float infinity to integer (" + what +
                        ")");
  }
  const double t = std::trunc(value);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) {
    throw OverflowError("float too large to convert to a 64-bit integer (" +
                        what + ")");
  }
  return static_cast<std::int64_t>(t);
}

std::string fixed_text(double v) {
  char buffer[400];  // the longest fixed form of a double fits
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, v,
                               std::chars_format::fixed);
  // to_chars writes no terminating NUL; r.ptr marks the end of the text.
  return std::string(buffer, r.ptr);
}

std::string thousandths_text(double v) {
  char b[400];
  std::snprintf(b, sizeof b, "%.3f", v);
  std::string s = b;
  while (s.back() == '0') s.pop_back();
  // The point stops the zero stripping, so "500.000" becomes "500." and then "500", keeping its
  // whole-number zeros.
  if (s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

}  // namespace morvell
