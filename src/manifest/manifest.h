// The tile manifest: the CSV file that morvell writes beside its tiles
// (--manifest) and morvell-merge reads, saying where each written tile lies
// in its source picture. Its format is written and read here only.
//
// A manifest is a CSV text: first comment lines starting with '#', one of
// which holds the program's version (written first as "# morvell 0.1.0";
// "# version: 0.1.0" is read too), then the header row
//   tile,sample,x1,y1,x2,y2,width,height,source_width,source_height,boxes,empty
// then one row per written tile. That is format 1. Format 2, written for a
// multi-scale run (--scales), says "# manifest 2" after the version line
// and adds a last column, scale: each tile's rectangle (x1 to height) is
// in its picture resized by that scale, the source size is the picture's
// before it (tiling/scales.h gives the resized size). A manifest without
// that line is format 1. Fields follow RFC 4180 (a field may be
// quoted, with "" for a quote inside).
//
// Writing: manifest_head() and manifest_row() give the text, line ends
// included; the caller owns the file and its writes (driver/records.h).
// Reading: a Manifest is an immutable value that owns its rows; the merge
// reads tiles by index or by name.
//
// Failures: writing throws nothing. Reading throws OSError for a file that
// cannot be read; ValueError naming the source and line for a text that
// does not parse, a row that contradicts itself (x2 != x1 + width, a source
// size that differs between tiles of one sample), a duplicate tile, or a
// manifest written by a version whose format this one does not read.
#pragma once

#include <array>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/position.h"

namespace morvell {

// The header row, without its line end.
inline constexpr char kManifestHeader[] =
    "tile,sample,x1,y1,x2,y2,width,height,source_width,source_height,boxes,"
    "empty";
// Format 2's header row.
inline constexpr char kScaledManifestHeader[] =
    "tile,sample,x1,y1,x2,y2,width,height,source_width,source_height,boxes,"
    "empty,scale";

// One written tile, as the writer is given it.
struct ManifestRow {
  std::string tile, sample;
  TilePosition position;  // in the source picture; pad tiles may run past
  std::int64_t source_width = 0, source_height = 0;
  std::size_t boxes = 0;
  bool empty = false;  // kept by --keep-empty
  double scale = 1;    // format 2: the picture's resize, `position` in it
  // The sample's place on the map, where it has one (crs not empty): its
  // geotransform and its CRS as WKT.
  std::array<double, 6> geotransform{};
  std::string crs{};
};

// A CSV field: as it is, or quoted with its quotes doubled where it holds
// a comma, a quote or a line end.
std::string csv_field(const std::string& text);

// The lines before the first row: the version line, format 2's line where
// `scaled`, "# " and each of `comments` on a line of its own, then the
// header row.
std::string manifest_head(const std::vector<std::string>& comments,
                          bool scaled = false);

// The row of one tile, with its line end; its scale where `scaled`.
std::string manifest_row(const ManifestRow& row, bool scaled = false);

// The line that gives a georeferenced sample's place on the map, before
// its first row: "# georef,SAMPLE,T0,T1,T2,T3,T4,T5,CRS" with its line end.
// Pixel (c, r) of a tile at x1, y1 lies at X = T0 + (x1+c)·T1 + (y1+r)·T2,
// Y = T3 + (x1+c)·T4 + (y1+r)·T5. The reader gives it to the sample
// (ManifestSample::geotransform); a georef line of other fields, numbers
// that are not finite, or two lines of one sample that differ, are
// ValueErrors naming the line. No other line after the header row is
// passed over: a row whose tile name starts with '#' is a row.
std::string manifest_georef_line(const ManifestRow& row);

// One tile as read. The rectangle is in source pixels (format 2: of the
// source resized by `scale`) with exclusive ends (x2 = x1 + width); pad
// tiles may run past the picture.
struct ManifestTile {
  std::string name;
  std::string sample;
  std::int64_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  std::int64_t width = 0, height = 0;
  std::int64_t source_width = 0, source_height = 0;
  std::int64_t boxes = 0;
  bool empty = false;
  double scale = 1;  // 1 in format 1
  // The picture the rectangle lies in: the source resized by `scale`.
  std::int64_t picture_width = 0, picture_height = 0;
  std::size_t sample_index = 0;  // into Manifest::samples()
  std::size_t line = 0;          // the row's line in the manifest, from 1
};

// A source picture and its tiles, in manifest order.
struct ManifestSample {
  std::string name;
  std::int64_t width = 0, height = 0;
  std::vector<std::size_t> tiles;  // into Manifest::tiles()
  // Its place on the map, from its georef line where it has one: pixel
  // (c, r) of the picture lies at X = T0 + c·T1 + r·T2, Y = T3 + c·T4 +
  // r·T5 in the CRS `crs` (WKT).
  std::optional<std::array<double, 6>> geotransform;
  std::string crs;
};

class Manifest {
 public:
  // Reads the manifest file at `path`; the path names it in messages.
  static Manifest read_file(const std::string& path);
  // Parses `text`; `source` names it in messages.
  static Manifest parse(std::string_view text, const std::string& source);

  const std::string& source() const { return source_; }
  // The version the manifest was written by, as it reads there.
  const std::string& version() const { return version_; }
  // Its format: 1, or 2 with the scale column.
  int format() const { return format_; }
  // Every tile in row order; a COCO output of the same run numbers its
  // images in this order, from 1.
  const std::vector<ManifestTile>& tiles() const { return tiles_; }
  // The samples in order of their first tile.
  const std::vector<ManifestSample>& samples() const { return samples_; }

  // The index of the tile with this name, or none.
  std::optional<std::size_t> find(std::string_view tile) const;

 private:
  Manifest() = default;

  std::string source_;
  std::string version_;
  int format_ = 1;
  std::vector<ManifestTile> tiles_;
  std::vector<ManifestSample> samples_;
  std::unordered_map<std::string, std::size_t> by_name_;
};

// The manifest versions this build reads: those of its own major and minor
// version ("0.1" reads "0.1.0", "0.1.7", not "0.2.0").
bool manifest_version_supported(std::string_view version);

}  // namespace morvell
