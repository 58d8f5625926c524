// The morvell program's command line read into a Recipe: the table's parse
// (cli/morvell_options.h), each value checked (cli/option_values.h,
// cli/shard_option.h), then the values that only make sense together; and
// the --help text, the synopsis above the table's.
#include "cli/command_line.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <optional>
#include <tuple>

#include "cli/long_options.h"
#include "cli/morvell_options.h"
#include "cli/option_table.h"
#include "cli/option_values.h"
#include "host/errors.h"
#include "host/numbers.h"

namespace morvell {
namespace {

// The option named at the start of a CLI11 message ("--edge: ...").
std::string option_of(const std::string& message) {
  const auto colon = message.find(':');
  return colon == std::string::npos ? message : message.substr(0, colon);
}

// The argument after the last `option` in args, or "" (what --jobs
// reports for a missing value).
std::string after(const std::vector<std::string>& args,
                  const std::string& option) {
  // A later value replaces an earlier one, as TakeLast does in the parse; an option in last place
  // has no successor and changes nothing.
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
  // Entry 0 is the program name, or an empty string for empty args, so the result is never empty.
  // For "morvell -- a b", extras holds "--", pos holds a and b, and the result is morvell, a, b.
  // Arguments that match the next entry of neither list, such as options and their values, are
  // skipped.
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

// Only whether parse_int fails matters here; the number is dropped. The size-mode check uses this
// to tell a SPLITS count from a names file.
bool is_host_int(const std::string& text) {
  try {
    parse_int(text);
    return true;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace

// The table needs texts and a recipe to bind its options to; nothing is parsed here, so both are
// scratch. parse_command_line builds the same table, so the help lists the options it accepts.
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
         morvell_option_table(texts, recipe).help_text();
}

// Normalises the arguments, lets CLI11 sort them, then checks the values one by one; the first
// check to fail throws, so their order decides which fault is reported. Later checks read recipe
// fields set by earlier ones, so moving a block can make a check judge a default. The number of
// positionals is checked here in size mode only.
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
  // Unknown arguments come back through app.remaining() instead of raising an error;
  // merge_positionals needs them.
  app.allow_extras();
  // Called without a name, this removes CLI11's built-in help flag, so the library does not act on
  // --help beside other arguments.
  app.set_help_flag();
  // Options copy these defaults when they are added, so this has to precede add_to. With --jobs 2
  // --jobs 4 the value is 4.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Values still to be checked arrive as text in t; names such as r.classes_file are not assigned
  // below, as the table stores them straight in r.
  OptionTexts t;
  Recipe& r = cl.recipe;
  OptionTable table = morvell_option_table(t, r);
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
    // Set before the test below, so nothing from "--" on is rewritten: after it, "--jobs=" stays
    // as it is.
    ended |= a == "--";
    const auto eq = a.find('=');
    if (!ended && a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      const std::string name = a.substr(0, eq);
      const CLI::Option* o = table.option(name);
      // An expected minimum of 0 marks a flag. This test comes first, so "--lossless=" is refused
      // as well as "--lossless=1".
      if (o != nullptr && o->get_expected_min() == 0) {
        throw UsageError(name + " takes no value, not '" + a.substr(eq + 1) +
                         "'");
      }
      // "--jobs=" becomes two arguments, "--jobs" and an empty string; "--jobs=4" is passed on
      // unchanged.
      if (eq + 1 == a.size() && o != nullptr) {
        given_args.push_back(name);
        given_args.push_back("");
        continue;
      }
    }
    given_args.push_back(a);
  }
  // CLI11 takes a vector's arguments from its back, so they go in reversed; the program name was
  // left out above.
  std::vector<std::string> reversed(given_args.rbegin(), given_args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ArgumentMismatch& e) {
    const std::string option = option_of(e.what());
    // parse_jobs gets the first chance to complain about the text. If it accepts it, as with the 2
    // in "--jobs 2 --jobs", the general message follows.
    if (option == "--jobs") parse_jobs(after(args, "--jobs"));
    throw UsageError(option + " needs a value");
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what());
  }
  const auto has = [&](const char* name) { return table.given(name); };
  cl.positionals = merge_positionals(args, pos, app.remaining());

  if (has("--jobs")) cl.jobs = parse_jobs(t.jobs);
  // This replaces the whole geometry, so it has to run before --overlap and --edge write their
  // fields into it.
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
    // Written as negations so that NaN, for which both comparisons are false, is refused too. Zero
    // is refused as well, and the --cut-boxes check further down relies on that: it reads 0 as no
    // threshold given.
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
  if (has("--tile-format")) {
    const std::optional<TileFormat> f = tile_format_from_name(t.tile_format);
    if (!f) bad_value("--tile-format", "jpg, png or tif", t.tile_format);
    r.tile_format = *f;
  }
  r.ignore_orientation = t.ignore_orientation;
  // The same steps serve both directions; the address of the target field tells which one is at
  // hand. "--from geojson" passes, "--to geojson" is refused.
  for (auto [option, text, format] : {std::tuple{"--from", &t.from, &r.from},
                                      std::tuple{"--to", &t.to, &r.to}}) {
    if (!has(option)) continue;
    const bool from = format == &r.from;
    const std::optional<Format> f = format_from_name(*text);
    // GeoJSON labels are read, never written.
    if (!f || (!from && *f == Format::kGeojson)) {
      bad_value(option,
                from ? "voc, yolo, coco, dota, yolo-obb or geojson"
                     : "voc, yolo, coco, dota or yolo-obb",
                *text);
    }
    *format = *f;
  }
  // "--classes=" gets here as an empty name. has() is asked first, so a command line without the
  // option is not refused.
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
  if (has("--class-property")) {
    if (r.class_property.empty()) {
      throw UsageError("--class-property needs a property name");
    }
    if (r.from != Format::kGeojson) {
      throw UsageError("--class-property needs --from geojson");
    }
  }
  r.lossless = t.lossless;
  // Has to precede the two multi_scale() checks, which would otherwise judge the default scales.
  if (has("--scales")) r.scales = parse_scales(t.scales);
  if (r.lossless && r.multi_scale()) {
    throw UsageError(
        "--lossless cuts tiles from the source's coefficients: "
        "it cannot be given with --scales " +
        t.scales);
  }
  if (has("--preview") && r.multi_scale()) {
    throw UsageError(
        "--preview draws each picture as it is: it cannot be "
        "given with --scales " +
        t.scales);
  }
  if (has("--rescale")) r.rescale = parse_rescale(t.rescale);
  if (r.tile_format != TileFormat::kJpeg) {
    for (const char* option : {"--lossless", "--quality"}) {
      if (has(option)) {
        throw UsageError(std::string(option) +
                         " is for JPEG tiles: it cannot be given with "
                         "--tile-format " +
                         tile_format_name(r.tile_format));
      }
    }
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
  // Comes after the range checks, so a width of 100 without --preview is reported for its range
  // first.
  for (const char* option : {"--preview-count", "--preview-width"}) {
    if (has(option) && !has("--preview")) {
      throw UsageError(std::string(option) + " needs --preview");
    }
  }
  for (const char* option : {"--list", "--manifest"}) {
    // Two const char* would be compared by address, so one side is made a std::string.
    if (has(option) &&
        (option == std::string("--list") ? r.list_file : r.manifest_file)
            .empty()) {
      throw UsageError(std::string(option) + " needs a file name");
    }
  }
  // The names file is read before the records are created, which would
  // empty it.
  const std::size_t names_at = r.geometry.size_mode ? 3 : 4;
  // Index 0 is the program name: IN_DIR OUT_DIR NAMES_FILE puts the names at 3, and SPLITS in grid
  // mode moves them to 4.
  if (cl.positionals.size() > names_at) {
    const std::string& names = cl.positionals[names_at];
    for (const char* option : {"--list", "--manifest"}) {
      // The comparison uses the name shard_file gives for this shard, so --shard has to be read by
      // now.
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
    // One side is enough: 640x480 tiles with an overlap of 500 pixels fail by the height, though
    // 500 is less than 640. An overlap not given in pixels is not compared here.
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
    // merge_positionals put the program name in front, so the size is at least 1 and the
    // subtraction cannot wrap.
    const std::size_t n = cl.positionals.size() - 1;
    if (n < 2) {
      throw UsageError("--tile-size " + t.tile_size +
                       " needs IN_DIR OUT_DIR [NAMES_FILE]");
    }
    // "in out 4" is refused as a SPLITS count, while "in out names.txt" passes; a names file whose
    // name is a whole number is refused too. Either condition means that entry 3 exists for the
    // message.
    if (n > 3 || (n == 3 && is_host_int(cl.positionals[3]))) {
      throw UsageError("SPLITS '" + cl.positionals[3] +
                       "' given with --tile-size " + t.tile_size +
                       ": size mode takes IN_DIR OUT_DIR [NAMES_FILE]");
    }
  }
  return cl;
}

}  // namespace morvell
