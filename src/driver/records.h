// The run's records beside the output dataset: the split list (--list),
// the names of the written tiles one a line, and the manifest
// (--manifest), a CSV file of one row per written tile.
//
// The manifest (its format: manifest/manifest.h) opens with comment lines
// ("# ...") that give the version and every value of the recipe, then the
// header row; a multi-scale run (--scales) writes format 2, with each
// tile's scale.
// Both files are created (emptied) when the records open, with the folders
// that lead to them where these are missing, and a line is appended by one
// write as each tile is committed, after its two files are in place and
// while the signals that stop a run wait; so a failed or
// stopped run's records name exactly the tiles it left. A tile's lines that
// cannot be written whole (a full disk) are cut from both files again,
// which end in their last complete lines, and the tile is taken away by the
// caller. Only SIGKILL (or the machine stopping) between the renames and
// the write can leave a tile without its line.
// A sample whose picture has a place on the map (a GeoTIFF) has, just
// before its first row, the comment line
//   # georef,SAMPLE,T0,T1,T2,T3,T4,T5,CRS
// (SAMPLE and CRS, a WKT, as CSV fields; T its geotransform): pixel (c, r)
// of a tile at x1, y1 lies at map x = T0 + (x1 + c) T1 + (y1 + r) T2,
// map y = T3 + (x1 + c) T4 + (y1 + r) T5. Other samples have none.
// A shard writes its own files, named by shard_file() ("m.csv" as
// "m.K.csv"), with the same comment lines plus "# --shard K/N"; the shards'
// rows in shard order are one run's.
// Failures are OSError naming the file, or the folder that could not be
// made.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "driver/layout.h"
#include "manifest/manifest.h"

namespace morvell {

// One committed tile, as the records describe it: its manifest row; the
// list takes its name.
using TileRecord = ManifestRow;

class RunRecords {
 public:
  // Opens the files the layout's recipe names (none: nothing is done).
  explicit RunRecords(const Layout& layout);
  ~RunRecords();
  RunRecords(const RunRecords&) = delete;
  RunRecords& operator=(const RunRecords&) = delete;

  bool active() const { return list_fd_ >= 0 || manifest_fd_ >= 0; }

  // Appends the tile's line to each file. Throws OSError naming the file
  // that could not take it, both files cut back to what they held before.
  void add(const TileRecord& tile);

 private:
  int list_fd_ = -1;
  int manifest_fd_ = -1;
  std::string list_file_, manifest_file_;
  bool scaled_ = false;                              // format 2
  std::uint64_t list_size_ = 0, manifest_size_ = 0;  // their complete lines
  std::string georef_sample_;  // the last sample given a georef line
};

}  // namespace morvell
