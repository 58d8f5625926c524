#include "tiling/scales.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "host/numbers.h"

namespace morvell {

std::int64_t scaled_side(std::int64_t side, double scale) {
  return std::max<std::int64_t>(
      1, std::llround(static_cast<double>(side) * scale));
}

std::string scale_text(double scale) { return fixed_text(scale); }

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
