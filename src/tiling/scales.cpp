#include "tiling/scales.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace morvell {

std::int64_t scaled_side(std::int64_t side, double scale) {
  return std::max<std::int64_t>(
      1, std::llround(static_cast<double>(side) * scale));
}

std::string scale_text(double scale) {
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, scale,
                               std::chars_format::fixed);
  return std::string(buffer, r.ptr);
}

std::string scales_text(const std::vector<double>& scales) {
  std::string text;
  for (double s : scales) {
    if (!text.empty()) text += ',';
    text += scale_text(s);
  }
  return text;
}

std::string scaled_tile_name(const std::string& name, double scale,
                             std::int64_t idx) {
  return name + "-s" + scale_text(scale) + "-" + std::to_string(idx);
}

}  // namespace morvell
