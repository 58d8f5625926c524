/*
 * Turns scales into pixel sizes, resized pictures and tile names. Both sides of a resize come from
 * scaled_side(), and list text and tile names share scale_text(), so sizes and spellings stay
 * consistent.
 */
#include "tiling/scales.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "host/numbers.h"

namespace morvell {

std::int64_t scaled_side(std::int64_t side, double scale) {
  // Halves round away from zero: 3 * 0.5 = 1.5 gives 2. A result of 0, as from 1000 * 0.0001, is
  // raised to 1.
  return std::max<std::int64_t>(
      1, std::llround(static_cast<double>(side) * scale));
}

bool is_multi_scale(const std::vector<double>& scales) {
  // An empty list counts as multi-scale; testing the size first keeps scales[0] from being read
  // then.
  return scales.size() != 1 || scales[0] != 1.0;
}

void resize_to_scale(const cv::Mat& picture, double scale, cv::Mat* out) {
  cv::resize(picture, *out,
             cv::Size(static_cast<int>(scaled_side(picture.cols, scale)),
                      static_cast<int>(scaled_side(picture.rows, scale))),
             0, 0, scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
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
