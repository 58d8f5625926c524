#include "merge/job.h"

namespace morvell::merge {

MergeSummary run_merge(const MergeJob& job) {
  const Manifest manifest = Manifest::read_file(job.manifest);
  std::optional<ClassList> classes;
  if (job.classes) classes = read_class_list(*job.classes);
  const DetectionSet set =
      read_detections(job.format, job.detections, manifest, classes);
  const auto merged = merge_detections(manifest, set.detections, job.merge);
  write_merged(job.format, job.out, manifest, set, merged, job.output);

  MergeSummary summary;
  summary.tiles = manifest.tiles().size();
  summary.samples = manifest.samples().size();
  summary.detections = set.detections.size();
  for (const auto& sample : merged) summary.merged += sample.size();
  return summary;
}

}  // namespace morvell::merge
