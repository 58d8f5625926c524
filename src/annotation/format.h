// The three annotation formats, by name: what morvell reads and writes
// (--from, --to) and what morvell-merge reads detections in and writes
// them back as (--from).
#pragma once

#include <optional>
#include <string_view>

namespace morvell {

enum class Format { kVoc, kYolo, kCoco };

// "voc", "yolo" or "coco".
const char* format_name(Format format);

// Whether the format's annotations can mark a box difficult (VOC's
// <difficult>, COCO's iscrowd); YOLO's cannot, and its labels leave such
// boxes out.
bool marks_difficult(Format format);

// The format of a name format_name() gives, or nothing.
std::optional<Format> format_from_name(std::string_view name);

}  // namespace morvell
