/*
 * Turns the text of a manifest into a Manifest in one pass over its lines. Comment lines come
 * first and settle the version and the format, the format decides which header row is accepted,
 * and after the header the lines are tile rows or georef lines. A tile row is split, checked and
 * then entered in the tile list, the name index and its sample, which refer to one another by
 * index, so the order of those steps matters. Georef lines are collected by sample name and handed
 * to the samples at the end. The first contradiction throws, and the half-built value is dropped.
 */
#include <array>
#include <cmath>
#include <utility>

#include "host/errors.h"
#include "host/numbers.h"
#include "host/paths.h"
#include "host/text.h"
#include "host/version.h"
#include "manifest/manifest.h"
#include "tiling/scales.h"

namespace morvell {

namespace {

constexpr std::string_view kHeader = kManifestHeader;
constexpr std::string_view kScaledHeader = kScaledManifestHeader;
// Must agree with the columns of kManifestHeader and with the positions parse() reads, f[0] to
// f[11]; the scale is then f[12].
constexpr std::size_t kFields = 12;  // format 1; format 2 adds the scale
// Used in the error message only: a further format also needs its own branch where parse()
// compares the format text.
constexpr int kLatestFormat = 2;
// The start of manifest_georef_line().
constexpr std::string_view kGeoref = "# georef,";

std::string at(const std::string& source, std::size_t line) {
  return source + ":" + std::to_string(line) + ": ";
}

// The fields of one CSV row (its line end already removed).
std::vector<std::string> split_row(std::string_view row,
                                   const std::string& where) {
  std::vector<std::string> fields;
  std::size_t k = 0;
  // One field per pass. The end is tested after the push, so a trailing comma yields a last empty
  // field ("a," gives "a" and "") and an empty row gives one empty field, not none.
  while (true) {
    std::string field;
    if (k < row.size() && row[k] == '"') {
      ++k;
      while (true) {
        if (k >= row.size()) throw ValueError(where + "unterminated quote");
        if (row[k] == '"') {
          // A doubled quote stands for one quote and the field goes on: "a""b" in the row reads as
          // a"b. A single one closes the field, after which only a comma or the end of the row may
          // follow.
          if (k + 1 < row.size() && row[k + 1] == '"') {
            field += '"';
            k += 2;
            continue;
          }
          ++k;
          break;
        }
        field += row[k++];
      }
      if (k < row.size() && row[k] != ',') {
        throw ValueError(where + "text after a closing quote");
      }
    } else {
      // find() gives npos when no comma is left; min() turns that into the end of the row.
      const std::size_t end = std::min(row.find(',', k), row.size());
      field.assign(row.substr(k, end - k));
      if (field.find('"') != std::string::npos) {
        throw ValueError(where + "a quote inside an unquoted field");
      }
      k = end;
    }
    fields.push_back(std::move(field));
    if (k >= row.size()) break;
    ++k;  // the comma
  }
  return fields;
}

// Sample and tile names become paths below the output directory: an
// absolute name or a ".." component could lead out of it.
void check_name(const std::string& name, const char* what,
                const std::string& where) {
  if (name.empty()) throw ValueError(where + "empty " + what + " name");
  // A NUL byte is refused too, since a C path call would take the name to end there.
  bool unsafe = name.front() == '/' || name.find('\0') != std::string::npos;
  // Compares whole components, so "a..b" passes while "a/../b" does not. For "a/.." the first pass
  // sees "a" (0 to 1) and the second ".." (2 to 4); the last component ends at name.size(), which
  // moves k past the loop's bound.
  for (std::size_t k = 0; k <= name.size() && !unsafe;) {
    const std::size_t end = std::min(name.find('/', k), name.size());
    unsafe = name.compare(k, end - k, "..") == 0;
    k = end + 1;
  }
  if (unsafe) {
    throw ValueError(where + what + " name " + python_repr(name) +
                     " is absolute or has a '..' component");
  }
}

std::int64_t field_int(const std::string& text, const char* name,
                       const std::string& where) {
  try {
    return parse_int(text);
  } catch (const Error&) {
    // Replaces the parser's own error by one that names the line and the column.
    throw ValueError(where + name + " is not an integer: " + python_repr(text));
  }
}

// The version a comment holds, if it is a version line.
std::optional<std::string> version_of(std::string_view comment) {
  comment = strip_space(comment);
  for (std::string_view key : {"morvell ", "version:", "version ="}) {
    if (comment.substr(0, key.size()) == key) {
      const std::string_view v = strip_space(comment.substr(key.size()));
      // The rest must be a single word. "morvell 0.1.0" is a version line, whereas a sentence that
      // merely starts with "morvell " stays an ordinary comment.
      if (!v.empty() && v.find_first_of(kAsciiSpace) == std::string_view::npos)
        return std::string(v);
    }
  }
  return std::nullopt;
}

// The format a comment names, if it is a format line ("manifest N").
std::optional<std::string> format_of(std::string_view comment) {
  comment = strip_space(comment);
  constexpr std::string_view key = "manifest ";
  if (comment.substr(0, key.size()) != key) return std::nullopt;
  return std::string(strip_space(comment.substr(key.size())));
}

// "0.1.7" gives "0.1": the second dot is at 3 and the text is cut there. "0.1" has no second dot
// and "7" none at all; both come back whole.
std::string major_minor(std::string_view version) {
  const std::size_t first = version.find('.');
  if (first == std::string_view::npos) return std::string(version);
  const std::size_t second = version.find('.', first + 1);
  return std::string(version.substr(0, second));
}

// A sample's place on the map as its georef line gives it.
struct Georef {
  std::array<double, 6> transform{};
  std::string crs;
  std::size_t line = 0;
};

// The line "# georef,SAMPLE,T0,...,T5,CRS" (`comment` is what follows the
// "#"); nothing for another comment.
std::optional<std::pair<std::string, Georef>> georef_of(
    std::string_view comment, std::size_t line, const std::string& where) {
  comment = strip_space(comment);
  if (comment.substr(0, 7) != "georef,") return std::nullopt;
  std::vector<std::string> f = split_row(comment, where);
  if (f.size() != 9) {
    throw ValueError(where + "a georef line has 9 fields (georef, sample, " +
                     "six numbers of the geotransform, the CRS), not " +
                     std::to_string(f.size()));
  }
  check_name(f[1], "sample", where);
  Georef g;
  g.line = line;
  for (std::size_t k = 0; k < 6; ++k) {
    // f[0] is the word "georef" and f[1] the sample, so T0 to T5 are f[2] to f[7] and the CRS is
    // f[8].
    const std::optional<double> v = plain_number<double>(f[k + 2]);
    // Refusing NaN here also keeps parse()'s comparison of repeated georef lines sound, as a NaN
    // would differ from itself.
    if (!v || !std::isfinite(*v)) {
      throw ValueError(where + "georef T" + std::to_string(k) +
                       " is not a finite number: " + python_repr(f[k + 2]));
    }
    g.transform[k] = *v;
  }
  if (f[8].empty()) throw ValueError(where + "a georef line without a CRS");
  g.crs = std::move(f[8]);
  return std::make_pair(std::move(f[1]), std::move(g));
}

}  // namespace

bool manifest_version_supported(std::string_view version) {
  const std::string mm = major_minor(version);
  // The dot is required so that a bare major number such as "0" is refused whatever kVersion is.
  return mm.find('.') != std::string::npos &&
         mm == major_minor(kVersion);
}

Manifest Manifest::read_file(const std::string& path) {
  // The qualification is needed: inside the class, read_file alone would name this very method.
  return parse(morvell::read_file(path), path);
}

Manifest Manifest::parse(std::string_view text, const std::string& source) {
  Manifest m;
  m.source_ = source;
  std::unordered_map<std::string, std::size_t> sample_index;
  // Keyed by sample name, because a georef line is read before its sample has an entry in
  // samples_.
  std::unordered_map<std::string, Georef> georefs;
  bool header_seen = false;
  bool format_seen = false;
  std::size_t line_number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++line_number;
    // Lets a manifest with CRLF line ends match the header and parse like one with LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string where = at(source, line_number);

    if (!header_seen) {
      if (!line.empty() && line.front() == '#') {
        // Only the first version line is judged; once version_ is set, later ones are passed over
        // as plain comments.
        if (m.version_.empty()) {
          if (auto v = version_of(line.substr(1))) {
            if (!manifest_version_supported(*v)) {
              throw ValueError(where + "written by morvell " + *v +
                               ", this morvell-merge (" + kVersion +
                               ") reads manifests of " +
                               major_minor(kVersion) + ".x");
            }
            m.version_ = *v;
            continue;
          }
        }
        // The first format line decides and later ones are ignored. It may stand before or after
        // the version line, but it has to come before the header row, whose expected text depends
        // on it.
        if (auto f = format_of(line.substr(1)); f && !format_seen) {
          format_seen = true;
          if (*f == "1" || *f == "2") {
            m.format_ = *f == "1" ? 1 : 2;
          } else {
            throw ValueError(where + "manifest format " + python_repr(*f) +
                             ", this morvell-merge (" + kVersion +
                             ") reads formats 1 to " +
                             std::to_string(kLatestFormat));
          }
        }
        continue;
      }
      const std::string_view header = m.format_ == 2 ? kScaledHeader : kHeader;
      // Compared as a whole: columns are found by position further down, so a reordered or renamed
      // column must not get through.
      if (line != header) {
        throw ValueError(where + "expected the header row \"" +
                         std::string(header) + "\"" +
                         (m.format_ == 2 ? " (manifest 2)" : "") + ", found " +
                         python_repr(std::string(line)));
      }
      if (m.version_.empty()) {
        throw ValueError(where +
                         "no version line (\"# morvell VERSION\") before the "
                         "header row");
      }
      header_seen = true;
      continue;
    }
    // A text that ends in one line end leaves the loop by itself; this accepts one blank line
    // after it. A blank line between rows is split into a single field and fails the field count.
    if (line.empty() && start >= text.size()) break;  // a final line end
    // A sample's georeferencing stands before its rows. Only that line is
    // taken for a comment: a row whose tile name starts with '#' is a row
    // (a name with a comma, as "# georef," has, is always quoted).
    if (line.substr(0, kGeoref.size()) == kGeoref) {
      auto g = georef_of(line.substr(1), line_number, where);
      if (!g) continue;
      // emplace() keeps the first line when the sample already has one. An identical repeat is
      // accepted, and a differing one is reported with the line number kept in the first.
      const auto [it, fresh] = georefs.emplace(g->first, g->second);
      if (!fresh && (it->second.transform != g->second.transform ||
                     it->second.crs != g->second.crs)) {
        throw ValueError(where + "sample " + python_repr(g->first) +
                         " has another georef line on line " +
                         std::to_string(it->second.line));
      }
      continue;
    }

    std::vector<std::string> f = split_row(line, where);
    const std::size_t fields = kFields + (m.format_ == 2 ? 1 : 0);
    if (f.size() != fields) {
      throw ValueError(where + "expected " + std::to_string(fields) +
                       " fields, found " + std::to_string(f.size()));
    }
    ManifestTile t;
    t.line = line_number;
    t.name = std::move(f[0]);
    t.sample = std::move(f[1]);
    check_name(t.name, "tile", where);
    check_name(t.sample, "sample", where);
    t.x1 = field_int(f[2], "x1", where);
    t.y1 = field_int(f[3], "y1", where);
    t.x2 = field_int(f[4], "x2", where);
    t.y2 = field_int(f[5], "y2", where);
    t.width = field_int(f[6], "width", where);
    t.height = field_int(f[7], "height", where);
    t.source_width = field_int(f[8], "source_width", where);
    t.source_height = field_int(f[9], "source_height", where);
    t.boxes = field_int(f[10], "boxes", where);
    const std::int64_t empty = field_int(f[11], "empty", where);
    if (t.width <= 0 || t.height <= 0) {
      throw ValueError(where + "a tile of " + std::to_string(t.width) + "x" +
                       std::to_string(t.height) + " pixels");
    }
    // The sides as 64-bit differences: one beyond 64 bits is no side.
    std::int64_t side_x = 0, side_y = 0;
    // The overflow tests come first, so side_x and side_y are compared only when they hold the
    // true difference. For example x1 = 100 and x2 = 612 need a width of 512.
    if (__builtin_sub_overflow(t.x2, t.x1, &side_x) ||
        __builtin_sub_overflow(t.y2, t.y1, &side_y) || side_x != t.width ||
        side_y != t.height) {
      throw ValueError(where + "the rectangle (" + std::to_string(t.x1) + ", " +
                       std::to_string(t.y1) + ", " + std::to_string(t.x2) +
                       ", " + std::to_string(t.y2) + ") is not " +
                       std::to_string(t.width) + "x" +
                       std::to_string(t.height));
    }
    if (t.source_width <= 0 || t.source_height <= 0) {
      throw ValueError(where + "a source picture of " +
                       std::to_string(t.source_width) + "x" +
                       std::to_string(t.source_height) + " pixels");
    }
    if (m.format_ == 2) {
      const std::optional<double> scale = plain_number<double>(f[12]);
      // Written as negated comparisons so that a NaN, for which both are false, is refused. Both
      // bounds are exclusive.
      if (!scale || !(*scale > 0) || !(*scale < kMaxScale)) {
        throw ValueError(where + "scale is not a number from 0 to " +
                         scale_text(kMaxScale) + ": " + python_repr(f[12]));
      }
      t.scale = *scale;
    }
    // In format 1 the scale is still its default of 1. The start of the tile is then tested
    // against the resized picture, not the source size: the rectangle of a format 2 row lies in
    // the former.
    t.picture_width = scaled_side(t.source_width, t.scale);
    t.picture_height = scaled_side(t.source_height, t.scale);
    // Only the start has to lie inside; x2 and y2 are not bounded, as pad tiles may run past the
    // edge.
    if (t.x1 < 0 || t.y1 < 0 || t.x1 >= t.picture_width ||
        t.y1 >= t.picture_height) {
      throw ValueError(where + "the tile starts outside its source picture");
    }
    if (t.boxes < 0) throw ValueError(where + "a negative box count");
    if (empty != 0 && empty != 1) {
      throw ValueError(where + "empty is neither 0 nor 1: " + f[11]);
    }
    t.empty = empty == 1;

    // samples_.size() is the index a new sample is about to take. For a known sample emplace()
    // changes nothing and `it` gives its earlier index, so samples stay in order of their first
    // tile.
    auto [it, fresh] = sample_index.emplace(t.sample, m.samples_.size());
    if (fresh) {
      ManifestSample s;
      s.name = t.sample;
      s.width = t.source_width;
      s.height = t.source_height;
      m.samples_.push_back(std::move(s));
    }
    // The reference holds for the rest of this pass, since samples_ grows only in the branch
    // above.
    ManifestSample& s = m.samples_[it->second];
    // This can fail only for a sample seen before, which therefore has at least one tile:
    // s.tiles.front() in the message exists.
    if (s.width != t.source_width || s.height != t.source_height) {
      throw ValueError(where + "sample " + python_repr(s.name) + " is " +
                       std::to_string(t.source_width) + "x" +
                       std::to_string(t.source_height) + " here but " +
                       std::to_string(s.width) + "x" +
                       std::to_string(s.height) + " on line " +
                       std::to_string(m.tiles_[s.tiles.front()].line));
    }
    t.sample_index = it->second;
    // Taken before the tile is appended, so it is the position the tile will have. The name index
    // and the sample's list both store it, which is why nothing may be inserted into tiles_ before
    // the push_back below.
    const std::size_t index = m.tiles_.size();
    if (!m.by_name_.emplace(t.name, index).second) {
      // The failed emplace() left the earlier entry in place, so the lookup leads to the first
      // tile of that name.
      throw ValueError(where + "tile " + python_repr(t.name) +
                       " is already on line " +
                       std::to_string(m.tiles_[m.by_name_[t.name]].line));
    }
    s.tiles.push_back(index);
    m.tiles_.push_back(std::move(t));
  }
  if (!header_seen) {
    throw ValueError(source + ": no header row (an empty manifest)");
  }
  // Done last, when all samples are known. A sample without a georef line keeps an empty
  // geotransform and CRS, and a georef line whose sample has no tile goes unused.
  for (ManifestSample& s : m.samples_) {
    const auto it = georefs.find(s.name);
    if (it == georefs.end()) continue;
    s.geotransform = it->second.transform;
    s.crs = it->second.crs;
  }
  return m;
}

std::optional<std::size_t> Manifest::find(std::string_view tile) const {
  const auto it = by_name_.find(std::string(tile));
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

}  // namespace morvell
