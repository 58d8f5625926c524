#include "driver/recipe.h"

#include <charconv>
#include <string_view>

#include "host/errors.h"
#include "host/numbers.h"
#include "host/paths.h"

namespace morvell {

namespace {

std::string format_double(double v) {
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, r.ptr);
}

}  // namespace

SampleBlock shard_block(std::size_t count, const Shard& shard) {
  const auto n = static_cast<std::uint64_t>(shard.count);
  const auto k = static_cast<std::uint64_t>(shard.index);
  const std::uint64_t base = count / n;
  const std::uint64_t longer = count % n;
  SampleBlock b;
  b.first = static_cast<std::size_t>(k * base + std::min(k, longer));
  b.end = b.first + static_cast<std::size_t>(base + (k < longer ? 1 : 0));
  return b;
}

std::string shard_file(const std::string& file, const Shard& shard) {
  if (!shard.given || file.empty()) return file;
  const auto [stem, ext] = path_splitext(file);
  return stem + "." + std::to_string(shard.index) + ext;
}

bool keep_empty_tile(const std::string& name, std::int64_t idx,
                     std::uint64_t seed, double fraction) {
  if (fraction <= 0) return false;
  if (fraction >= 1) return true;
  // FNV-1a over the name, then SplitMix64's finaliser over it, the index
  // and the seed: well spread, and the same on every platform.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : name) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  const auto mix = [](std::uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  h = mix(h ^ mix(static_cast<std::uint64_t>(idx) ^ mix(seed)));
  const double u = static_cast<double>(h >> 11) * 0x1.0p-53;  // [0, 1)
  return u < fraction;
}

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
  }
  if (shard.given) {
    lines.push_back("--shard " + std::to_string(shard.index) + "/" +
                    std::to_string(shard.count));
  }
  return lines;
}

}  // namespace morvell
