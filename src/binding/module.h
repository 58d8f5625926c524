// The extension module morvell: its entry and its start-up.
//
// PyInit_morvell() registers the module, imports cv2, math, numpy (np), os,
// sys and xml.etree.ElementTree (ET) into its globals, binds split_img and
// the functions of api.h (tile_rects, slice, clip, merge, predict_sliced) and,
// when the module is the host's main program, runs the whole driver inside
// start-up. A failure from step 5 on carries a frame "init morvell".
//
// A program that hosts the interpreter makes the module its main program
// through a MainProgram, which hands start-up the program's launch request.
// It is made before the interpreter starts, so that an import during the
// host's own start-up is the main program's too, and lives until the
// interpreter is finalized; while it lives, every start-up of the module in
// the process runs the driver on the request.
#pragma once

#include <optional>
#include <string>

#include "binding/pyref.h"
#include "driver/driver.h"

extern "C" PyMODINIT_FUNC PyInit_morvell(void);

namespace morvell::binding {

struct MainProgram {
  // At most one lives at a time.
  explicit MainProgram(LaunchRequest launch);
  ~MainProgram();
  MainProgram(const MainProgram&) = delete;
  MainProgram& operator=(const MainProgram&) = delete;

  const LaunchRequest request;
  // The message of the usage error that ended the driver's set-up during
  // start-up (files of the command line that clash, seen once the dataset
  // is read), or nothing. Start-up then fails without the run's summary,
  // and the program reports it as it reports its own usage errors.
  std::optional<std::string> usage_error;
};

}  // namespace morvell::binding
