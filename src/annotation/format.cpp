/*
 * Holds the fixed facts about each annotation format: its name, its dataset layout, its picture
 * extensions and whether it can mark a box difficult. The functions keep no state;
 * format_from_name() searches by format_name(), and is_picture_ext() by picture_exts(), so a name
 * or extension is spelled in one place.
 */
#include "annotation/format.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace morvell {

namespace {

constexpr const char* kPictureExts[] = {".jpg", ".jpeg", ".png", ".tif",
                                        ".tiff"};
// DOTA's pictures, and YOLO-OBB's, come from aerial and satellite sources.
constexpr const char* kAerialPictureExts[] = {".png", ".jpg",  ".jpeg",
                                              ".tif", ".tiff", ".bmp"};
constexpr const char* kRasterExts[] = {".tif", ".tiff"};

}  // namespace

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
    case Format::kGeojson:
      return "geojson";
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

// kYoloObb is a separate enumerator and yields true.
bool marks_difficult(Format format) { return format != Format::kYolo; }

std::optional<Format> format_from_name(std::string_view name) {
  // A new format must be added to this list too, or its name is not recognised. The match is
  // exact: "VOC" finds nothing.
  for (Format f : {Format::kVoc, Format::kYolo, Format::kCoco, Format::kDota,
                   Format::kYoloObb, Format::kGeojson}) {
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
    case Format::kGeojson:
      return {"images", "labels", ".geojson"};
  }
  return {"", "", ""};
}

std::vector<const char*> picture_exts(Format format) {
  if (format == Format::kDota || format == Format::kYoloObb) {
    return {std::begin(kAerialPictureExts), std::end(kAerialPictureExts)};
  }
  if (format == Format::kGeojson) {
    return {std::begin(kRasterExts), std::end(kRasterExts)};
  }
  return {std::begin(kPictureExts), std::end(kPictureExts)};
}

bool is_picture_ext(const std::string& ext, Format format) {
  for (const char* e : picture_exts(format)) {
    // Equal lengths are checked first because std::equal() takes no end for e. Only ext is folded,
    // so the tables must stay lower case: ".JPG" matches ".jpg".
    if (ext.size() == std::strlen(e) &&
        std::equal(ext.begin(), ext.end(), e, [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
        })) {
      return true;
    }
  }
  return false;
}

}  // namespace morvell
