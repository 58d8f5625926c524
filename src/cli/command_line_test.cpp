/*
 * Runs parse_command_line() on literal argument lists and pins what comes back: the positional
 * arguments, the action, the fields of the Recipe, and the text of a refusal. Accepted command
 * lines are checked field by field and through Recipe::describe(), which gives the recipe as one
 * line per option. Refused ones stand in tables of arguments and message, which
 * expect_usage_errors() walks. The cases share no state, because parse() builds a fresh argument
 * list for each call.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "host/errors.h"

namespace morvell {
namespace {

// Takes the list by value, so the program name can be put in front without touching the caller's
// table. Without that name the first real argument would be taken for args[0].
CommandLine parse(std::vector<std::string> args) {
  args.insert(args.begin(), "morvell");
  return parse_command_line(args);
}

// Command lines that parse_command_line() refuses, and the whole message.
struct UsageCase {
  // Written without the program name, which parse() adds.
  std::vector<std::string> args;
  // Compared in full, so rewording a message in the parser means changing it here too.
  const char* message;
};

// Taking the array by reference lets N be deduced and keeps the range-for working; a case added to
// a table needs no count changed.
template <std::size_t N>
void expect_usage_errors(const UsageCase (&cases)[N]) {
  // A case that fails is recorded and the loop goes on, so one run shows every wrong message. Only
  // an exception of another type than UsageError leaves the loop early and fails the test.
  for (const UsageCase& c : cases) {
    try {
      parse(c.args);
      // Reached only when parse() returned; the expected message serves to identify the case,
      // since the arguments are not printed.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const UsageError& e) {
      // The std::string makes this a comparison of text, where two char pointers would be compared
      // by address.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Only the first "--" is a separator and is dropped: "-- --foo --" leaves "--foo" and the second
// "--". Words with a single dash, such as "-3", "-x5" and "-jobs", stay positional even before it,
// and so do the empty string and " 2 " with its spaces. "--help x" stays positional as well,
// because --help counts only when it is alone.
TEST(CommandLineTest, WithoutOptionsEveryArgumentStaysPositionalInOrder) {
  const struct {
    std::vector<std::string> args, want;
  } cases[] = {
      {{"in", "out", "2"}, {"morvell", "in", "out", "2"}},
      {{"in", "out", "-3"}, {"morvell", "in", "out", "-3"}},
      {{"in", "-x5", "out", " 2 "}, {"morvell", "in", "-x5", "out", " 2 "}},
      {{"--", "in", "--jobs", "2"}, {"morvell", "in", "--jobs", "2"}},
      {{"--", "--foo", "--"}, {"morvell", "--foo", "--"}},
      {{"in", "out", "--", "--foo"}, {"morvell", "in", "out", "--foo"}},
      {{"in", "out", "2", "--jobs", "3", "names"},
       {"morvell", "in", "out", "2", "names"}},
      {{"--help", "x"}, {"morvell", "--help", "x"}},
      {{"-", "-=", "-jobs", "", "'--jobs'", "-1e3", "+", "--"},
       {"morvell", "-", "-=", "-jobs", "", "'--jobs'", "-1e3", "+"}},
      {{}, {"morvell"}},
  };
  // Some of these lines carry --jobs 3, yet each must describe itself as a default Recipe does:
  // the number of workers is kept in CommandLine and is no part of the recipe.
  for (const auto& c : cases) {
    const CommandLine cl = parse(c.args);
    EXPECT_EQ(cl.positionals, c.want);
    EXPECT_EQ(cl.recipe.describe(), Recipe().describe());
  }
  // An option's value is taken however it is spelt.
  EXPECT_EQ(parse({"--list", "--foo", "in"}).recipe.list_file, "--foo");
  // Options are found after the positional arguments too, not just in front of them.
  EXPECT_EQ(parse({"in", "out", "2", "--jobs", "3"}).jobs, 3);
  // Covers the "=" spelling and a leading plus sign, both of which give the plain number.
  EXPECT_EQ(parse({"--jobs=+4", "in"}).jobs, 4);
  // Zero can stand for "not given" because --jobs 0 is refused, so no command line can ask for it.
  EXPECT_EQ(parse({"in"}).jobs, 0);
  // Help and version are reported as an action and raise no error, although IN_DIR and OUT_DIR are
  // missing.
  EXPECT_EQ(parse({"--help"}).action, CommandLine::Action::kHelp);
  EXPECT_EQ(parse({"-h"}).action, CommandLine::Action::kHelp);
  EXPECT_EQ(parse({"--version"}).action, CommandLine::Action::kVersion);
}

// Mixes "--name value" with "--name=value" and scatters the positional arguments among the
// options, so that a value taken for a positional, or the reverse, shows up at once.
TEST(CommandLineTest, OptionsMakeTheRecipe) {
  const CommandLine cl = parse(
      {"--tile-size", "640x480",          "--overlap", "0.25",
       "--edge=pad",  "--pad-value",      "114",       "in",
       "out",         "--min-visibility", "0.7",       "--cut-boxes",
       "difficult",   "--keep-empty",     "0.3",       "--seed",
       "9",           "--quality",        "80",        "--ignore-orientation",
       "--lossless",  "--list",           "l.txt",     "--manifest",
       "m.csv",       "names.txt"});
  // "in" follows the value of --pad-value, "out" comes next, and "names.txt" follows the value of
  // --manifest; these three must be left over, in that order.
  EXPECT_EQ(cl.positionals,
            (std::vector<std::string>{"morvell", "in", "out", "names.txt"}));
  const Recipe& r = cl.recipe;
  // Giving --tile-size is what selects size mode; there is no option for the mode itself.
  EXPECT_TRUE(r.geometry.size_mode);
  EXPECT_EQ(r.geometry.tile_w, 640);
  EXPECT_EQ(r.geometry.tile_h, 480);
  // A fraction is resolved against the length it is asked about: 0.25 of 640 is 160.
  EXPECT_EQ(r.geometry.overlap.on(640), 160);
  EXPECT_EQ(r.geometry.edge, EdgePolicy::kPad);
  EXPECT_EQ(r.pad_value, 114);
  // Exact equality is meant here: the text "0.7" has to give the same double as the literal.
  EXPECT_EQ(r.keep.min_visibility, 0.7);
  EXPECT_TRUE(r.keep.mark_difficult);
  EXPECT_EQ(r.keep_empty, 0.3);
  EXPECT_EQ(r.seed, 9u);
  EXPECT_EQ(r.quality, 80);
  EXPECT_TRUE(r.ignore_orientation);
  EXPECT_TRUE(r.lossless);
  // The description uses one spelling whatever was typed: "--edge=pad" comes back as "--edge pad",
  // and a flag gets the value yes.
  EXPECT_EQ(r.describe(),
            (std::vector<std::string>{
                "--tile-size 640x480", "--overlap 0.25", "--edge pad",
                "--pad-value 114", "--min-visibility 0.7",
                "--cut-boxes difficult", "--keep-empty 0.3", "--seed 9",
                "--quality 80", "--ignore-orientation yes", "--lossless yes",
                "--list l.txt", "--manifest m.csv"}));

  // The name holds a real newline, and --manifest is given ahead of --list.
  const Recipe odd =
      parse({"--manifest", "a\nb.csv", "--list", "l", "i", "o", "2"}).recipe;
  // The newline comes back as a backslash and an n inside quotes, so the option still fills a
  // single line. Being last although typed first, it also shows that the order of the lines is
  // fixed.
  EXPECT_EQ(odd.describe().back(), "--manifest 'a\\nb.csv'");
  // Options that were not given have lines too: the eleven from --tile-size to --lossless fill
  // indexes 0 to 10, which puts --list at 11. A new line before it would shift this index.
  EXPECT_EQ(odd.describe()[11], "--list l");

  // A single number sets both sides of the tile.
  const Recipe sized = parse({"--tile-size", "512", "in", "out"}).recipe;
  EXPECT_EQ(sized.geometry.tile_h, 512);
  EXPECT_EQ(sized.geometry.edge, EdgePolicy::kShift);  // size mode's default
  const Recipe grid = parse({"--overlap", "16px", "in", "out", "2"}).recipe;
  EXPECT_FALSE(grid.geometry.size_mode);
  // Pixels are taken as they are: 16px on a length of 100 is 16, where a fraction would grow with
  // the length.
  EXPECT_EQ(grid.geometry.overlap.on(100), 16);
  EXPECT_EQ(grid.geometry.edge, EdgePolicy::kPartial);  // grid's default
}

// The format options differ from the earlier ones in that their lines appear in the description
// only when the run departs from the defaults.
TEST(CommandLineTest, FormatOptionsMakeTheRecipeAndTheManifestLines) {
  const CommandLine cl =
      parse({"--from", "coco", "--to=yolo", "--classes", "c.txt", "--coco-json",
             "d.json", "--skip-crowd", "i", "o", "2"});
  EXPECT_EQ(cl.recipe.from, Format::kCoco);
  EXPECT_EQ(cl.recipe.to, Format::kYolo);
  EXPECT_EQ(cl.recipe.classes_file, "c.txt");
  EXPECT_EQ(cl.recipe.coco_json, "d.json");
  EXPECT_TRUE(cl.recipe.skip_crowd);
  EXPECT_EQ(cl.positionals,
            (std::vector<std::string>{"morvell", "i", "o", "2"}));
  const std::vector<std::string> lines = cl.recipe.describe();
  // Only the last five lines are compared, since the ones before them belong to options this test
  // does not set. The subtraction needs a description of at least five lines.
  const std::vector<std::string> tail(lines.end() - 5, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "--from coco", "--to yolo", "--classes c.txt",
                      "--coco-json d.json", "--skip-crowd yes"}));
  // VOC to VOC, the default spelt out, describes itself as a run without
  // options does, so its manifest keeps its lines.
  EXPECT_EQ(
      parse({"--from", "voc", "--to", "voc", "i", "o", "2"}).recipe.describe(),
      Recipe().describe());
  // One format other than VOC is enough to bring in the line for the classes, even with no file
  // given; --coco-json has no line here, as the input is still VOC.
  EXPECT_EQ(parse({"--to", "coco", "i", "o", "2"}).recipe.describe().back(),
            "--classes none");
  // The oriented formats by their names; PNG tiles described where chosen,
  // JPEG, the default spelt out, as a run without options.
  const CommandLine oriented = parse({"--from", "dota", "--to", "yolo-obb",
                                      "--tile-format", "png", "i", "o", "2"});
  EXPECT_EQ(oriented.recipe.from, Format::kDota);
  EXPECT_EQ(oriented.recipe.to, Format::kYoloObb);
  EXPECT_EQ(oriented.recipe.tile_format, TileFormat::kPng);
  const std::vector<std::string> described = oriented.recipe.describe();
  // Counting finds the line wherever it stands and also catches it being written twice, without
  // tying the test to its position.
  EXPECT_EQ(std::count(described.begin(), described.end(),
                       std::string("--tile-format png")),
            1);
  EXPECT_EQ(std::count(described.begin(), described.end(),
                       std::string("--from dota")),
            1);
  EXPECT_EQ(parse({"--tile-format", "jpg", "i", "o", "2"}).recipe.describe(),
            Recipe().describe());
  const std::vector<std::string> tif =
      parse({"--tile-format", "tif", "i", "o", "2"}).recipe.describe();
  EXPECT_EQ(
      std::count(tif.begin(), tif.end(), std::string("--tile-format tif")), 1);
}

// Covers values out of range, values that are missing or empty, flags given a value, and options
// that clash with or depend on another one.
TEST(CommandLineTest, BadOptionsAreUsageErrorsNamingOptionAndValue) {
  // Some rows are less obvious. "64x" is reported as '' because the empty height is the part at
  // fault. "--keep-empty i" takes the input directory as its value. An overlap of 1 is a fraction
  // unless px follows, so it is too large. 32px on a 64x32 tile equals the height, and an overlap
  // must be smaller than both sides. With --tile-size, a third positional followed by a fourth, or
  // one that reads as a number, is reported as SPLITS.
  const UsageCase cases[] = {
      {{"--jobs", "0", "i", "o", "2"},
       "--jobs takes a whole number from 1 to 1024, not '0'"},
      {{"i", "o", "2", "--jobs"},
       "--jobs takes a whole number from 1 to 1024, not ''"},
      {{"--tile-size", "0", "i", "o"},
       "--tile-size takes W or WxH, whole pixels from 1 to 65500, not '0'"},
      {{"--tile-size", "64x", "i", "o"},
       "--tile-size takes W or WxH, whole pixels from 1 to 65500, not ''"},
      {{"--tile-size", "70000", "i", "o"},
       "--tile-size takes W or WxH, whole pixels from 1 to 65500, not "
       "'70000'"},
      {{"--tile-size", "64", "i", "o", "2"},
       "SPLITS '2' given with --tile-size 64: size mode takes IN_DIR OUT_DIR "
       "[NAMES_FILE]"},
      {{"--tile-size", "64", "i", "o", "n", "x"},
       "SPLITS 'n' given with --tile-size 64: size mode takes IN_DIR OUT_DIR "
       "[NAMES_FILE]"},
      {{"--tile-size", "64", "i"},
       "--tile-size 64 needs IN_DIR OUT_DIR [NAMES_FILE]"},
      {{"--tile-size"}, "--tile-size needs a value"},
      {{"--overlap", "1", "i", "o", "2"},
       "--overlap takes a fraction R with 0 <= R < 1 or whole pixels as Npx, "
       "not '1'"},
      {{"--overlap", "-0.1", "i", "o", "2"},
       "--overlap takes a fraction R with 0 <= R < 1 or whole pixels as Npx, "
       "not '-0.1'"},
      {{"--overlap", "nan", "i", "o", "2"},
       "--overlap takes a fraction R with 0 <= R < 1 or whole pixels as Npx, "
       "not 'nan'"},
      {{"--overlap", "3.5px", "i", "o", "2"},
       "--overlap takes a fraction R with 0 <= R < 1 or whole pixels as Npx, "
       "not '3.5px'"},
      {{"--tile-size", "64x32", "--overlap", "32px", "i", "o"},
       "--overlap 32px is not less than the tile, 64x32"},
      {{"--tile-size", "64", "--edge", "wrap", "i", "o"},
       "--edge takes shift, pad, partial or drop, not 'wrap'"},
      {{"--edge", "pad", "i", "o", "2"},
       "--edge pad needs --overlap in grid mode: without it every cell lies "
       "inside the picture"},
      {{"--tile-size", "64", "--pad-value", "256", "--edge", "pad", "i", "o"},
       "--pad-value takes a whole number from 0 to 255, not '256'"},
      {{"--tile-size", "64", "--pad-value", "3", "i", "o"},
       "--pad-value 3 needs --edge pad"},
      {{"--min-visibility", "0", "i", "o", "2"},
       "--min-visibility takes a fraction V with 0 < V <= 1, not '0'"},
      {{"--min-visibility", "1.5", "i", "o", "2"},
       "--min-visibility takes a fraction V with 0 < V <= 1, not '1.5'"},
      {{"--cut-boxes", "keep", "i", "o", "2"},
       "--cut-boxes takes drop or difficult, not 'keep'"},
      {{"--cut-boxes", "difficult", "i", "o", "2"},
       "--cut-boxes difficult needs --min-visibility"},
      {{"--keep-empty", "1.01", "i", "o", "2"},
       "--keep-empty takes a fraction F with 0 <= F <= 1, not '1.01'"},
      {{"--keep-empty", "i", "o", "2"},
       "--keep-empty takes a fraction F with 0 <= F <= 1, not 'i'"},
      {{"--seed", "-1", "i", "o", "2"},
       "--seed takes a whole number from 0 to 2^64 - 1, not '-1'"},
      {{"--quality", "0", "i", "o", "2"},
       "--quality takes a whole number from 1 to 100, not '0'"},
      {{"--quality", "101", "i", "o", "2"},
       "--quality takes a whole number from 1 to 100, not '101'"},
      {{"--list", "", "i", "o", "2"}, "--list needs a file name"},
      {{"--manifest"}, "--manifest needs a value"},
      {{"--list=", "i", "o", "2"}, "--list needs a file name"},
      {{"--edge=", "i", "o", "2"},
       "--edge takes shift, pad, partial or drop, not ''"},
      {{"--ignore-orientation=yes", "i", "o", "2"},
       "--ignore-orientation takes no value, not 'yes'"},
      {{"--lossless=no", "i", "o", "2"}, "--lossless takes no value, not 'no'"},
      {{"--list", "a", "--manifest", "a", "i", "o", "2"},
       "--list and --manifest name the same file, 'a'"},
      {{"--list", "n.txt", "i", "o", "2", "n.txt"},
       "--list would overwrite the names file 'n.txt'"},
      {{"--from", "pascal", "i", "o", "2"},
       "--from takes voc, yolo, coco, dota, yolo-obb or geojson, not "
       "'pascal'"},
      {{"--to", "geojson", "i", "o", "2"},
       "--to takes voc, yolo, coco, dota or yolo-obb, not 'geojson'"},
      {{"--class-property", "kind", "--from", "yolo", "i", "o", "2"},
       "--class-property needs --from geojson"},
      {{"--class-property=", "--from", "geojson", "i", "o", "2"},
       "--class-property needs a property name"},
      {{"--to=YOLO", "i", "o", "2"},
       "--to takes voc, yolo, coco, dota or yolo-obb, not 'YOLO'"},
      {{"--classes=", "i", "o", "2"}, "--classes needs a file name"},
      {{"--tile-format", "jpeg", "i", "o", "2"},
       "--tile-format takes jpg, png or tif, not 'jpeg'"},
      {{"--tile-format", "tif", "--quality", "80", "i", "o", "2"},
       "--quality is for JPEG tiles: it cannot be given with --tile-format "
       "tif"},
      {{"--tile-format", "png", "--lossless", "i", "o", "2"},
       "--lossless is for JPEG tiles: it cannot be given with --tile-format "
       "png"},
      {{"--quality", "90", "--tile-format=png", "i", "o", "2"},
       "--quality is for JPEG tiles: it cannot be given with --tile-format "
       "png"},
      {{"--coco-json", "a.json", "i", "o", "2"},
       "--coco-json needs --from coco"},
      {{"--skip-crowd", "i", "o", "2"}, "--skip-crowd needs --from coco"},
      {{"--from", "coco", "--skip-crowd=1", "i", "o", "2"},
       "--skip-crowd takes no value, not '1'"},
  };
  expect_usage_errors(cases);
}

// An argument spelt as a long option before "--" must be one; the message
// names it and the option it was likely meant for.
TEST(CommandLineTest, UnknownOptionsAreUsageErrorsWithTheNearestOption) {
  // "--tile-szie" is one swap away from its option, while "--min-vis" is far off in letters and
  // found as a beginning. "--JOBS" differs in four letters where one is allowed, so nothing is
  // suggested. "--=x" has no name before the "=" and is shown whole. In the last row --overlap 9
  // is a bad value as well, yet the unknown name is what gets reported: names are checked before
  // values.
  const UsageCase cases[] = {
      {{"--tile-szie", "512", "in", "out"},
       "unknown option '--tile-szie'; did you mean --tile-size?"},
      {{"--tile-fromat", "png", "--tile-size", "512", "in", "out"},
       "unknown option '--tile-fromat'; did you mean --tile-format?"},
      {{"--lossles", "in", "out", "2"},
       "unknown option '--lossles'; did you mean --lossless?"},
      {{"in", "out", "2", "--quiett"},
       "unknown option '--quiett'; did you mean --quiet?"},
      {{"--overlap=0.2", "--ovrlap=0.2", "in", "out", "2"},
       "unknown option '--ovrlap'; did you mean --overlap?"},
      {{"--min-vis", "0.5", "in", "out", "2"},
       "unknown option '--min-vis'; did you mean --min-visibility?"},
      {{"--preview-c", "3", "in", "out", "2"},
       "unknown option '--preview-c'; did you mean --preview-count?"},
      {{"--JOBS", "2", "in", "out", "2"}, "unknown option '--JOBS'"},
      {{"--jobs3", "in", "out", "2"},
       "unknown option '--jobs3'; did you mean --jobs?"},
      {{"--bogus-opt", "--", "in", "out"}, "unknown option '--bogus-opt'"},
      {{"in", "out", "--foo"}, "unknown option '--foo'"},
      {{"--jobs", "2", "in", "--x=y", "out"}, "unknown option '--x'"},
      {{"--=x", "in", "out", "2"}, "unknown option '--=x'"},
      {{"---", "in", "out", "2"}, "unknown option '---'"},
      // The start of two options, --tile-size and --tile-format.
      {{"--tile-size", "64", "--overlap", "9", "--tile", "i", "o"},
       "unknown option '--tile'"},
  };
  expect_usage_errors(cases);
}

// A shard's number goes into the names of its record files, so clashes must be looked for among
// the names actually written.
TEST(CommandLineTest, ShardMakesTheRecipeAndItsRecordFiles) {
  // On the command line: the recipe, its description, the names file.
  const Recipe r = parse({"--shard", "1/4", "i", "o", "2"}).recipe;
  // K counts from 0, so 1/4 is the second of four blocks.
  EXPECT_EQ(r.shard.index, 1);
  EXPECT_EQ(r.shard.count, 4);
  EXPECT_EQ(r.describe().back(), "--shard 1/4");
  // Compared with the default description's size, so the check holds when other lines are added:
  // --shard brings exactly one line of its own.
  EXPECT_EQ(r.describe().size(), Recipe().describe().size() + 1);
  try {
    // Shard 1 writes its manifest to n.1.csv, which is the names file given here, although the
    // name typed for --manifest is n.csv.
    parse({"--shard", "1/4", "--manifest", "n.csv", "i", "o", "2", "n.1.csv"});
    ADD_FAILURE() << "no error";
  } catch (const UsageError& e) {
    EXPECT_EQ(std::string(e.what()),
              "--manifest would overwrite the names file 'n.1.csv'");
  }
  // The reverse case: n.csv is the names file, and the shard writes n.1.csv beside it, so nothing
  // is overwritten.
  EXPECT_NO_THROW(
      parse({"--shard", "1/4", "--manifest", "n.csv", "i", "o", "2", "n.csv"}));
}

}  // namespace
}  // namespace morvell
