/*
 * Splits label text into fields one line at a time without copying it: the constructor marks the
 * separator bytes in a table, and next() scans on from a saved offset, refilling one field vector,
 * until a line yields a field or the text ends.
 */
#include "annotation/yolo_lines.h"

#include <cmath>

namespace morvell {

YoloLines::YoloLines(std::string_view text, std::string_view separators)
    : text_(text) {
  for (const char c : separators) {
    separator_[static_cast<unsigned char>(c)] = true;
  }
}

bool YoloLines::next() {
  while (start_ < text_.size()) {
    std::size_t end = text_.find('\n', start_);
    if (end == std::string_view::npos) end = text_.size();
    std::string_view line = text_.substr(start_, end - start_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start_ = end + 1;
    ++number_;
    fields_.clear();
    const auto is_separator = [this](char c) {
      return separator_[static_cast<unsigned char>(c)];
    };
    std::size_t k = 0;
    while (k < line.size()) {
      while (k < line.size() && is_separator(line[k])) ++k;
      const std::size_t field = k;
      while (k < line.size() && !is_separator(line[k])) ++k;
      if (k > field) fields_.push_back(line.substr(field, k - field));
    }
    if (!fields_.empty()) return true;
  }
  return false;
}

double normalised_to_pixels(double normalised, double size, double precision) {
  const double p = normalised * size;
  const double whole = std::round(p);
  // With a precision of 1e-6, 0.333333 of 192 pixels is 63.999936: it misses 64 by 0.000064,
  // within the tolerance of about 0.000192, and comes back as 64.
  return std::abs(p - whole) <= precision * size + 1e-9 ? whole : p;
}

}  // namespace morvell
