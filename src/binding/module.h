// The extension module morvell: its entry and its start-up.
//
// PyInit_morvell() registers the module, imports cv2, math, numpy (np), os,
// sys and xml.etree.ElementTree (ET) into its globals, binds split_img and,
// when the module is the host's main program, runs the whole driver inside
// start-up. A failure from step 5 on carries a frame "init morvell".
#pragma once

#include <optional>
#include <string>

#include "binding/pyref.h"
#include "driver/recipe.h"

extern "C" PyMODINIT_FUNC PyInit_morvell(void);

namespace morvell::binding {

// Raised by a launcher that hosts the interpreter before it imports the
// module, so that start-up runs the driver. 0 when the library is loaded.
void set_module_is_main(int flag);

// The worker threads the driver may use (1: the plain sequential pass).
void set_driver_jobs(int jobs);

// The recipe the driver runs (the default: a run without options).
void set_driver_recipe(const Recipe& recipe);

// The message of the usage error that ended the driver's set-up during
// start-up (files of the command line that clash, seen once the dataset is
// read), or nothing. Start-up then fails without the run's summary, and
// the launcher reports it as it reports its own usage errors.
std::optional<std::string> driver_usage_error();

}  // namespace morvell::binding
