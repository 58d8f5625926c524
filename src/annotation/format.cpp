#include "annotation/format.h"

namespace morvell {

const char* format_name(Format format) {
  switch (format) {
    case Format::kVoc:
      return "voc";
    case Format::kYolo:
      return "yolo";
    case Format::kCoco:
      return "coco";
  }
  return "";
}

bool marks_difficult(Format format) { return format != Format::kYolo; }

std::optional<Format> format_from_name(std::string_view name) {
  for (Format f : {Format::kVoc, Format::kYolo, Format::kCoco}) {
    if (name == format_name(f)) return f;
  }
  return std::nullopt;
}

}  // namespace morvell
