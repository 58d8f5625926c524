// Conversions of texts to numbers, as the host's int() and float() read
// them or in C++'s plain form, of doubles to integers, and of doubles to
// the texts the formats write.
//
// parse_int, parse_float and truncate_to_int throw the host's kinds:
// ValueError for a text that is no number (or a NaN given to truncate),
// OverflowError for an integer beyond 64 bits. plain_number gives nothing
// for a text that is not one; the caller words the error.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace morvell {

// The host's int() of a text in base 10: optional white space, an optional
// sign, one or more decimal digits, optional white space. Anything else is
// ValueError "invalid literal for int() with base 10: '<text>'". A value
// outside the signed 64-bit range is OverflowError, never wrapped.
std::int64_t parse_int(const std::string& text);

// The host's float() of a text: optional white space, an optional sign, and
// either digits with an optional fraction and exponent, or "inf",
// "infinity" or "nan" in any case. The result is the correctly rounded
// double; out-of-range magnitudes give infinity or zero as the host's do.
// Anything else (hex, underscores, empty or blank text) is ValueError
// "could not convert string to float: '<text>'".
double parse_float(std::string_view text);

// The double truncated toward zero. NaN and infinities are ValueError
// (and values beyond 64 bits OverflowError); `what` names the value in the
// message.
std::int64_t truncate_to_int(double value, const std::string& what);

// The whole text as a T in std::from_chars's form, or nothing: decimal
// digits within T's range after an optional '-' (none for an unsigned T);
// for a floating-point T also a fraction and an exponent, and only a finite
// value. No white space, no '+', no hex: stricter than parse_int and
// parse_float, for the values of morvell's own options and label files.
template <typename T>
std::optional<T> plain_number(std::string_view text) {
  T v{};
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, v);
  if (text.empty() || r.ec != std::errc() || r.ptr != end) return std::nullopt;
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  return v;
}

// The shortest fixed-point text that reads back as `v` ("0.25", "500000",
// "-0.000001"), never an exponent: geotransforms, scales.
std::string fixed_text(double v);

// `v` to 1/1000, without trailing zeros ("12.5", "3", "0" for -0.0004):
// pixel coordinates and areas as the label formats write them.
std::string thousandths_text(double v);

}  // namespace morvell
