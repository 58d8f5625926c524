// The observers of a run's pass (driver/pass/observer.h), in the order the
// pass adds them: those that may refuse a tile first (the dataset file,
// then the records), so that what the others count is exactly the tiles
// left in place.
//
//   CocoObserver      a COCO output's annotations.json: an image and its
//                     annotations per tile (annotation/coco.h)
//   RecordsObserver   the list and the manifest: a line per tile
//                     (driver/records.h)
//   CountsObserver    the run's counts, for the summary (driver/run_summary.h)
//   PreviewObserver   the preview pictures, with each sample's counts
//                     (driver/preview.h)
//   ValuesObserver    the pass's values as the host's globals would hold
//                     them (PassValues, which the binding publishes)
//   ProgressLines     one line per sample done on the console
#pragma once

#include <cstddef>
#include <cstdint>

#include "annotation/coco.h"
#include "driver/pass/observer.h"
#include "driver/pass/pass.h"
#include "driver/preview.h"
#include "driver/records.h"
#include "driver/run_summary.h"
#include "host/console.h"

namespace morvell {

class CocoObserver : public PassObserver {
 public:
  explicit CocoObserver(CocoWriter& coco) : coco_(coco) {}
  void tile_committed(const TileOutput& tile) override;
  void tile_withdrawn(const TileOutput& tile) override;

 private:
  CocoWriter& coco_;
};

class RecordsObserver : public PassObserver {
 public:
  explicit RecordsObserver(RunRecords& records) : records_(records) {}
  void tile_committed(const TileOutput& tile) override;

 private:
  RunRecords& records_;
};

// Adds each committed tile and each sample done to `counts`.
class CountsObserver : public PassObserver {
 public:
  explicit CountsObserver(RunCounts& counts) : counts_(counts) {}
  void tile_committed(const TileOutput& tile) override;
  void sample_ends(const SampleEnd& end) override;

 private:
  RunCounts& counts_;
};

// Adds the picture of each sample done that has one, with its own counts.
class PreviewObserver : public PassObserver {
 public:
  explicit PreviewObserver(PreviewSet& previews) : previews_(previews) {}
  void sample_begins(std::size_t i) override;
  void tile_committed(const TileOutput& tile) override;
  void sample_ends(const SampleEnd& end) override;

 private:
  PreviewSet& previews_;
  RunCounts sample_;  // the counts of the sample going on
};

// Keeps PassValues (all but num and counts) as the pass goes: the sample
// visited, its last tile, and the last tile written.
class ValuesObserver : public PassObserver {
 public:
  explicit ValuesObserver(PassValues& values) : values_(values) {}
  void sample_begins(std::size_t i) override;
  void tile_committed(const TileOutput& tile) override;
  void sample_ends(const SampleEnd& end) override;

 private:
  void written(const TileOutput& tile);

  PassValues& values_;
};

// format_progress()'s line for each sample done: its position in a list of
// `count`, its name and the tiles it wrote.
class ProgressLines : public PassObserver {
 public:
  ProgressLines(Console& console, std::int64_t count)
      : console_(console), count_(count) {}
  void sample_begins(std::size_t i) override;
  void tile_committed(const TileOutput& tile) override;
  void sample_ends(const SampleEnd& end) override;

 private:
  Console& console_;
  std::int64_t count_;
  std::int64_t position_ = 0;  // from 1
  std::int64_t tiles_ = 0;     // written of the sample going on
};

}  // namespace morvell
