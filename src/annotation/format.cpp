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
    case Format::kDota:
      return "dota";
    case Format::kYoloObb:
      return "yolo-obb";
  }
  return "";
}

bool marks_difficult(Format format) { return format != Format::kYolo; }

std::optional<Format> format_from_name(std::string_view name) {
  for (Format f : {Format::kVoc, Format::kYolo, Format::kCoco, Format::kDota,
                   Format::kYoloObb}) {
    if (name == format_name(f)) return f;
  }
  return std::nullopt;
}

FormatDirs format_dirs(Format format) {
  switch (format) {
    case Format::kVoc:
      return {"JPEGImages", "Annotations", ".xml"};
    case Format::kYolo:
    case Format::kYoloObb:
      return {"images", "labels", ".txt"};
    case Format::kCoco:
      return {"images", "", ""};
    case Format::kDota:
      return {"images", "labelTxt", ".txt"};
  }
  return {"", "", ""};
}

}  // namespace morvell
