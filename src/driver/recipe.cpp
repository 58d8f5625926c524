#include "driver/recipe.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <tuple>

#include "cli/long_options.h"
#include "host/errors.h"
#include "host/numbers.h"
#include "host/paths.h"

namespace morvell {

#ifdef MORVELL_VERSION
static_assert(std::string_view(kVersion) == MORVELL_VERSION,
              "kVersion is the project's version");
#endif

namespace {

std::string format_double(double v) {
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, r.ptr);
}

// A whole text as a number of type T, or nothing.
template <typename T>
std::optional<T> whole_number(const std::string& text) {
  T v{};
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, v);
  if (text.empty() || r.ec != std::errc() || r.ptr != end) return std::nullopt;
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  return v;
}

[[noreturn]] void bad_value(const std::string& option, const std::string& wants,
                            const std::string& value) {
  throw UsageError(option + " takes " + wants + ", not '" + value + "'");
}

template <typename T>
T number_in(const std::string& option, const std::string& value, T low, T high,
            const std::string& wants) {
  const std::optional<T> v = whole_number<T>(value);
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
        whole_number<std::int64_t>(value.substr(0, value.size() - 2));
    if (!px || *px < 0) bad_value("--overlap", wants, value);
    o.pixels = *px;
    return o;
  }
  const std::optional<double> r = whole_number<double>(value);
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

// The value of --jobs as it has always been read (strtol's form: white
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

// The argument after the last `option` in args, or "" (what --jobs has
// always reported for a missing value).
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
  const std::optional<std::int64_t> v = whole_number<std::int64_t>(text);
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

}  // namespace

Shard parse_shard(const std::string& value, const Environment& env) {
  if (value == "slurm") return slurm_shard(env);
  const auto slash = value.find('/');
  const std::optional<std::int64_t> k =
      whole_number<std::int64_t>(value.substr(0, slash));
  const std::optional<std::int64_t> n =
      slash == std::string::npos
          ? std::nullopt
          : whole_number<std::int64_t>(value.substr(slash + 1));
  if (!k || !n || *k < 0 || *k >= *n) {
    bad_value("--shard", "K/N, whole numbers with 0 <= K < N, or slurm", value);
  }
  Shard s;
  s.index = *k;
  s.count = *n;
  s.given = true;
  return s;
}

SampleBlock shard_block(std::size_t count, const Shard& shard) {
  const auto n = static_cast<std::uint64_t>(shard.count);
  const auto k = static_cast<std::uint64_t>(shard.index);
  const std::uint64_t base = count / n;
  const std::uint64_t longer = count % n;
  SampleBlock b;
  b.first = static_cast<std::size_t>(k * base + std::min(k, longer));
  b.end = b.first + static_cast<std::size_t>(base + (k < longer ? 1 : 0));
  return b;
}

std::string shard_file(const std::string& file, const Shard& shard) {
  if (!shard.given || file.empty()) return file;
  const auto [stem, ext] = path_splitext(file);
  return stem + "." + std::to_string(shard.index) + ext;
}

bool keep_empty_tile(const std::string& name, std::int64_t idx,
                     std::uint64_t seed, double fraction) {
  if (fraction <= 0) return false;
  if (fraction >= 1) return true;
  // FNV-1a over the name, then SplitMix64's finaliser over it, the index
  // and the seed: well spread, and the same on every platform.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : name) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  const auto mix = [](std::uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  h = mix(h ^ mix(static_cast<std::uint64_t>(idx) ^ mix(seed)));
  const double u = static_cast<double>(h >> 11) * 0x1.0p-53;  // [0, 1)
  return u < fraction;
}

std::vector<std::string> Recipe::describe() const {
  const Geometry& g = geometry;
  std::vector<std::string> lines;
  lines.push_back(g.size_mode ? "--tile-size " + std::to_string(g.tile_w) +
                                    "x" + std::to_string(g.tile_h)
                              : "--tile-size none");
  lines.push_back("--overlap " + (g.overlap.in_pixels
                                      ? std::to_string(g.overlap.pixels) + "px"
                                      : format_double(g.overlap.ratio)));
  lines.push_back(std::string("--edge ") + edge_policy_name(g.edge));
  lines.push_back("--pad-value " + std::to_string(pad_value));
  lines.push_back("--min-visibility " +
                  (keep.min_visibility > 0 ? format_double(keep.min_visibility)
                                           : std::string("none")));
  lines.push_back(std::string("--cut-boxes ") +
                  (keep.mark_difficult ? "difficult" : "drop"));
  lines.push_back("--keep-empty " + format_double(keep_empty));
  lines.push_back("--seed " + std::to_string(seed));
  lines.push_back("--quality " + std::to_string(quality));
  lines.push_back(std::string("--ignore-orientation ") +
                  (ignore_orientation ? "yes" : "no"));
  lines.push_back(std::string("--lossless ") + (lossless ? "yes" : "no"));
  // A path with a line end would end its comment line: such a path is
  // quoted as the host quotes a text.
  const auto path = [](const std::string& file) {
    if (file.empty()) return std::string("none");
    if (file.find_first_of("\r\n") != std::string::npos) {
      return python_repr(file);
    }
    return file;
  };
  lines.push_back("--list " + path(list_file));
  lines.push_back("--manifest " + path(manifest_file));
  // The formats only where they are not VOC to VOC, so that the manifest of
  // a run without them reads as it always has.
  if (from != Format::kVoc || to != Format::kVoc || !classes_file.empty()) {
    lines.push_back(std::string("--from ") + format_name(from));
    lines.push_back(std::string("--to ") + format_name(to));
    lines.push_back("--classes " + path(classes_file));
    if (from == Format::kCoco) {
      lines.push_back("--coco-json " +
                      (coco_json.empty()
                           ? std::string("IN_DIR/annotations.json")
                           : path(coco_json)));
      lines.push_back(std::string("--skip-crowd ") +
                      (skip_crowd ? "yes" : "no"));
    }
  }
  if (shard.given) {
    lines.push_back("--shard " + std::to_string(shard.index) + "/" +
                    std::to_string(shard.count));
  }
  return lines;
}

std::string usage_text() {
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
         "\n"
         "  --jobs N              worker threads (default: every core this "
         "process\n"
         "                        may use; 1 runs the plain sequential "
         "pass)\n"
         "  --tile-size W[xH]     size mode: tiles of W x H pixels (H "
         "defaults to W;\n"
         "                        default: grid mode)\n"
         "  --overlap R|Npx       overlap of neighbouring tiles, a fraction "
         "0 <= R < 1\n"
         "                        of the tile (grid mode: of the cell) or N "
         "pixels\n"
         "                        (default: 0)\n"
         "  --edge POLICY         shift, pad, partial or drop: the tiles "
         "that run past\n"
         "                        the picture (default: shift in size mode, "
         "partial\n"
         "                        in grid mode, where it needs --overlap)\n"
         "  --pad-value V         0-255, the pixels of pad tiles past the "
         "picture\n"
         "                        (needs --edge pad; default: 0)\n"
         "  --min-visibility V    0 < V <= 1: keep a box when V of its area "
         "lies in\n"
         "                        the tile (default: none, the 4:1 "
         "aspect rule)\n"
         "  --cut-boxes MODE      drop or difficult: boxes that miss the "
         "visibility\n"
         "                        (needs --min-visibility; default: drop)\n"
         "  --keep-empty F        0 <= F <= 1: the fraction of tiles "
         "without a box\n"
         "                        still written (default: 0)\n"
         "  --seed N              the seed of --keep-empty's choice "
         "(default: 0)\n"
         "  --quality Q           1-100, the tiles' JPEG quality (default: "
         "95)\n"
         "  --ignore-orientation  decode pixels as stored, ignoring EXIF\n"
         "                        orientation (default: applied)\n"
         "  --lossless            cut tiles whose left and top edges lie on "
         "the JPEG's\n"
         "                        8 or 16 px grid from its coefficients, "
         "without\n"
         "                        re-encoding (default: every tile "
         "re-encoded)\n"
         "  --list FILE           write the written tiles' names to FILE, "
         "one a line\n"
         "                        (default: none)\n"
         "  --manifest FILE       write a CSV row per written tile to FILE "
         "(default:\n"
         "                        none)\n"
         "  --from FORMAT         voc, yolo or coco: the input dataset's "
         "layout\n"
         "                        (default: voc)\n"
         "  --to FORMAT           voc, yolo or coco: the output dataset's "
         "layout\n"
         "                        (default: voc)\n"
         "  --classes FILE        class names one a line, in id order "
         "(default:\n"
         "                        from the input)\n"
         "  --coco-json FILE      the COCO input's dataset file (default:\n"
         "                        IN_DIR/annotations.json)\n"
         "  --skip-crowd          drop COCO crowd and RLE annotations "
         "(default: they\n"
         "                        are refused)\n"
         "  --shard K/N|slurm     only the K-th of N contiguous blocks of "
         "the sample\n"
         "                        list (0 <= K < N; slurm: K and N from the "
         "Slurm\n"
         "                        array task); --list and --manifest FILE "
         "become\n"
         "                        FILE with .K before its extension "
         "(default: the\n"
         "                        whole list)\n"
         "  --preview DIR         draw the first samples' tiles and boxes to "
         "DIR/NAME.png\n"
         "                        with DIR/index.html (index.K.html for "
         "--shard K/N)\n"
         "                        (default: none)\n"
         "  --preview-count N     the number of samples drawn (default: "
         "16)\n"
         "  --preview-width W     the pictures' largest width (default: "
         "1600)\n"
         "  --quiet               no run summary on standard error\n"
         "  --help, -h            this text (alone)\n"
         "  --version             the version (alone)\n"
         "  --                    ends the options\n";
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
  std::string jobs, tile_size, overlap, edge, pad_value, min_visibility,
      cut_boxes, keep_empty, seed, quality, from, to, shard, preview_count,
      preview_width;
  Recipe& r = cl.recipe;
  const char* value_options[] = {
      "--jobs",          "--tile-size",    "--overlap",
      "--edge",          "--pad-value",    "--min-visibility",
      "--cut-boxes",     "--keep-empty",   "--seed",
      "--quality",       "--list",         "--manifest",
      "--from",          "--to",           "--classes",
      "--coco-json",     "--shard",        "--preview",
      "--preview-count", "--preview-width"};
  std::string* targets[] = {&jobs,          &tile_size,    &overlap,
                            &edge,          &pad_value,    &min_visibility,
                            &cut_boxes,     &keep_empty,   &seed,
                            &quality,       &r.list_file,  &r.manifest_file,
                            &from,          &to,           &r.classes_file,
                            &r.coco_json,   &shard,        &r.preview_dir,
                            &preview_count, &preview_width};
  constexpr int kValueOptions = 20;
  CLI::Option* given[kValueOptions];
  for (int k = 0; k < kValueOptions; ++k) {
    given[k] = app.add_option(value_options[k], *targets[k]);
  }
  bool ignore_orientation = false;
  app.add_flag("--ignore-orientation", ignore_orientation);
  bool skip_crowd = false;
  app.add_flag("--skip-crowd", skip_crowd);
  bool lossless = false;
  app.add_flag("--lossless", lossless);
  app.add_flag("--quiet", r.quiet);
  std::vector<std::string> pos;
  app.add_option("positional", pos);

  // A mistyped option is refused, not taken for a path. --help and
  // --version are options only alone; beside other arguments they stay
  // positional.
  std::vector<LongOption> known;
  for (const char* name : value_options) known.push_back({name, true});
  for (const char* name : {"--ignore-orientation", "--skip-crowd", "--lossless",
                           "--quiet", "--help", "--version"}) {
    known.push_back({name, false});
  }
  refuse_unknown_options(args, known);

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
      if (name == "--ignore-orientation" || name == "--skip-crowd" ||
          name == "--lossless" || name == "--quiet") {
        throw UsageError(name + " takes no value, not '" + a.substr(eq + 1) +
                         "'");
      }
      if (eq + 1 == a.size() && app.get_option_no_throw(name) != nullptr) {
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
  const auto has = [&](const char* name) {
    for (int k = 0; k < kValueOptions; ++k) {
      if (name == std::string(value_options[k])) return given[k]->count() > 0;
    }
    return false;
  };
  cl.positionals = merge_positionals(args, pos, app.remaining());

  if (has("--jobs")) cl.jobs = parse_jobs(jobs);
  if (has("--tile-size")) r.geometry = parse_tile_size(tile_size);
  Geometry& g = r.geometry;
  if (has("--overlap")) g.overlap = parse_overlap(overlap);
  if (has("--edge")) g.edge = parse_edge(edge);
  if (has("--pad-value")) {
    r.pad_value = number_in<int>("--pad-value", pad_value, 0, 255,
                                 "a whole number from 0 to 255");
  }
  if (has("--min-visibility")) {
    const std::optional<double> v = whole_number<double>(min_visibility);
    if (!v || !(*v > 0) || !(*v <= 1)) {
      bad_value("--min-visibility", "a fraction V with 0 < V <= 1",
                min_visibility);
    }
    r.keep.min_visibility = *v;
  }
  if (has("--cut-boxes")) {
    if (cut_boxes != "drop" && cut_boxes != "difficult") {
      bad_value("--cut-boxes", "drop or difficult", cut_boxes);
    }
    r.keep.mark_difficult = cut_boxes == "difficult";
  }
  if (has("--keep-empty")) {
    r.keep_empty = number_in<double>("--keep-empty", keep_empty, 0.0, 1.0,
                                     "a fraction F with 0 <= F <= 1");
  }
  if (has("--seed")) {
    const std::optional<std::uint64_t> s = whole_number<std::uint64_t>(seed);
    if (!s) bad_value("--seed", "a whole number from 0 to 2^64 - 1", seed);
    r.seed = *s;
  }
  if (has("--quality")) {
    r.quality = number_in<int>("--quality", quality, 1, 100,
                               "a whole number from 1 to 100");
  }
  r.ignore_orientation = ignore_orientation;
  for (auto [option, text, format] :
       {std::tuple{"--from", &from, &r.from}, std::tuple{"--to", &to, &r.to}}) {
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
  r.skip_crowd = skip_crowd;
  if ((has("--coco-json") || skip_crowd) && r.from != Format::kCoco) {
    throw UsageError(std::string(skip_crowd ? "--skip-crowd" : "--coco-json") +
                     " needs --from coco");
  }
  r.lossless = lossless;
  if (has("--shard")) {
    r.shard = parse_shard(
        shard, [](const char* variable) { return std::getenv(variable); });
    if (r.to == Format::kCoco) {
      throw UsageError("--shard " + shard +
                       " cannot be given with --to coco: the shards would "
                       "share one annotations.json");
    }
  }
  if (has("--preview") && r.preview_dir.empty()) {
    throw UsageError("--preview needs a directory name");
  }
  if (has("--preview-count")) {
    r.preview_count =
        number_in<std::int64_t>("--preview-count", preview_count, 1, 1000000,
                                "a whole number from 1 to 1000000");
  }
  if (has("--preview-width")) {
    r.preview_width =
        number_in<std::int64_t>("--preview-width", preview_width, 200, 16384,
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
    throw UsageError("--overlap " + overlap + " is not less than the tile, " +
                     tile_size);
  }
  if (!g.size_mode && has("--edge") && !has("--overlap")) {
    throw UsageError("--edge " + edge +
                     " needs --overlap in grid mode: without it every cell "
                     "lies inside the picture");
  }
  if (has("--pad-value") && g.edge != EdgePolicy::kPad) {
    throw UsageError("--pad-value " + pad_value + " needs --edge pad");
  }
  if (r.keep.mark_difficult && r.keep.min_visibility == 0) {
    throw UsageError("--cut-boxes difficult needs --min-visibility");
  }

  if (g.size_mode) {
    const std::size_t n = cl.positionals.size() - 1;
    if (n < 2) {
      throw UsageError("--tile-size " + tile_size +
                       " needs IN_DIR OUT_DIR [NAMES_FILE]");
    }
    if (n > 3 || (n == 3 && is_host_int(cl.positionals[3]))) {
      throw UsageError("SPLITS '" + cl.positionals[3] +
                       "' given with --tile-size " + tile_size +
                       ": size mode takes IN_DIR OUT_DIR [NAMES_FILE]");
    }
  }
  return cl;
}

}  // namespace morvell
