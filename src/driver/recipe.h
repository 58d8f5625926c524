// A recipe: every choice of a run beyond its positional arguments, as one
// value made once from the command line and handed down to set-up, the
// pass, the tiler, the clipper and the codec.
//
// The default Recipe is a run without options: grid mode, no overlap,
// today's keep rule, no empty tile, OpenCV's JPEG quality, the EXIF
// orientation applied, tiles re-encoded, no list and no manifest, Pascal
// VOC in and out.
//
// parse_command_line() reads the program's options with CLI11 and checks
// every value; a bad one is a UsageError naming the option and the value,
// met before anything is read or created. Arguments that are not options
// of the program stay positional, in their order, for set-up to read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "annotation/clip.h"
#include "annotation/sample.h"
#include "tiling/tiling.h"

namespace morvell {

// The program's version, as --version and the manifest give it.
constexpr const char* kVersion = "0.1.0";

struct Recipe {
  Geometry geometry;
  int pad_value = 0;  // pixels of pad tiles past the picture
  KeepRule keep;
  double keep_empty = 0;  // the fraction of empty tiles written
  std::uint64_t seed = 0;
  int quality = 95;
  bool ignore_orientation = false;
  // Tiles on the JPEG's iMCU grid cut from its coefficients, not re-encoded.
  bool lossless = false;
  std::string list_file;      // empty: none
  std::string manifest_file;  // empty: none
  Format from = Format::kVoc;
  Format to = Format::kVoc;
  std::string classes_file;  // empty: none
  std::string coco_json;     // empty: IN_DIR/annotations.json
  bool skip_crowd = false;   // drop COCO crowd and RLE annotations

  // The lines that describe every value, defaults included, as
  // "--option value" (the manifest's comment lines).
  std::vector<std::string> describe() const;
};

// True when the empty tile `idx` of sample `name` is written under
// keep_empty `fraction`: a hash of (name, idx, seed), so the choice is the
// same in every run, for any number of threads and any list order.
bool keep_empty_tile(const std::string& name, std::int64_t idx,
                     std::uint64_t seed, double fraction);

struct CommandLine {
  enum class Action { kRun, kHelp, kVersion };
  Action action = Action::kRun;
  Recipe recipe;
  int jobs = 0;  // 0: not given
  // The positional arguments, program name first, as set-up reads them.
  std::vector<std::string> positionals;
};

// args[0] is the program name. Throws UsageError.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The --help text: the synopsis and every option with its default.
std::string usage_text();

}  // namespace morvell
