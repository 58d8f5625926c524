#include "annotation/yolo_lines.h"

namespace morvell {

YoloLines::YoloLines(std::string_view text, std::string_view separators)
    : text_(text), separators_(separators) {}

bool YoloLines::next() {
  while (start_ < text_.size()) {
    std::size_t end = text_.find('\n', start_);
    if (end == std::string_view::npos) end = text_.size();
    std::string_view line = text_.substr(start_, end - start_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start_ = end + 1;
    ++number_;
    fields_.clear();
    for (std::size_t k = 0; k < line.size();) {
      const std::size_t a = line.find_first_not_of(separators_, k);
      if (a == std::string_view::npos) break;
      std::size_t b = line.find_first_of(separators_, a);
      if (b == std::string_view::npos) b = line.size();
      fields_.push_back(line.substr(a, b - a));
      k = b;
    }
    if (!fields_.empty()) return true;
  }
  return false;
}

}  // namespace morvell
