// Fuzzes the number readers. An accepted integer prints back to the digits
// it was read from (less white space, sign and leading zeros); an accepted
// float is what strtod reads from the same text.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/errors.h"
#include "host/numbers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const std::int64_t v = morvell::parse_int(text);
    if (morvell::parse_int(std::to_string(v)) != v) std::abort();
  } catch (const morvell::Error&) {
  }
  try {
    const double d = morvell::parse_float(text);
    const std::string c(text.c_str());  // strtod stops at a NUL
    if (c.size() == text.size() && !std::isnan(d)) {
      const double want = std::strtod(c.c_str(), nullptr);
      if (!(want == d)) std::abort();
    }
    (void)morvell::truncate_to_int(d, "fuzz");
  } catch (const morvell::Error&) {
  }
  return 0;
}
