#include "cli/command_line.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <tuple>

#include "cli/long_options.h"
#include "cli/option_table.h"
#include "host/errors.h"
#include "host/numbers.h"
#include "host/paths.h"

namespace morvell {
namespace {

[[noreturn]] void bad_value(const std::string& option, const std::string& wants,
                            const std::string& value) {
  throw UsageError(option + " takes " + wants + ", not '" + value + "'");
}

template <typename T>
T number_in(const std::string& option, const std::string& value, T low, T high,
            const std::string& wants) {
  const std::optional<T> v = plain_number<T>(value);
  if (!v || *v < low || *v > high) bad_value(option, wants, value);
  return *v;
}

constexpr std::int64_t kMaxTileSide = 65500;  // JPEG's own limit

Geometry parse_tile_size(const std::string& value) {
  const std::string wants = "W or WxH, whole pixels from 1 to 65500";
  const auto x = value.find('x');
  const std::string w = value.substr(0, x);
  const std::string h = x == std::string::npos ? w : value.substr(x + 1);
  Geometry g;
  g.size_mode = true;
  g.tile_w = number_in<std::int64_t>("--tile-size", w, 1, kMaxTileSide, wants);
  g.tile_h = number_in<std::int64_t>("--tile-size", h, 1, kMaxTileSide, wants);
  g.edge = EdgePolicy::kShift;
  return g;
}

Overlap parse_overlap(const std::string& value) {
  Overlap o;
  const std::string wants =
      "a fraction R with 0 <= R < 1 or whole pixels as Npx";
  if (value.size() > 2 && value.compare(value.size() - 2, 2, "px") == 0) {
    o.in_pixels = true;
    const std::optional<std::int64_t> px =
        plain_number<std::int64_t>(value.substr(0, value.size() - 2));
    if (!px || *px < 0) bad_value("--overlap", wants, value);
    o.pixels = *px;
    return o;
  }
  const std::optional<double> r = plain_number<double>(value);
  if (!r || !(*r >= 0) || !(*r < 1)) bad_value("--overlap", wants, value);
  o.ratio = *r;
  return o;
}

EdgePolicy parse_edge(const std::string& value) {
  for (EdgePolicy p : {EdgePolicy::kShift, EdgePolicy::kPad,
                       EdgePolicy::kPartial, EdgePolicy::kDrop}) {
    if (value == edge_policy_name(p)) return p;
  }
  bad_value("--edge", "shift, pad, partial or drop", value);
}

// The value of --jobs, read as strtol reads it (white
// space and a sign allowed before the digits): 1 to 1024.
int parse_jobs(const std::string& value) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(value.c_str(), &end, 10);
  if (errno != 0 || end == value.c_str() || *end != '\0' || v < 1 || v > 1024) {
    throw UsageError("--jobs takes a whole number from 1 to 1024, not '" +
                     value + "'");
  }
  return static_cast<int>(v);
}

// The option named at the start of a CLI11 message ("--edge: ...").
std::string option_of(const std::string& message) {
  const auto colon = message.find(':');
  return colon == std::string::npos ? message : message.substr(0, colon);
}

// The argument after the last `option` in args, or "" (what --jobs
// reports for a missing value).
std::string after(const std::vector<std::string>& args,
                  const std::string& option) {
  std::string value;
  for (std::size_t k = 1; k + 1 < args.size(); ++k) {
    if (args[k] == option) value = args[k + 1];
  }
  return value;
}

// The program's positional arguments in their order. CLI11 returns the
// arguments it knows as positional and the unknown ones as extras, each in
// order; both are subsequences of args, so one walk merges them. The first
// "--" ends the options and is dropped.
std::vector<std::string> merge_positionals(
    const std::vector<std::string>& args, const std::vector<std::string>& pos,
    const std::vector<std::string>& extras) {
  std::vector<std::string> out{args.empty() ? std::string() : args[0]};
  std::size_t p = 0, q = 0;
  bool ended = false;
  for (std::size_t k = 1; k < args.size(); ++k) {
    if (q < extras.size() && args[k] == extras[q]) {
      ++q;
      if (!ended && args[k] == "--") {
        ended = true;
        continue;
      }
      out.push_back(args[k]);
    } else if (p < pos.size() && args[k] == pos[p]) {
      ++p;
      out.push_back(args[k]);
    }
  }
  return out;
}

// A Slurm array variable as a whole number of at least `low`.
std::int64_t slurm_number(const Environment& env, const char* variable,
                          std::int64_t low) {
  const char* text = env(variable);
  if (text == nullptr) {
    throw UsageError(std::string("--shard slurm needs a Slurm job array: ") +
                     variable + " is not set");
  }
  const std::optional<std::int64_t> v = plain_number<std::int64_t>(text);
  if (!v || *v < low) {
    throw UsageError(std::string("--shard slurm: ") + variable + " is '" +
                     text + "', not a whole number from " +
                     std::to_string(low));
  }
  return *v;
}

Shard slurm_shard(const Environment& env) {
  const std::int64_t id = slurm_number(env, "SLURM_ARRAY_TASK_ID", 0);
  const std::int64_t min = slurm_number(env, "SLURM_ARRAY_TASK_MIN", 0);
  const std::int64_t count = slurm_number(env, "SLURM_ARRAY_TASK_COUNT", 1);
  // Both at most 2^63 - 1: their sum does not overflow 64 unsigned bits.
  const std::string range =
      "--array=" + std::to_string(min) + "-" +
      std::to_string(static_cast<std::uint64_t>(min) +
                     static_cast<std::uint64_t>(count) - 1);
  // The blocks are the task ids less the first: an array with gaps
  // (--array=0-10:2, or a list) would leave blocks to no task. Every task
  // sees that in the last id, so all of them stop, not some.
  if (env("SLURM_ARRAY_TASK_MAX") != nullptr) {
    const std::int64_t max = slurm_number(env, "SLURM_ARRAY_TASK_MAX", 0);
    if (max - min + 1 != count) {
      throw UsageError("--shard slurm: the array's task ids run from " +
                       std::to_string(min) + " to " + std::to_string(max) +
                       " but it has " + std::to_string(count) +
                       " tasks: the blocks need ids without gaps, as " + range +
                       " gives");
    }
  }
  if (id < min || id - min >= count) {
    throw UsageError("--shard slurm: SLURM_ARRAY_TASK_ID " +
                     std::to_string(id) + " is outside the array's ids, " +
                     range.substr(8));
  }
  Shard s;
  s.index = id - min;
  s.count = count;
  s.given = true;
  return s;
}

bool is_host_int(const std::string& text) {
  try {
    parse_int(text);
    return true;
  } catch (const Error&) {
    return false;
  }
}

// The texts of the options before they become the recipe's values.
struct OptionTexts {
  std::string jobs, tile_size, overlap, edge, pad_value, min_visibility,
      cut_boxes, keep_empty, seed, quality, from, to, shard, preview_count,
      preview_width, rescale;
  bool ignore_orientation = false;
  bool skip_crowd = false;
  bool lossless = false;
};

// Every option of the program, in the order --help lists them.
OptionTable option_table(OptionTexts& t, Recipe& r) {
  return OptionTable({
      OptionRow::text(
          "--jobs", "N",
          "worker threads (default: every core this process may use; 1 runs "
          "the plain sequential pass)",
          &t.jobs),
      OptionRow::text(
          "--tile-size", "W[xH]",
          "size mode: tiles of W x H pixels (H defaults to W; default: grid "
          "mode)",
          &t.tile_size),
      OptionRow::text(
          "--overlap", "R|Npx",
          "overlap of neighbouring tiles, a fraction 0 <= R < 1 of the tile "
          "(grid mode: of the cell) or N pixels (default: 0)",
          &t.overlap),
      OptionRow::text(
          "--edge", "POLICY",
          "shift, pad, partial or drop: the tiles that run past the picture "
          "(default: shift in size mode, partial in grid mode, where it needs "
          "--overlap)",
          &t.edge),
      OptionRow::text(
          "--pad-value", "V",
          "0-255, the pixels of pad tiles past the picture (needs --edge pad; "
          "default: 0)",
          &t.pad_value),
      OptionRow::text(
          "--min-visibility", "V",
          "0 < V <= 1: keep a box when V of its area lies in the tile "
          "(default: none, the 4:1 aspect rule)",
          &t.min_visibility),
      OptionRow::text(
          "--cut-boxes", "MODE",
          "drop or difficult: boxes that miss the visibility (needs "
          "--min-visibility; default: drop)",
          &t.cut_boxes),
      OptionRow::text(
          "--keep-empty", "F",
          "0 <= F <= 1: the fraction of tiles without a box still written "
          "(default: 0)",
          &t.keep_empty),
      OptionRow::text("--seed", "N",
                      "the seed of --keep-empty's choice (default: 0)",
                      &t.seed),
      OptionRow::text("--quality", "Q",
                      "1-100, the tiles' JPEG quality (default: 95)",
                      &t.quality),
      OptionRow::flag_of(
          "--ignore-orientation",
          "decode pixels as stored, ignoring EXIF orientation (default: "
          "applied)",
          &t.ignore_orientation),
      OptionRow::flag_of(
          "--lossless",
          "cut tiles whose left and top edges lie on the JPEG's 8 or 16 px "
          "grid from its coefficients, without re-encoding (default: every "
          "tile re-encoded)",
          &t.lossless),
      OptionRow::text(
          "--rescale", "MIN,MAX",
          "TIFF pictures: map values from MIN..MAX linearly onto 0-255, "
          "clipped (needed for other than 8-bit pixels; default: none)",
          &t.rescale),
      OptionRow::text(
          "--list", "FILE",
          "write the written tiles' names to FILE, one a line (default: none)",
          &r.list_file),
      OptionRow::text(
          "--manifest", "FILE",
          "write a CSV row per written tile to FILE (default: none)",
          &r.manifest_file),
      OptionRow::text(
          "--from", "FORMAT",
          "voc, yolo or coco: the input dataset's layout (default: voc)",
          &t.from),
      OptionRow::text(
          "--to", "FORMAT",
          "voc, yolo or coco: the output dataset's layout (default: voc)",
          &t.to),
      OptionRow::text(
          "--classes", "FILE",
          "class names one a line, in id order (default: from the input)",
          &r.classes_file),
      OptionRow::text(
          "--coco-json", "FILE",
          "the COCO input's dataset file (default: IN_DIR/annotations.json)",
          &r.coco_json),
      OptionRow::flag_of(
          "--skip-crowd",
          "drop COCO crowd and RLE annotations (default: they are refused)",
          &t.skip_crowd),
      OptionRow::text(
          "--shard", "K/N|slurm",
          "only the K-th of N contiguous blocks of the sample list (0 <= K < "
          "N; slurm: K and N from the Slurm array task); --list and --manifest "
          "FILE become FILE with .K before its extension (default: the whole "
          "list)",
          &t.shard),
      OptionRow::text(
          "--preview", "DIR",
          "draw the first samples' tiles and boxes to DIR/NAME.png with "
          "DIR/index.html (index.K.html for --shard K/N) (default: none)",
          &r.preview_dir),
      OptionRow::text("--preview-count", "N",
                      "the number of samples drawn (default: 16)",
                      &t.preview_count),
      OptionRow::text("--preview-width", "W",
                      "the pictures' largest width (default: 1600)",
                      &t.preview_width),
      OptionRow::flag_of("--quiet", "no run summary on standard error",
                         &r.quiet),
      OptionRow::shown("--help", "this text (alone)", "-h"),
      OptionRow::shown("--version", "the version (alone)"),
      OptionRow::shown("--", "ends the options"),
  });
}

}  // namespace

Shard parse_shard(const std::string& value, const Environment& env) {
  if (value == "slurm") return slurm_shard(env);
  const auto slash = value.find('/');
  const std::optional<std::int64_t> k =
      plain_number<std::int64_t>(value.substr(0, slash));
  const std::optional<std::int64_t> n =
      slash == std::string::npos
          ? std::nullopt
          : plain_number<std::int64_t>(value.substr(slash + 1));
  if (!k || !n || *k < 0 || *k >= *n) {
    bad_value("--shard", "K/N, whole numbers with 0 <= K < N, or slurm", value);
  }
  Shard s;
  s.index = *k;
  s.count = *n;
  s.given = true;
  return s;
}

std::string usage_text() {
  OptionTexts texts;
  Recipe recipe;
  return "usage: morvell [--jobs N] [--] IN_DIR OUT_DIR SPLITS [NAMES_FILE]\n"
         "       morvell --tile-size W[xH] [OPTION...] [--] IN_DIR OUT_DIR "
         "[NAMES_FILE]\n"
         "\n"
         "Cuts every picture of the Pascal VOC dataset IN_DIR "
         "(JPEGImages/*.jpg,\n"
         "Annotations/*.xml) into tiles and writes each tile that keeps a "
         "box,\n"
         "with its clipped annotation, to OUT_DIR. Grid mode cuts SPLITS x "
         "SPLITS\n"
         "tiles; size mode (--tile-size) cuts tiles of a fixed size. "
         "NAMES_FILE\n"
         "lists the samples, one per line; without it every entry of\n"
         "IN_DIR/Annotations is a sample. Options may come anywhere before "
         "--.\n"
         "\n" +
         option_table(texts, recipe).help_text();
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine cl;
  if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
    cl.action = CommandLine::Action::kHelp;
    return cl;
  }
  if (args.size() == 2 && args[1] == "--version") {
    cl.action = CommandLine::Action::kVersion;
    return cl;
  }

  CLI::App app;
  app.allow_extras();
  app.set_help_flag();
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  OptionTexts t;
  Recipe& r = cl.recipe;
  OptionTable table = option_table(t, r);
  table.add_to(app);
  std::vector<std::string> pos;
  app.add_option("positional", pos);

  // A mistyped option is refused, not taken for a path. --help and
  // --version are options only alone; beside other arguments they stay
  // positional.
  refuse_unknown_options(args, table.long_options());

  // CLI11 reads "--name=" as "--name" and takes the next argument as its
  // value; it is an empty value. A flag takes no value at all.
  std::vector<std::string> given_args;
  bool ended = false;
  for (std::size_t k = 1; k < args.size(); ++k) {
    const std::string& a = args[k];
    ended |= a == "--";
    const auto eq = a.find('=');
    if (!ended && a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      const std::string name = a.substr(0, eq);
      const CLI::Option* o = table.option(name);
      if (o != nullptr && o->get_expected_min() == 0) {
        throw UsageError(name + " takes no value, not '" + a.substr(eq + 1) +
                         "'");
      }
      if (eq + 1 == a.size() && o != nullptr) {
        given_args.push_back(name);
        given_args.push_back("");
        continue;
      }
    }
    given_args.push_back(a);
  }
  std::vector<std::string> reversed(given_args.rbegin(), given_args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ArgumentMismatch& e) {
    const std::string option = option_of(e.what());
    if (option == "--jobs") parse_jobs(after(args, "--jobs"));
    throw UsageError(option + " needs a value");
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what());
  }
  const auto has = [&](const char* name) { return table.given(name); };
  cl.positionals = merge_positionals(args, pos, app.remaining());

  if (has("--jobs")) cl.jobs = parse_jobs(t.jobs);
  if (has("--tile-size")) r.geometry = parse_tile_size(t.tile_size);
  Geometry& g = r.geometry;
  if (has("--overlap")) g.overlap = parse_overlap(t.overlap);
  if (has("--edge")) g.edge = parse_edge(t.edge);
  if (has("--pad-value")) {
    r.pad_value = number_in<int>("--pad-value", t.pad_value, 0, 255,
                                 "a whole number from 0 to 255");
  }
  if (has("--min-visibility")) {
    const std::optional<double> v = plain_number<double>(t.min_visibility);
    if (!v || !(*v > 0) || !(*v <= 1)) {
      bad_value("--min-visibility", "a fraction V with 0 < V <= 1",
                t.min_visibility);
    }
    r.keep.min_visibility = *v;
  }
  if (has("--cut-boxes")) {
    if (t.cut_boxes != "drop" && t.cut_boxes != "difficult") {
      bad_value("--cut-boxes", "drop or difficult", t.cut_boxes);
    }
    r.keep.mark_difficult = t.cut_boxes == "difficult";
  }
  if (has("--keep-empty")) {
    r.keep_empty = number_in<double>("--keep-empty", t.keep_empty, 0.0, 1.0,
                                     "a fraction F with 0 <= F <= 1");
  }
  if (has("--seed")) {
    const std::optional<std::uint64_t> s = plain_number<std::uint64_t>(t.seed);
    if (!s) bad_value("--seed", "a whole number from 0 to 2^64 - 1", t.seed);
    r.seed = *s;
  }
  if (has("--quality")) {
    r.quality = number_in<int>("--quality", t.quality, 1, 100,
                               "a whole number from 1 to 100");
  }
  r.ignore_orientation = t.ignore_orientation;
  for (auto [option, text, format] : {std::tuple{"--from", &t.from, &r.from},
                                      std::tuple{"--to", &t.to, &r.to}}) {
    if (!has(option)) continue;
    const std::optional<Format> f = format_from_name(*text);
    if (!f) bad_value(option, "voc, yolo or coco", *text);
    *format = *f;
  }
  if (has("--classes") && r.classes_file.empty()) {
    throw UsageError("--classes needs a file name");
  }
  if (has("--coco-json") && r.coco_json.empty()) {
    throw UsageError("--coco-json needs a file name");
  }
  r.skip_crowd = t.skip_crowd;
  if ((has("--coco-json") || t.skip_crowd) && r.from != Format::kCoco) {
    throw UsageError(
        std::string(t.skip_crowd ? "--skip-crowd" : "--coco-json") +
        " needs --from coco");
  }
  r.lossless = t.lossless;
  if (has("--rescale")) {
    const auto comma = t.rescale.find(',');
    const std::optional<double> lo =
        comma == std::string::npos
            ? std::nullopt
            : plain_number<double>(t.rescale.substr(0, comma));
    const std::optional<double> hi =
        comma == std::string::npos
            ? std::nullopt
            : plain_number<double>(t.rescale.substr(comma + 1));
    if (!lo || !hi || !std::isfinite(*lo) || !std::isfinite(*hi) ||
        !(*lo < *hi)) {
      bad_value("--rescale", "two numbers MIN,MAX with MIN < MAX", t.rescale);
    }
    r.rescale = RasterScale{*lo, *hi};
  }
  if (has("--shard")) {
    r.shard = parse_shard(
        t.shard, [](const char* variable) { return std::getenv(variable); });
    if (r.to == Format::kCoco) {
      throw UsageError("--shard " + t.shard +
                       " cannot be given with --to coco: the shards would "
                       "share one annotations.json");
    }
  }
  if (has("--preview") && r.preview_dir.empty()) {
    throw UsageError("--preview needs a directory name");
  }
  if (has("--preview-count")) {
    r.preview_count =
        number_in<std::int64_t>("--preview-count", t.preview_count, 1, 1000000,
                                "a whole number from 1 to 1000000");
  }
  if (has("--preview-width")) {
    r.preview_width =
        number_in<std::int64_t>("--preview-width", t.preview_width, 200, 16384,
                                "whole pixels from 200 to 16384");
  }
  for (const char* option : {"--preview-count", "--preview-width"}) {
    if (has(option) && !has("--preview")) {
      throw UsageError(std::string(option) + " needs --preview");
    }
  }
  for (const char* option : {"--list", "--manifest"}) {
    if (has(option) &&
        (option == std::string("--list") ? r.list_file : r.manifest_file)
            .empty()) {
      throw UsageError(std::string(option) + " needs a file name");
    }
  }
  // The names file is read before the records are created, which would
  // empty it.
  const std::size_t names_at = r.geometry.size_mode ? 3 : 4;
  if (cl.positionals.size() > names_at) {
    const std::string& names = cl.positionals[names_at];
    for (const char* option : {"--list", "--manifest"}) {
      const std::string file = shard_file(
          option == std::string("--list") ? r.list_file : r.manifest_file,
          r.shard);
      if (!file.empty() && file == names) {
        throw UsageError(std::string(option) +
                         " would overwrite the names file '" + names + "'");
      }
    }
  }
  if (!r.list_file.empty() && r.list_file == r.manifest_file) {
    throw UsageError("--list and --manifest name the same file, '" +
                     r.list_file + "'");
  }

  // Values that only make sense together.
  if (g.size_mode && g.overlap.in_pixels &&
      (g.overlap.pixels >= g.tile_w || g.overlap.pixels >= g.tile_h)) {
    throw UsageError("--overlap " + t.overlap + " is not less than the tile, " +
                     t.tile_size);
  }
  if (!g.size_mode && has("--edge") && !has("--overlap")) {
    throw UsageError("--edge " + t.edge +
                     " needs --overlap in grid mode: without it every cell "
                     "lies inside the picture");
  }
  if (has("--pad-value") && g.edge != EdgePolicy::kPad) {
    throw UsageError("--pad-value " + t.pad_value + " needs --edge pad");
  }
  if (r.keep.mark_difficult && r.keep.min_visibility == 0) {
    throw UsageError("--cut-boxes difficult needs --min-visibility");
  }

  if (g.size_mode) {
    const std::size_t n = cl.positionals.size() - 1;
    if (n < 2) {
      throw UsageError("--tile-size " + t.tile_size +
                       " needs IN_DIR OUT_DIR [NAMES_FILE]");
    }
    if (n > 3 || (n == 3 && is_host_int(cl.positionals[3]))) {
      throw UsageError("SPLITS '" + cl.positionals[3] +
                       "' given with --tile-size " + t.tile_size +
                       ": size mode takes IN_DIR OUT_DIR [NAMES_FILE]");
    }
  }
  return cl;
}

}  // namespace morvell
