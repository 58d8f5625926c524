// Conversions of texts to numbers, as the host's int() and float() read
// them, and of doubles to integers.
//
// All three throw the host's kinds: ValueError for a text that is no number
// (or a NaN given to truncate), OverflowError for an integer beyond 64 bits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace morvell
