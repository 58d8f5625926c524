// Writing merged detections, keyed by the source picture, in the format
// family they were read in.
//
// - VOC: OUT_DIR/<sample>.xml per sample, an <annotation> with the
//   picture's <filename> and <size> and one <object> per detection (<name>,
//   <score>, <bndbox>);
// - YOLO: OUT_DIR/<sample>.txt per sample, "class cx cy w h conf" lines
//   normalised by the source picture's size, 6 decimals;
// - COCO: one results JSON file, a list of {file_name, category_id, bbox
//   [x, y, w, h], score}.
// Every sample of the manifest gets its file, one without detections an
// empty one, so that an evaluation sees the pictures where nothing was
// found. Files are written whole and renamed into place; subdirectories of
// sample names are created.
//
// Failures: OSError naming the path that could not be written.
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
};

// Writes `merged` (indexed as manifest.samples()) to `out`: a directory for
// VOC and YOLO, the JSON file for COCO. `set` gives the VOC class names.
void write_merged(Format format, const std::string& out,
                  const Manifest& manifest, const DetectionSet& set,
                  const std::vector<std::vector<MergedDetection>>& merged,
                  const OutputOptions& options);

// The texts written, for callers (and tests) that place them themselves.
std::string voc_text(const ManifestSample& sample,
                     const std::vector<std::string>& names,
                     const std::vector<MergedDetection>& detections,
                     const OutputOptions& options);
std::string yolo_text(const ManifestSample& sample,
                      const std::vector<MergedDetection>& detections);
std::string coco_text(const Manifest& manifest,
                      const std::vector<std::vector<MergedDetection>>& merged,
                      const OutputOptions& options);

}  // namespace morvell::merge
