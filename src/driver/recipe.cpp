#include "driver/recipe.h"

#include <charconv>
#include <string_view>

#include "host/errors.h"
#include "tiling/scales.h"

namespace morvell {

namespace {

std::string format_double(double v) {
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, r.ptr);
}

}  // namespace

std::vector<std::string> Recipe::describe() const {
  const Geometry& g = geometry;
  std::vector<std::string> lines;
  lines.push_back(g.size_mode ? "--tile-size " + std::to_string(g.tile_w) +
                                    "x" + std::to_string(g.tile_h)
                              : "--tile-size none");
  lines.push_back("--overlap " + (g.overlap.in_pixels
                                      ? std::to_string(g.overlap.pixels) + "px"
                                      : format_double(g.overlap.ratio)));
  lines.push_back(std::string("--edge ") + edge_policy_name(g.edge));
  lines.push_back("--pad-value " + std::to_string(pad_value));
  lines.push_back("--min-visibility " +
                  (keep.min_visibility > 0 ? format_double(keep.min_visibility)
                                           : std::string("none")));
  lines.push_back(std::string("--cut-boxes ") +
                  (keep.mark_difficult ? "difficult" : "drop"));
  lines.push_back("--keep-empty " + format_double(keep_empty));
  lines.push_back("--seed " + std::to_string(seed));
  lines.push_back("--quality " + std::to_string(quality));
  // Only where it is not JPEG, so that the manifest of a run without it
  // reads as it always has.
  if (tile_format != TileFormat::kJpeg) {
    lines.push_back(std::string("--tile-format ") +
                    tile_format_name(tile_format));
  }
  lines.push_back(std::string("--ignore-orientation ") +
                  (ignore_orientation ? "yes" : "no"));
  lines.push_back(std::string("--lossless ") + (lossless ? "yes" : "no"));
  // Only where it is not the picture as it is, as --tile-format.
  if (multi_scale()) lines.push_back("--scales " + scales_text(scales));
  // A path with a line end would end its comment line: such a path is
  // quoted as the host quotes a text.
  const auto path = [](const std::string& file) {
    if (file.empty()) return std::string("none");
    if (file.find_first_of("\r\n") != std::string::npos) {
      return python_repr(file);
    }
    return file;
  };
  lines.push_back("--list " + path(list_file));
  lines.push_back("--manifest " + path(manifest_file));
  // The formats only where they are not VOC to VOC, so that the manifest of
  // a run without them reads as it always has.
  if (from != Format::kVoc || to != Format::kVoc || !classes_file.empty()) {
    lines.push_back(std::string("--from ") + format_name(from));
    lines.push_back(std::string("--to ") + format_name(to));
    lines.push_back("--classes " + path(classes_file));
    if (from == Format::kCoco) {
      lines.push_back("--coco-json " +
                      (coco_json.empty()
                           ? std::string("IN_DIR/annotations.json")
                           : path(coco_json)));
      lines.push_back(std::string("--skip-crowd ") +
                      (skip_crowd ? "yes" : "no"));
    }
    if (from == Format::kGeojson) {
      lines.push_back("--class-property " + path(class_property));
    }
  }
  if (rescale) {
    lines.push_back("--rescale " + format_double(rescale->min) + "," +
                    format_double(rescale->max));
  }
  if (shard.given) {
    lines.push_back("--shard " + std::to_string(shard.index) + "/" +
                    std::to_string(shard.count));
  }
  return lines;
}

}  // namespace morvell
