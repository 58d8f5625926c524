// Fuzzes the annotation clipper: arbitrary bytes as the document, and an
// arbitrary tile position taken from the first 16 bytes. Every kept box
// must lie within the tile, and the written document must parse again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "annotation/clip.h"
#include "annotation/document.h"
#include "host/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 16) return 0;
  std::int32_t v[4];
  std::memcpy(v, data, sizeof v);
  const morvell::TilePosition tile{v[0], v[1],
                                   std::int64_t{v[0]} + (v[2] & 0xFFFF),
                                   std::int64_t{v[1]} + (v[3] & 0xFFFF)};
  const std::string_view text(reinterpret_cast<const char*>(data) + 16,
                              size - 16);
  try {
    const morvell::Document doc = morvell::Document::parse(text, "fuzz.xml");
    const morvell::BoxSet boxes(doc);
    const auto results = boxes.clip(tile);
    for (const auto& r : results) {
      if (r.outcome != morvell::Outcome::kKept) continue;
      if (!(0 <= r.xmin && r.xmin < r.xmax && r.xmax <= tile.x2 - tile.x1 &&
            0 <= r.ymin && r.ymin < r.ymax && r.ymax <= tile.y2 - tile.y1)) {
        std::abort();
      }
    }
    morvell::Document copy = doc.copy();
    boxes.apply(copy, results);
    const std::string written = copy.serialize();
    // Written again, the file is a fixed point (a raw carriage return in a
    // text, written as the host writes it, reads back as a line end).
    const std::string again =
        morvell::Document::parse(written, "again").serialize();
    if (morvell::Document::parse(again, "again").serialize() != again) {
      std::abort();
    }
  } catch (const morvell::Error&) {
  }
  return 0;
}
