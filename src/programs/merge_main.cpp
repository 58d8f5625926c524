// The morvell-merge program: puts detections made on morvell's tiles back
// onto the source pictures. main() parses the options into one MergeJob,
// runs it and reports; the work is the merge subsystem's. Usage errors exit
// with status 2, failures print "Kind: message" and exit with status 1.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "cli/long_options.h"
#include "host/errors.h"
#include "merge/job.h"

namespace {

using morvell::merge::DetectionFormat;
using morvell::merge::MatchMetric;
using morvell::merge::MergeMode;

const std::map<std::string, DetectionFormat> kFormats = {
    {"voc", DetectionFormat::kVoc},
    {"yolo", DetectionFormat::kYolo},
    {"coco", DetectionFormat::kCoco}};
const std::map<std::string, MergeMode> kModes = {{"seam", MergeMode::kSeam},
                                                 {"nms", MergeMode::kNms},
                                                 {"nmm", MergeMode::kNmm},
                                                 {"none", MergeMode::kNone}};
const std::map<std::string, MatchMetric> kMetrics = {
    {"iou", MatchMetric::kIou}, {"ios", MatchMetric::kIos}};

// The option texts before they become the job's values.
struct Texts {
  std::string format;
  std::string mode = "seam";
  std::string metric = "iou";
  std::string classes;
};

template <class T>
std::vector<std::string> keys(const std::map<std::string, T>& map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}

void add_options(CLI::App& app, morvell::merge::MergeJob& job, Texts& texts) {
  app.add_option("--manifest", job.manifest,
                 "the manifest morvell wrote with the tiles (--manifest)")
      ->required();
  app.add_option("--from", texts.format,
                 "the detections' format: voc (DETECTIONS/<tile>.xml), yolo "
                 "(DETECTIONS/<tile>.txt) or coco (a results JSON file); the "
                 "output is of the same format")
      ->required()
      ->check(CLI::IsMember(keys(kFormats)));
  app.add_option("--classes", texts.classes,
                 "class names, one a line in id order: every detection's "
                 "class must be one of them (YOLO ids from 0, COCO category "
                 "ids from 1)");
  app.add_flag("--class-agnostic", job.merge.class_agnostic,
               "merge boxes of different classes too");
  app.add_option("--merge", texts.mode,
                 "seam: parts cut by tile seams are joined, whole boxes "
                 "deduplicated; nms: best box of each match group; nmm: "
                 "union of each match group; none: offset and clip only")
      ->check(CLI::IsMember(keys(kModes)))
      ->capture_default_str();
  app.add_option("--match-metric", texts.metric,
                 "intersection over union (iou) or over the smaller box (ios)")
      ->check(CLI::IsMember(keys(kMetrics)))
      ->capture_default_str();
  app.add_option("--match-threshold", job.merge.threshold,
                 "boxes match when the metric is at least T, 0 < T <= 1")
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            char* end = nullptr;
            const double t = std::strtod(v.c_str(), &end);
            if (v.empty() || *end != '\0' || !(t > 0 && t <= 1)) {
              return "T must be a number with 0 < T <= 1, not '" + v + "'";
            }
            return "";
          },
          "(0, 1]", "threshold"))
      ->capture_default_str();
  app.add_option("--picture-suffix", job.output.picture_suffix,
                 "appended to a sample name for its picture's file name in "
                 "the output (VOC <filename>, COCO file_name)")
      ->capture_default_str();
  app.add_option("DETECTIONS", job.detections,
                 "the detections on the tiles: a directory, or the COCO "
                 "results file")
      ->required();
  app.add_option("OUT", job.out,
                 "where the merged detections go: a directory of one file "
                 "per source picture, or the COCO results file")
      ->required();
  app.set_version_flag("--version", "morvell-merge " MORVELL_VERSION);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(
      "Puts detections made on morvell's tiles back onto the source "
      "pictures: moves each box by its tile's place in the manifest, clips "
      "it to the picture and merges the boxes that show one object.",
      "morvell-merge");
  morvell::merge::MergeJob job;
  Texts texts;
  add_options(app, job, texts);
  try {
    // A mistyped option is refused before CLI11 takes it for DETECTIONS
    // or OUT, or reports the option it replaced as missing.
    std::vector<morvell::LongOption> known;
    for (const CLI::Option* o : app.get_options()) {
      for (const std::string& name : o->get_lnames()) {
        known.push_back({"--" + name, o->get_expected_min() > 0});
      }
    }
    morvell::refuse_unknown_options(std::vector<std::string>(argv, argv + argc),
                                    known);
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "morvell-merge: %s\nRun with --help for more.\n",
                 e.what());
    return 2;
  } catch (const morvell::UsageError& e) {
    std::fprintf(stderr, "morvell-merge: %s\nRun with --help for more.\n",
                 e.what());
    return 2;
  }
  job.format = kFormats.at(texts.format);
  job.merge.mode = kModes.at(texts.mode);
  job.merge.metric = kMetrics.at(texts.metric);
  if (app.count("--classes") > 0) job.classes = texts.classes;

  try {
    const morvell::merge::MergeSummary s = morvell::merge::run_merge(job);
    std::printf(
        "%zu detections on %zu tiles merged into %zu detections on %zu "
        "pictures\n",
        s.detections, s.tiles, s.merged, s.samples);
    if (std::fflush(stdout) != 0) return 1;
    return 0;
  } catch (const morvell::Error& e) {
    std::fprintf(stderr, "%s: %s\n", e.kind_name().c_str(), e.what());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "MemoryError\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "RuntimeError: %s\n", e.what());
  }
  return 1;
}
