// The lines of a YOLO text, split into fields: the reading that morvell's
// label files and morvell-merge's detection files share. What the fields
// mean (a box, a polygon, a confidence), which number forms they take and
// how errors are worded are each reader's own.
//
// Lines end at "\n", a "\r" before it dropped; a line's number counts every
// line from 1, blank ones too. Fields are the runs between separators, and
// a line without a field is passed over.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

namespace morvell {

// The separators of morvell's label files: space and tab.
inline constexpr std::string_view kYoloLabelSpace = " \t";

class YoloLines {
 public:
  // `text` must outlive the reader.
  YoloLines(std::string_view text, std::string_view separators);

  // Moves to the next line that holds a field: false at the end of the
  // text.
  bool next();

  // The line's number from 1, and its fields (views into the text).
  std::size_t number() const { return number_; }
  const std::vector<std::string_view>& fields() const { return fields_; }

 private:
  std::string_view text_;
  std::array<bool, 256> separator_{};  // by byte value
  std::size_t start_ = 0;
  std::size_t number_ = 0;
  std::vector<std::string_view> fields_;
};

// A coordinate normalised by a side of `size` pixels, in pixels: within
// `precision` of the side (the labels' rounding) plus 1e-9 of a whole
// pixel it is that pixel, so that a whole-pixel edge written to 6 decimals
// reads back as itself and the keep rules do not truncate 63.99999 to 63.
double normalised_to_pixels(double normalised, double size, double precision);

}  // namespace morvell
