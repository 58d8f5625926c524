// The readers of the morvell program's option values: each takes the text
// given and returns the value, or throws UsageError "<option> takes
// <what it takes>, not '<text>'". Internal to the command line, but for
// parse_scales() and parse_rescale(), which also read the module's scales
// and rescale keywords.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "codec/raster.h"
#include "host/numbers.h"
#include "tiling/tiling.h"

namespace morvell {

// Throws UsageError "<option> takes <wants>, not '<value>'".
[[noreturn]] void bad_value(const std::string& option, const std::string& wants,
                            const std::string& value);

// The value as a bare number of type T from low to high, or bad_value().
template <typename T>
T number_in(const std::string& option, const std::string& value, T low, T high,
            const std::string& wants) {
  const std::optional<T> v = plain_number<T>(value);
  if (!v || *v < low || *v > high) bad_value(option, wants, value);
  return *v;
}

// --tile-size: "W" or "WxH", whole pixels from 1 to 65500; size mode with
// the shift edge.
Geometry parse_tile_size(const std::string& value);

// --overlap: a fraction 0 <= R < 1, or whole pixels as "Npx".
Overlap parse_overlap(const std::string& value);

// --edge: shift, pad, partial or drop.
EdgePolicy parse_edge(const std::string& value);

// --scales: scales 0 < S < 10 separated by commas, none repeated.
// `option` names the value in the message ("--scales takes ...").
std::vector<double> parse_scales(const std::string& value,
                                 const std::string& option = "--scales");

// --rescale: two finite numbers "MIN,MAX" with MIN < MAX. `option` names
// the value in the message ("--rescale takes ...").
RasterScale parse_rescale(const std::string& value,
                          const std::string& option = "--rescale");

// --jobs: read as strtol reads it (white space and a sign allowed before
// the digits), 1 to 1024.
int parse_jobs(const std::string& value);

}  // namespace morvell
