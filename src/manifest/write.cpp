/*
 * Builds a manifest's text in pieces that each end in a newline, to be joined as they are; head
 * and rows need the same `scaled`, or the header names 13 fields and the rows hold 12.
 */
#include <charconv>
#include <string>
#include <vector>

#include "host/numbers.h"
#include "host/version.h"
#include "manifest/manifest.h"
#include "tiling/scales.h"

namespace morvell {

std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    // A quote is doubled: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string manifest_head(const std::vector<std::string>& comments,
                          bool scaled) {
  std::string head = "# morvell " + std::string(kVersion) + "\n";
  if (scaled) head += "# manifest 2\n";
  // Written unquoted, so a comment has to be a single line.
  for (const std::string& line : comments) head += "# " + line + "\n";
  return head + (scaled ? kScaledManifestHeader : kManifestHeader) + "\n";
}

std::string manifest_row(const ManifestRow& t, bool scaled) {
  const TilePosition& p = t.position;
  std::string row = csv_field(t.tile) + "," + csv_field(t.sample);
  // Width and height are derived, so they agree with the rectangle: {5, 6, 15, 26} gives 10 and
  // 20.
  for (std::int64_t v : {p.x1, p.y1, p.x2, p.y2, p.x2 - p.x1, p.y2 - p.y1,
                         t.source_width, t.source_height}) {
    row += "," + std::to_string(v);
  }
  row += "," + std::to_string(t.boxes) + "," + (t.empty ? "1" : "0");
  if (scaled) row += "," + scale_text(t.scale);
  return row + "\n";
}

std::string manifest_georef_line(const ManifestRow& t) {
  std::string line = "# georef," + csv_field(t.sample);
  for (double v : t.geotransform) line += "," + fixed_text(v);
  return line + "," + csv_field(t.crs) + "\n";
}

}  // namespace morvell
