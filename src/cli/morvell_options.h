// The options of the morvell program, declared once: the texts they are
// read into, the table (cli/option_table.h) that parses them with CLI11
// and makes --help, in the order --help lists them. The recipe's file
// names are read straight into the Recipe; every other value is read as
// text, for the command line to check (cli/option_values.h). Internal to
// the command line.
#pragma once

#include <string>

#include "cli/option_table.h"
#include "driver/recipe.h"

namespace morvell {

// The texts of the options before they become the recipe's values.
struct OptionTexts {
  std::string jobs, tile_size, overlap, edge, pad_value, min_visibility,
      cut_boxes, keep_empty, seed, quality, tile_format, from, to, shard,
      preview_count, preview_width, scales, rescale;
  bool ignore_orientation = false;
  bool skip_crowd = false;
  bool lossless = false;
};

// Every option of the program, in the order --help lists them, reading
// into `t` and `r`, which must outlive the table.
OptionTable morvell_option_table(OptionTexts& t, Recipe& r);

}  // namespace morvell
