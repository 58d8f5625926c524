// The readers of the morvell program's option values (option_values.h).
#include "cli/option_values.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "host/errors.h"
#include "tiling/scales.h"

namespace morvell {

void bad_value(const std::string& option, const std::string& wants,
               const std::string& value) {
  throw UsageError(option + " takes " + wants + ", not '" + value + "'");
}

namespace {

constexpr std::int64_t kMaxTileSide = 65500;  // JPEG's own limit

}  // namespace

Geometry parse_tile_size(const std::string& value) {
  const std::string wants = "W or WxH, whole pixels from 1 to 65500";
  const auto x = value.find('x');
  const std::string w = value.substr(0, x);
  // Without an x the one number serves for both sides: "512" gives 512 by 512. The split is at the
  // first x, so "1x2x3" leaves "2x3" as the height, which is no number.
  const std::string h = x == std::string::npos ? w : value.substr(x + 1);
  Geometry g;
  g.size_mode = true;
  g.tile_w = number_in<std::int64_t>("--tile-size", w, 1, kMaxTileSide, wants);
  g.tile_h = number_in<std::int64_t>("--tile-size", h, 1, kMaxTileSide, wants);
  g.edge = EdgePolicy::kShift;
  return g;
}

Overlap parse_overlap(const std::string& value) {
  Overlap o;
  const std::string wants =
      "a fraction R with 0 <= R < 1 or whole pixels as Npx";
  // A bare "px" has no digits before the suffix, so it goes on to the fraction reader and is
  // refused there. "64px" gives 64 pixels, and "0px" is accepted.
  if (value.size() > 2 && value.compare(value.size() - 2, 2, "px") == 0) {
    o.in_pixels = true;
    const std::optional<std::int64_t> px =
        plain_number<std::int64_t>(value.substr(0, value.size() - 2));
    if (!px || *px < 0) bad_value("--overlap", wants, value);
    o.pixels = *px;
    return o;
  }
  const std::optional<double> r = plain_number<double>(value);
  // A NaN fails every comparison, so these negated forms refuse it, where *r < 0 || *r >= 1 would
  // let it through.
  if (!r || !(*r >= 0) || !(*r < 1)) bad_value("--overlap", wants, value);
  o.ratio = *r;
  return o;
}

EdgePolicy parse_edge(const std::string& value) {
  // Spellings come from edge_policy_name(), but a new policy must also be added to this list and
  // to the error text below.
  for (EdgePolicy p : {EdgePolicy::kShift, EdgePolicy::kPad,
                       EdgePolicy::kPartial, EdgePolicy::kDrop}) {
    if (value == edge_policy_name(p)) return p;
  }
  // bad_value() does not return, so no value is needed after it.
  bad_value("--edge", "shift, pad, partial or drop", value);
}

std::vector<double> parse_scales(const std::string& value,
                                 const std::string& option) {
  const std::string wants =
      "scales S with 0 < S < 10, separated by commas, none repeated";
  std::vector<double> scales;
  std::size_t start = 0;
  while (true) {
    // After the last comma find() gives npos, which min() turns into the end of the text, so the
    // last item is cut like the others.
    const std::size_t comma = std::min(value.find(',', start), value.size());
    const std::string item = value.substr(start, comma - start);
    const std::optional<double> s = plain_number<double>(item);
    if (!s || !(*s > 0) || !(*s < kMaxScale)) {
      throw UsageError(option + " takes " + wants + ", not '" + value + "'" +
                       (item.empty() ? ": an empty scale"
                                     : ": '" + item + "' is not such a scale"));
    }
    // Compared as numbers, not text: "0.5,0.50" is a repeat.
    if (std::find(scales.begin(), scales.end(), *s) != scales.end()) {
      throw UsageError(option + " takes " + wants + ", not '" + value +
                       "': " + scale_text(*s) + " is given twice");
    }
    scales.push_back(*s);
    // A trailing comma does not stop here: for "1," the comma is at 1 and the size is 2, so
    // another round reads an empty item and reports it.
    if (comma == value.size()) break;
    start = comma + 1;
  }
  return scales;
}

RasterScale parse_rescale(const std::string& value, const std::string& option) {
  const auto comma = value.find(',');
  const std::optional<double> lo =
      comma == std::string::npos ? std::nullopt
                                 : plain_number<double>(value.substr(0, comma));
  const std::optional<double> hi =
      comma == std::string::npos
          ? std::nullopt
          : plain_number<double>(value.substr(comma + 1));
  // A missing comma leaves both unset and is refused here. The finite tests matter because an
  // infinite MAX would pass the order test; equal ends fail it.
  if (!lo || !hi || !std::isfinite(*lo) || !std::isfinite(*hi) ||
      !(*lo < *hi)) {
    bad_value(option, "two numbers MIN,MAX with MIN < MAX", value);
  }
  return RasterScale{*lo, *hi};
}

int parse_jobs(const std::string& value) {
  char* end = nullptr;
  // strtol() sets errno on overflow but does not clear it, so an old error would otherwise refuse
  // a good value.
  errno = 0;
  const long v = std::strtol(value.c_str(), &end, 10);
  // An end still at the start means no digits, and an end before the terminator means trailing
  // text, as in "4x". The range is checked on the long, before the cast to int could cut it.
  if (errno != 0 || end == value.c_str() || *end != '\0' || v < 1 || v > 1024) {
    throw UsageError("--jobs takes a whole number from 1 to 1024, not '" +
                     value + "'");
  }
  return static_cast<int>(v);
}

}  // namespace morvell
