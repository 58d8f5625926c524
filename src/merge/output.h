// Writing merged detections, keyed by the source picture, in the format
// family they were read in.
//
// - VOC: OUT_DIR/<sample>.xml per sample, an <annotation> with the
//   picture's <filename> and <size> and one <object> per detection (<name>,
//   <score>, <bndbox>);
// - YOLO: OUT_DIR/<sample>.txt per sample, "class cx cy w h conf" lines
//   normalised by the source picture's size, 6 decimals;
// - COCO: one results JSON file, a list of {file_name, category_id, bbox
//   [x, y, w, h], score};
// - DOTA: OUT_DIR/<sample>.txt per sample, lines "x1 y1 x2 y2 x3 y3 x4 y4
//   class score" in the picture's pixels (as the DOTA reader of detections
//   reads them);
// - YOLO-OBB: OUT_DIR/<sample>.txt per sample, "class x1 y1 ... x4 y4 conf"
//   lines normalised by the source picture's size, 6 decimals;
// - DOTA Task1: OUT_DIR/Task1_<class>.txt per class, lines "<sample> score
//   x1 y1 ... x4 y4", every class of the list (or of the detections) with
//   its file.
// An upright detection written as corners has its box's four.
// Every sample of the manifest gets its file, one without detections an
// empty one, so that an evaluation sees the pictures where nothing was
// found. Files are written whole and renamed into place; subdirectories of
// sample names are created.
//
// Failures: OSError naming the path that could not be written; ValueError
// for a class (DOTA, Task1) or sample name (Task1) that cannot be a field
// of a line, or a class name that cannot be a file name (Task1), before
// anything is written.
#pragma once

#include <string>
#include <vector>

#include "manifest/manifest.h"
#include "merge/detections.h"
#include "merge/merge.h"

namespace morvell::merge {

struct OutputOptions {
  // Appended to a sample name for the picture's file name (VOC <filename>,
  // COCO file_name).
  std::string picture_suffix = ".jpg";
  // --to geojson: map coordinates, one .geojson per sample
  // (merge/geojson_output.h), whatever the detections' format.
  bool geojson = false;
};

// Writes `merged` (indexed as manifest.samples()) to `out`: a directory for
// VOC and YOLO, the JSON file for COCO. `set` gives the VOC class names.
void write_merged(Format format, const std::string& out,
                  const Manifest& manifest, const DetectionSet& set,
                  const std::vector<std::vector<MergedDetection>>& merged,
                  const OutputOptions& options);

// Writes `merged` as DOTA Task1 files into the directory `out`; `names`
// gives the class names by id (an id beyond them is its number).
void write_task1(const std::string& out, const Manifest& manifest,
                 const std::vector<std::string>& names,
                 const std::vector<std::vector<MergedDetection>>& merged);

// The texts written, for callers (and tests) that place them themselves.
std::string voc_text(const ManifestSample& sample,
                     const std::vector<std::string>& names,
                     const std::vector<MergedDetection>& detections,
                     const OutputOptions& options);
std::string yolo_text(const ManifestSample& sample,
                      const std::vector<MergedDetection>& detections);
std::string dota_text(const std::vector<std::string>& names,
                      const std::vector<MergedDetection>& detections);
std::string yolo_obb_text(const ManifestSample& sample,
                          const std::vector<MergedDetection>& detections);
std::string coco_text(const Manifest& manifest,
                      const std::vector<std::vector<MergedDetection>>& merged,
                      const OutputOptions& options);

}  // namespace morvell::merge
