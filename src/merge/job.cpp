/*
 * Runs the steps of one merge in order, reading and merging everything before the first write, and
 * returns the counts.
 */
#include "merge/job.h"

namespace morvell::merge {

MergeSummary run_merge(const MergeJob& job) {
  const Manifest manifest = Manifest::read_file(job.manifest);
  std::optional<ClassList> classes;
  // Without a class file the optional stays empty and classes go unchecked.
  if (job.classes) classes = read_class_list(*job.classes);
  const DetectionSet set =
      job.from_task1
          ? read_task1_detections(job.detections, manifest, classes)
          : read_detections(job.format, job.detections, manifest, classes);
  const auto merged = merge_detections(manifest, set.detections, job.merge);
  if (job.to_task1) {
    write_task1(job.out, manifest, set.names, merged);
  } else {
    // Without a separate output format, the detections' own is used.
    write_merged(job.to.value_or(job.format), job.out, manifest, set, merged,
                 job.output);
  }

  MergeSummary summary;
  summary.tiles = manifest.tiles().size();
  summary.samples = manifest.samples().size();
  summary.detections = set.detections.size();
  for (const auto& sample : merged) summary.merged += sample.size();
  return summary;
}

}  // namespace morvell::merge
