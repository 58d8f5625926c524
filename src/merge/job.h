// One whole merge run, as the morvell-merge program does it: read the
// manifest, the class list and the detections, merge, write.
//
// Failures: the errors of the steps (see manifest/manifest.h, detections.h,
// merge.h, output.h). Nothing is written before everything has been read
// and merged, so bad input leaves no output behind.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "merge/detections.h"
#include "merge/merge.h"
#include "merge/output.h"

namespace morvell::merge {

struct MergeJob {
  std::string manifest;
  Format format = Format::kVoc;
  bool from_task1 = false;  // DOTA Task1 files (format kDota)
  // The output's format: the detections' own, or DOTA (labelTxt files, or
  // with to_task1 Task1 files).
  std::optional<Format> to;
  bool to_task1 = false;
  std::optional<std::string> classes;  // a --classes file
  std::string detections;              // a directory, or the COCO results file
  std::string out;                     // a directory, or the COCO results file
  MergeOptions merge;
  OutputOptions output;
};

struct MergeSummary {
  std::size_t tiles = 0;       // in the manifest
  std::size_t samples = 0;     // in the manifest, one output each
  std::size_t detections = 0;  // read
  std::size_t merged = 0;      // written
};

MergeSummary run_merge(const MergeJob& job);

}  // namespace morvell::merge
