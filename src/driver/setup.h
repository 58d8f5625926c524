// Set-up of the command-line driver: the command line, the dataset layout
// and the list of samples.
//
//   morvell IN_DIR OUT_DIR SPLITS [NAMES_FILE]          (grid mode)
//   morvell --tile-size W[xH] IN_DIR OUT_DIR [NAMES_FILE] (size mode)
//
// set_up() reads the arguments, reads the names file (or lists the input
// annotation directory), creates the output directories and returns the
// Layout that the tile pass walks. It fails with the host's error kinds at
// the step where the failure happens, having created only the directories
// of the steps before it; it never removes anything.
//
// The recipe's formats choose the directories (annotation/format.h's
// format_dirs()): VOC's JPEGImages and Annotations, YOLO's and YOLO-OBB's
// images and labels, DOTA's images and labelTxt (pictures .jpg, .jpeg,
// .png, .tif or .tiff in any case, DOTA's and YOLO-OBB's also .bmp, labels
// .txt, a dataset listed by its pictures, subdirectories included, each
// directory walked once), GeoJSON's images (.tif or .tiff) and labels
// (.geojson), listed as DOTA's.
// The class list (Layout::classes) is decided here, before the pass, so
// that it is the same for any number of jobs: --classes, else a YOLO
// input's data.yaml, classes.txt or the highest id in its labels (below
// 2^16), else the class names of every annotation of a VOC input (or label
// file of a DOTA input, for an output of another format), whatever the
// names file, sorted in byte order (GeoJSON's: its features' classes, as
// DOTA's). Class names that would go into new
// VOC documents are refused here when XML cannot hold them. A YOLO output
// gets its data.yaml here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/layout.h"

namespace morvell {

// argv[0] is the program name; argv holds the positional arguments of the
// recipe's mode (parse_command_line() checked their count in size mode).
// Errors: IndexError for a missing argument 1..3, ValueError for a SPLITS
// that is not a decimal integer (or a names entry that would leave the
// dataset, a listed sample name holding a line end, two YOLO pictures of
// one sample), OverflowError for one beyond 64 bits, OSError for the names
// file, an output directory or the listing, UsageError before anything is
// created for a file the run would write over one it reads
// (driver/overwrite_guard.h).
Layout set_up(const std::vector<std::string>& argv,
              const Recipe& recipe = Recipe());

// set_up() that makes and writes nothing and checks nothing against the
// output: the layout a run of these arguments would read, for a reader of
// the tiles that writes none (the module's Dataset). OUT_DIR (argv[2]) may
// be empty. Errors as set_up()'s, but for the output's.
Layout read_layout(const std::vector<std::string>& argv,
                   const Recipe& recipe = Recipe());

// The line that shows a run the class list it read off a VOC input's
// annotations (YOLO or COCO output, no --classes), so that users can pin
// it: "morvell: classes: cat, dog (pin them with --classes FILE)", its own
// line end included; "" where the list was given or is not needed. A name
// that a comma, a quote or a control character would make ambiguous is
// written as the host's repr.
std::string classes_notice(const Layout& layout);

// The tile name "{name}-{idx}".
std::string tile_name(const std::string& name, std::int64_t idx);

}  // namespace morvell
