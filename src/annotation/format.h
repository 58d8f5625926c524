// The annotation formats, by name: what morvell reads and writes (--from,
// --to; GeoJSON labels are read only) and what morvell-merge reads
// detections in and writes them back as (--from; voc, yolo and coco).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvell {

enum class Format { kVoc, kYolo, kCoco, kDota, kYoloObb, kGeojson };

// "voc", "yolo", "coco", "dota", "yolo-obb" or "geojson".
const char* format_name(Format format);

// Whether the format's annotations can mark a box difficult (VOC's
// <difficult>, COCO's iscrowd); YOLO's cannot, and its labels leave such
// boxes out.
bool marks_difficult(Format format);

// The format of a name format_name() gives, or nothing.
std::optional<Format> format_from_name(std::string_view name);

// Where a dataset of the format keeps its pictures and its label files,
// relative to its directory, and the label files' extension. COCO's labels
// are one file, in the dataset's directory ("").
struct FormatDirs {
  const char* pictures;
  const char* labels;
  const char* label_ext;
};
FormatDirs format_dirs(Format format);

// The picture extensions of a dataset of the format, lower case, in the
// order they are looked for: .jpg, .jpeg, .png, .tif and .tiff; DOTA's and
// YOLO-OBB's also .bmp (aerial and satellite sources); GeoJSON's only .tif
// and .tiff (its labels need the raster's place on the map).
std::vector<const char*> picture_exts(Format format);

// Whether `ext` (".JPG", ".png") is one of them, in any case, as trainers
// take it.
bool is_picture_ext(const std::string& ext, Format format);

}  // namespace morvell
