// Fuzzes the manifest reader: arbitrary bytes as a manifest, "# georef"
// lines among its rows. Bad input may only raise the project's errors; an
// accepted manifest must hold what its rows say of themselves (sizes,
// places, samples, names), and written again by the writer, a georef line
// before each sample's first row, it must read back as the same tiles.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "host/errors.h"
#include "manifest/manifest.h"

namespace {

bool same(const morvell::ManifestTile& a, const morvell::ManifestTile& b) {
  return a.name == b.name && a.sample == b.sample && a.x1 == b.x1 &&
         a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2 && a.width == b.width &&
         a.height == b.height && a.source_width == b.source_width &&
         a.source_height == b.source_height && a.boxes == b.boxes &&
         a.empty == b.empty && a.sample_index == b.sample_index;
}

void check(const morvell::Manifest& m) {
  if (!morvell::manifest_version_supported(m.version())) std::abort();
  std::size_t listed = 0;
  for (const morvell::ManifestSample& s : m.samples()) {
    for (const std::size_t k : s.tiles) {
      if (k >= m.tiles().size() || m.tiles()[k].sample != s.name) {
        std::abort();
      }
    }
    listed += s.tiles.size();
  }
  if (listed != m.tiles().size()) std::abort();
  for (std::size_t k = 0; k < m.tiles().size(); ++k) {
    const morvell::ManifestTile& t = m.tiles()[k];
    if (t.width <= 0 || t.height <= 0 || t.x2 - t.x1 != t.width ||
        t.y2 - t.y1 != t.height || t.x1 < 0 || t.y1 < 0 ||
        t.x1 >= t.source_width || t.y1 >= t.source_height || t.boxes < 0 ||
        t.sample_index >= m.samples().size() ||
        m.samples()[t.sample_index].name != t.sample ||
        m.samples()[t.sample_index].width != t.source_width ||
        m.samples()[t.sample_index].height != t.source_height ||
        m.find(t.name) != std::optional<std::size_t>(k) || t.name.empty() ||
        t.name[0] == '/' || t.sample.empty() || t.sample[0] == '/' ||
        ("/" + t.name + "/").find("/../") != std::string::npos ||
        ("/" + t.sample + "/").find("/../") != std::string::npos) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string written;
  try {
    const morvell::Manifest m = morvell::Manifest::parse(text, "m.csv");
    check(m);
    written = morvell::manifest_head({"--tile-size 320", "a, \"b\""});
    std::string last_sample;
    for (const morvell::ManifestTile& t : m.tiles()) {
      morvell::ManifestRow row;
      row.tile = t.name;
      row.sample = t.sample;
      row.position = morvell::TilePosition{t.x1, t.y1, t.x2, t.y2};
      row.source_width = t.source_width;
      row.source_height = t.source_height;
      row.boxes = static_cast<std::size_t>(t.boxes);
      row.empty = t.empty;
      // A place on the map of any doubles, its CRS a text of quotes and
      // commas as WKT has.
      row.geotransform = {static_cast<double>(t.x1) * 1e300,
                          static_cast<double>(t.y2) / 7,
                          -0.0,
                          std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(),
                          static_cast<double>(t.boxes)};
      row.crs = "GEOGCRS[\"" + t.sample + "\",ID[\"EPSG\",4326]]";
      if (t.sample != last_sample) {
        written += morvell::manifest_georef_line(row);
      }
      last_sample = t.sample;
      written += morvell::manifest_row(row);
    }
  } catch (const morvell::Error&) {
    return 0;
  }
  try {
    const morvell::Manifest m = morvell::Manifest::parse(text, "m.csv");
    const morvell::Manifest back = morvell::Manifest::parse(written, "w.csv");
    check(back);
    if (back.tiles().size() != m.tiles().size() ||
        back.samples().size() != m.samples().size()) {
      std::abort();
    }
    for (std::size_t k = 0; k < m.tiles().size(); ++k) {
      if (!same(m.tiles()[k], back.tiles()[k])) std::abort();
    }
  } catch (const morvell::Error&) {
    std::abort();
  }
  return 0;
}
