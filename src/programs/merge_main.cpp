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
#include <optional>
#include <string>
#include <vector>

#include "cli/long_options.h"
#include "cli/option_table.h"
#include "host/errors.h"
#include "host/version.h"
#include "merge/job.h"

namespace {

using morvell::Format;
using morvell::merge::MatchMetric;
using morvell::merge::MergeMode;

// Two names share Format::kDota, so the enum alone cannot tell them apart; main() compares the
// text with kTask1 and passes the difference on in from_task1 and to_task1.
const std::map<std::string, Format> kFormats = {
    {"voc", Format::kVoc},          {"yolo", Format::kYolo},
    {"coco", Format::kCoco},        {"dota", Format::kDota},
    {"yolo-obb", Format::kYoloObb}, {"dota-task1", Format::kDota}};
constexpr const char* kTask1 = "dota-task1";
// The keys are both the accepted words of --merge and the lookup in main(), so a mode added here
// is accepted and converted without another change.
const std::map<std::string, MergeMode> kModes = {{"seam", MergeMode::kSeam},
                                                 {"nms", MergeMode::kNms},
                                                 {"nmm", MergeMode::kNmm},
                                                 {"none", MergeMode::kNone}};
const std::map<std::string, MatchMetric> kMetrics = {
    {"iou", MatchMetric::kIou}, {"ios", MatchMetric::kIos}};

// The option texts before they become the job's values.
struct Texts {
  std::string format;
  std::string to;
  std::string mode = "seam";
  std::string metric = "iou";
  std::string threshold = "0.5";
  // Goes through seam_tolerance() like a typed value and becomes 0.1 of the overlap. A default has
  // to be a text which that function accepts, because main() dereferences its result without a
  // test.
  std::string seam_tolerance = "10%";
  std::string classes;
};

// A --seam-tolerance text: pixels ("3", "3px") or a percentage of the
// overlap ("10%"); none for any other text.
std::optional<morvell::merge::SeamTolerance> seam_tolerance(
    const std::string& text) {
  morvell::merge::SeamTolerance out;
  std::string number = text;
  out.of_overlap = false;
  // The size test leaves a lone "%" as it is, so it fails the digit check below; a lone "px" does
  // likewise.
  if (number.size() > 1 && number.back() == '%') {
    number.pop_back();
    out.of_overlap = true;
  } else if (number.size() > 2 &&
             number.compare(number.size() - 2, 2, "px") == 0) {
    number.resize(number.size() - 2);
  }
  // Digits and one point only: no sign, exponent, space, inf or nan.
  if (number.find_first_not_of("0123456789.") != std::string::npos ||
      number.find_first_of("0123456789") == std::string::npos ||
      number.find('.') != number.rfind('.')) {
    // Refuses "-3" and "1e3" for their characters, "." for having no digit and "1.2.3" for its
    // second point.
    return std::nullopt;
  }
  // The text is now a plain decimal, so no end pointer is needed. Digits too many for a double
  // give infinity, which the limits below refuse.
  out.value = std::strtod(number.c_str(), nullptr);
  if (out.of_overlap) {
    // The limit applies to the percentage as typed, before it becomes a fraction: "100%" passes
    // and is stored as 1.0, "101%" is refused. seam_tolerances() later multiplies the fraction by
    // the overlap, so 10% of 80 px is 8 px.
    if (out.value > 100) return std::nullopt;
    out.value /= 100;
  } else if (out.value > 1e6) {
    return std::nullopt;
  }
  return out;
}

template <class T>
std::vector<std::string> keys(const std::map<std::string, T>& map) {
  // The names come out in the map's sorted order, not in the order they are written above.
  std::vector<std::string> out;
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}

constexpr const char* kAbout =
    "Puts detections made on morvell's tiles back onto the source pictures: "
    "moves each box by its tile's place in the manifest, clips it to the "
    "picture and merges the boxes that show one object.";

// Every option and argument of the program, in the order --help lists
// them.
morvell::OptionTable option_table(morvell::merge::MergeJob& job, Texts& texts) {
  using morvell::OptionRow;
  // The rows keep addresses inside `job` and `texts` for the parser to write to, so both must
  // outlive the parse. Values that need converting go to `texts`, and main() turns them into the
  // job's fields afterwards; plain strings and the flag go straight into `job`.
  return morvell::OptionTable({
      OptionRow::text("DETECTIONS", "",
                      "the detections on the tiles: a directory, or the "
                      "COCO results file",
                      &job.detections),
      OptionRow::text("OUT", "",
                      "where the merged detections go: a directory of one "
                      "file per source picture, or the COCO results file",
                      &job.out),
      OptionRow::text("--manifest", "FILE",
                      "the manifest morvell wrote with the tiles "
                      "(--manifest; required)",
                      &job.manifest),
      OptionRow::text("--from", "FORMAT",
                      "the detections' format: voc (DETECTIONS/<tile>.xml), "
                      "yolo (DETECTIONS/<tile>.txt) or coco (a results JSON "
                      "file); oriented: dota or yolo-obb "
                      "(DETECTIONS/<tile>.txt), dota-task1 "
                      "(DETECTIONS/Task1_<class>.txt); the output is of the "
                      "same format unless --to says (required)",
                      &texts.format),
      OptionRow::text("--to", "FORMAT",
                      "the output's format: the detections' own, dota "
                      "(OUT/<picture>.txt, with scores), dota-task1 "
                      "(OUT/Task1_<class>.txt), or geojson: the merged "
                      "detections in the source raster's map coordinates, "
                      "OUT/<sample>.geojson, for a manifest of georeferenced "
                      "samples (default: as --from)",
                      &texts.to),
      OptionRow::text("--classes", "FILE",
                      "class names, one a line in id order: every "
                      "detection's class must be one of them (YOLO ids from "
                      "0, COCO category ids from 1)",
                      &texts.classes),
      OptionRow::flag_of("--class-agnostic",
                         "merge boxes of different classes too",
                         &job.merge.class_agnostic),
      OptionRow::text("--merge", "MODE",
                      "seam: parts cut by tile seams are joined, whole boxes "
                      "deduplicated; nms: best box of each match group; nmm: "
                      "union of each match group; none: offset and clip "
                      "only (default: seam)",
                      &texts.mode),
      OptionRow::text("--match-metric", "METRIC",
                      "intersection over union (iou) or over the smaller box "
                      "(ios) (default: iou)",
                      &texts.metric),
      OptionRow::text("--match-threshold", "T",
                      "boxes match when the metric is at least T, 0 < T <= 1 "
                      "(default: 0.5)",
                      &texts.threshold),
      OptionRow::text("--seam-tolerance", "T",
                      "with --merge seam, a box whose edge lies within T of "
                      "a seam of its tile counts as cut by it: T pixels "
                      "(3 or 3px), or a percentage of the tiles' overlap at "
                      "that seam (10%, never below 1 px) (default: 10%)",
                      &texts.seam_tolerance),
      OptionRow::text("--picture-suffix", "SUFFIX",
                      "appended to a sample name for its picture's file name "
                      "in the output (VOC <filename>, COCO file_name) "
                      "(default: .jpg)",
                      &job.output.picture_suffix),
      OptionRow::shown("--help", "this text", "-h"),
      OptionRow::shown("--version", "the version"),
      OptionRow::shown("--", "ends the options"),
  });
}

// The checks CLI11 makes of the values, with its own messages.
void add_checks(const morvell::OptionTable& table) {
  // The options are looked up by name, so the table must have been added to the app before this
  // runs.
  for (const char* name : {"--manifest", "--from", "DETECTIONS", "OUT"}) {
    table.option(name)->required();
  }
  table.option("--from")->check(CLI::IsMember(keys(kFormats)));
  std::vector<std::string> to_formats = keys(kFormats);
  // geojson is not a Format and has no entry in kFormats. It is therefore accepted for --to only,
  // and main() must keep it away from kFormats.at().
  to_formats.push_back("geojson");
  table.option("--to")->check(CLI::IsMember(to_formats));
  table.option("--merge")->check(CLI::IsMember(keys(kModes)));
  table.option("--match-metric")->check(CLI::IsMember(keys(kMetrics)));
  table.option("--match-threshold")
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            char* end = nullptr;
            const double t = std::strtod(v.c_str(), &end);
            // The end pointer refuses trailing text such as "0.5x". The range is tested as a
            // negation so that "nan", which strtod reads, fails as well; 0 is refused and 1 is
            // accepted.
            if (v.empty() || *end != '\0' || !(t > 0 && t <= 1)) {
              return "T must be a number with 0 < T <= 1, not '" + v + "'";
            }
            // To CLI11 an empty result means the value is valid, and any other text is the error
            // to report.
            return "";
          },
          "(0, 1]", "threshold"));
  table.option("--seam-tolerance")
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            // Runs the same parser that main() uses for the value, so a text that passes here is
            // sure to give a tolerance there.
            if (!seam_tolerance(v)) {
              return "T must be pixels (3 or 3px, at most 1000000) or a "
                     "percentage of the overlap (10%, at most 100%), not '" +
                     v + "'";
            }
            return "";
          },
          "PIXELS|PERCENT%", "seam tolerance"));
}

// Puts the usage line and the wrapped description before the table's own list of options; main()
// prints this in place of CLI11's generated help.
std::string help_text(const morvell::OptionTable& table) {
  std::string out =
      "usage: morvell-merge --manifest FILE --from FORMAT [OPTION...] [--] "
      "DETECTIONS OUT\n\n";
  for (const std::string& line : morvell::wrap_text(kAbout, 72)) {
    out += line + "\n";
  }
  return out + "\n" + table.help_text();
}

}  // namespace

// Works in two stages, each with its own handlers: the first parses and checks the command line,
// the second runs the job. The conversions between them stand outside both try blocks and rely on
// the checks having passed.
int main(int argc, char** argv) {
  CLI::App app(kAbout, "morvell-merge");
  morvell::merge::MergeJob job;
  Texts texts;
  // The lambda registers the options on a local table and returns it, so that `table` can be const
  // from here on. add_checks() has to follow, since it changes options that are already
  // registered.
  const morvell::OptionTable table = [&] {
    morvell::OptionTable t = option_table(job, texts);
    t.add_to(app);
    return t;
  }();
  add_checks(table);
  app.set_version_flag("--version",
                       std::string("morvell-merge ") + morvell::kVersion);
  try {
    // A mistyped option is refused before CLI11 takes it for DETECTIONS
    // or OUT, or reports the option it replaced as missing.
    morvell::refuse_unknown_options(std::vector<std::string>(argv, argv + argc),
                                    table.long_options());
    // Fills `job` and `texts` through the rows' pointers and runs the validators; until it
    // returns, the texts hold only their defaults.
    app.parse(argc, argv);
    // Lets through the input's own format, the two dota forms and geojson. So --from voc --to voc
    // passes, as does --from yolo-obb --to dota, while --from voc --to coco is a usage error.
    if (table.given("--to") && texts.to != texts.format && texts.to != "dota" &&
        texts.to != kTask1 && texts.to != "geojson") {
      throw morvell::UsageError("--to " + texts.to + " from --from " +
                                texts.format +
                                ": the output is the detections' own format, "
                                "dota or dota-task1");
    }
  } catch (const CLI::CallForHelp&) {
    // CLI11 derives CallForHelp and CallForVersion from ParseError, so these two handlers must
    // come before that one; otherwise --help would end as a usage error with status 2.
    std::fputs(help_text(table).c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    // CLI11 prints the version text itself and returns 0 for this case.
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
  // at() finds its key here because --from is required and was checked against the same map.
  job.format = kFormats.at(texts.format);
  job.from_task1 = texts.format == kTask1;
  // geojson must not reach kFormats.at(), which would throw outside both try blocks.
  if (table.given("--to") && texts.to != "geojson") {
    job.to = kFormats.at(texts.to);
    job.to_task1 = texts.to == kTask1;
  } else {
    // Without --to, dota-task1 input gives dota-task1 output. With geojson this is set in the same
    // way, and job.to is left as MergeJob made it.
    job.to_task1 = job.from_task1;
  }
  job.merge.mode = kModes.at(texts.mode);
  job.merge.metric = kMetrics.at(texts.metric);
  // No end pointer this time: the text is either the default or one that the validator accepted.
  job.merge.threshold = std::strtod(texts.threshold.c_str(), nullptr);
  job.merge.seam_tolerance = *seam_tolerance(texts.seam_tolerance);
  // Set only when the option was given, so that job.classes otherwise keeps its initial state.
  if (table.given("--classes")) job.classes = texts.classes;
  job.output.geojson = texts.to == "geojson";

  try {
    const morvell::merge::MergeSummary s = morvell::merge::run_merge(job);
    std::printf(
        "%zu detections on %zu tiles merged into %zu detections on %zu "
        "pictures\n",
        s.detections, s.tiles, s.merged, s.samples);
    // printf may only have filled the buffer, so a full disk or closed output can first show here.
    // The status is then 1 although the merge itself has finished.
    if (std::fflush(stdout) != 0) return 1;
    return 0;
  } catch (const morvell::Error& e) {
    std::fprintf(stderr, "%s: %s\n", e.kind_name().c_str(), e.what());
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so it is caught first to keep its own kind name. The
    // text is fixed and needs no further memory to build.
    std::fprintf(stderr, "MemoryError\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "RuntimeError: %s\n", e.what());
  }
  // Reached from each of the three handlers above, as the successful path has already returned.
  return 1;
}
