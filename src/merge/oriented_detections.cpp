// The readers of oriented detections (detections.h): DOTA and YOLO-OBB tile
// files, and DOTA Task1 per-class files. The quadrilateral's fields are
// read by annotation/oriented.h's read_corners(), its hull by
// annotation/quadrilateral.h.
#include <algorithm>

#include "annotation/oriented.h"
#include "annotation/quadrilateral.h"
#include "annotation/yolo_lines.h"
#include "host/errors.h"
#include "host/numbers.h"
#include "host/paths.h"
#include "host/text.h"
#include "merge/class_note.h"
#include "merge/detections.h"

namespace morvell::merge {

namespace {

// substr() clamps to the field's length, so a field shorter than the prefix compares unequal
// instead of throwing. "gsd:0.5" matches by its first four characters.
bool is_header(std::string_view field) {
  return field.substr(0, 12) == "imagesource:" || field.substr(0, 4) == "gsd:";
}

std::string line_where(const std::string& source, std::size_t line) {
  return source + ":" + std::to_string(line);
}

constexpr std::string_view kTask1Prefix = "Task1_";

}  // namespace

// Expects eight values, x and y alternating, since the loop and the copy into d.corners count on
// four corners. A quadrilateral that crosses itself is untangled first, and both the stored
// corners and the box come from that result. The box starts as the first corner and is widened by
// the other three: (10,5) (30,15) (25,25) (5,15) gives 5, 5, 30, 25.
void DetectionReader::add_oriented(Detection d,
                                   const std::vector<double>& corners) {
  const Polygon quad = crosses_itself(corners) ? untangled(corners) : corners;
  d.oriented = true;
  std::copy(quad.begin(), quad.end(), d.corners.begin());
  d.box = Rect{quad[0], quad[1], quad[0], quad[1]};
  for (std::size_t k = 2; k < 8; k += 2) {
    d.box.x1 = std::min(d.box.x1, quad[k]);
    d.box.x2 = std::max(d.box.x2, quad[k]);
    d.box.y1 = std::min(d.box.y1, quad[k + 1]);
    d.box.y2 = std::max(d.box.y2, quad[k + 1]);
  }
  set_.detections.push_back(d);
}

void DetectionReader::add_dota(std::string_view text, const std::string& source,
                               std::uint32_t tile) {
  // Header lines are skipped only until the first object line. After that a line starting with
  // "gsd:" is read as an object and must have the right number of fields.
  bool objects = false;
  for (YoloLines lines(text, kAsciiSpace); lines.next();) {
    const std::vector<std::string_view>& f = lines.fields();
    const std::string where = line_where(source, lines.number());
    if (!objects && is_header(f[0])) continue;
    objects = true;
    if (f.size() != 10 && f.size() != 11) {
      throw ValueError(where +
                       ": expected \"x1 y1 x2 y2 x3 y3 x4 y4 class "
                       "[difficult] score\", found " +
                       std::to_string(f.size()) + " fields");
    }
    Detection d;
    d.tile = tile;
    const Polygon corners = read_corners(f, 0, where);
    d.class_id = voc_class(std::string(f[8]), where + ": ");
    // The score is the last field in both layouts. With 11 fields the difficult flag at f[9] is
    // passed over unread.
    d.score = finite_number(f.back(), where + ": ", "score");
    add_oriented(d, corners);
  }
}

void DetectionReader::add_yolo_obb(std::string_view text,
                                   const std::string& source,
                                   std::uint32_t tile) {
  // The tile's own size turns fractions into pixels, so tile must be a valid index into the
  // manifest's tiles.
  const ManifestTile& t = manifest_.tiles()[tile];
  const double size[2] = {static_cast<double>(t.width),
                          static_cast<double>(t.height)};
  for (YoloLines lines(text, kAsciiSpace); lines.next();) {
    const std::vector<std::string_view>& f = lines.fields();
    const std::string where = line_where(source, lines.number());
    if (f.size() != 9 && f.size() != 10) {
      throw ValueError(where +
                       ": expected \"class x1 y1 x2 y2 x3 y3 x4 y4 [conf]\", "
                       "found " +
                       std::to_string(f.size()) + " fields");
    }
    Detection d;
    d.tile = tile;
    const std::optional<std::int64_t> id = plain_number<std::int64_t>(f[0]);
    if (!id || *id < 0) {
      throw ValueError(where + ": class " + python_repr(std::string(f[0])) +
                       " is not a whole number from 0");
    }
    // Without a class list any id from 0 up is accepted. With a list of three classes, ids 0 to 2
    // pass and 3 is refused.
    if (classes_ && *id >= static_cast<std::int64_t>(classes_->size())) {
      throw ValueError(where + ": class " + std::string(f[0]) +
                       classes_note(*classes_));
    }
    d.class_id = *id;
    Polygon corners = read_corners(f, 1, where);
    // Even positions are x and scale by the width, odd ones are y and scale by the height: on a
    // 640 x 480 tile, 0.5 0.25 becomes 320 120. This comes before add_oriented() so that the box
    // is in tile pixels too.
    for (std::size_t k = 0; k < 8; ++k) corners[k] *= size[k % 2];
    // A line of 9 fields leaves the score at the value a new Detection starts with.
    if (f.size() == 10) d.score = finite_number(f[9], where + ": ", "conf");
    add_oriented(d, corners);
  }
}

// The class is the same for the whole text, while the tile is looked up by name on each line, so
// one text may hold detections of many tiles.
void DetectionReader::add_task1(std::string_view text,
                                const std::string& source,
                                const std::string& class_name) {
  for (YoloLines lines(text, kAsciiSpace); lines.next();) {
    const std::vector<std::string_view>& f = lines.fields();
    const std::string where = line_where(source, lines.number());
    if (f.size() != 10) {
      throw ValueError(where +
                       ": expected \"tile score x1 y1 x2 y2 x3 y3 x4 y4\", "
                       "found " +
                       std::to_string(f.size()) + " fields");
    }
    const std::optional<std::size_t> tile = manifest_.find(f[0]);
    if (!tile) {
      throw ValueError(where + ": tile " + python_repr(std::string(f[0])) +
                       " is not in the manifest " + manifest_.source());
    }
    Detection d;
    d.tile = static_cast<std::uint32_t>(*tile);
    d.class_id = voc_class(class_name, where + ": ");
    d.score = finite_number(f[1], where + ": ", "score");
    add_oriented(d, read_corners(f, 2, where));
  }
}

// One reader gathers the detections of all accepted files, and take() hands them over once at the
// end. The text buffer is reused from file to file.
DetectionSet read_task1_detections(const std::string& path,
                                   const Manifest& manifest,
                                   const std::optional<ClassList>& classes) {
  DetectionReader reader(Format::kDota, manifest, classes);
  std::string text;
  // Files that fail the name test are skipped without an error: "Task1_ship" is read as class
  // "ship", while "Task1_" has no class left and "old/Task1_ship" lies in a subdirectory.
  for (const auto& [name, file] : files_below(path, ".txt")) {
    // Per-class files only: Task1_<class>.txt in the directory itself.
    if (name.find('/') != std::string::npos ||
        name.compare(0, kTask1Prefix.size(), kTask1Prefix) != 0 ||
        name.size() == kTask1Prefix.size()) {
      continue;
    }
    read_file_into(file, &text);
    reader.add_task1(text, file, name.substr(kTask1Prefix.size()));
  }
  return reader.take();
}

}  // namespace morvell::merge
