// Multi-scale tiling (--scales): the size of a picture resized by a scale,
// the resize itself, the text a scale is written as, and the names of
// scaled tiles.
//
// A picture of W x H pixels resized by s becomes max(1, round(W * s)) x
// max(1, round(H * s)) pixels: its labels are scaled by the same factors
// (scaled / original, per axis), and morvell-merge divides by them, so
// both ends agree to the pixel. A scale is written as its shortest decimal
// ("0.5", "1", "1.25"), and a tile of sample NAME at that scale is named
// "NAME-s<scale>-<idx>": with scales below 10, the names of one sample
// sort by scale, then by index as plain names do. The resize
// (resize_to_scale()) is OpenCV's; the rest is pure arithmetic. No I/O,
// nothing thrown but OpenCV's own exceptions.
#pragma once

#include <cstdint>
#include <opencv2/core/mat.hpp>
#include <string>
#include <vector>

namespace morvell {

// The largest scale taken (exclusive), so that a scale's text has one
// digit before its point.
inline constexpr double kMaxScale = 10.0;

// The side of `side` pixels resized by `scale` (> 0): at least 1 pixel.
std::int64_t scaled_side(std::int64_t side, double scale);

// True when `scales` ask for more than the picture as it is ({1}).
bool is_multi_scale(const std::vector<double>& scales);

// `picture` resized by `scale` (> 0) to scaled_side() of each side into
// *out: area averaging to shrink (no aliasing), bilinear to grow. *out is
// written in place where it already has that size and picture's type.
void resize_to_scale(const cv::Mat& picture, double scale, cv::Mat* out);

// The shortest decimal that reads back as `scale` ("0.5", "1", "1.25").
std::string scale_text(double scale);

// The scales' texts joined by commas ("0.5,1,1.5").
std::string scales_text(const std::vector<double>& scales);

// The tile name "{name}-s{scale_text}-{idx}".
std::string scaled_tile_name(const std::string& name, double scale,
                             std::int64_t idx);

}  // namespace morvell
