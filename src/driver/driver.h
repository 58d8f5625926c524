// The command-line driver: set-up, then the tile pass over every sample.
//
// A LaunchRequest is one run of the morvell program as its command line
// asks for it. run_driver() runs the whole job for one request. Between
// set-up and the pass it writes classes_notice() to standard error, unless
// --quiet; the pass draws its live progress line on standard error when
// that is a terminal, unless --quiet. Failures leave as the host's error
// kinds (host/errors.h) with the output written before them left in place;
// `result` then holds the values reached so far.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "driver/recipe.h"
#include "driver/setup.h"
#include "driver/pass/pass.h"
#include "host/console.h"

namespace morvell {

struct LaunchRequest {
  Recipe recipe;
  int jobs = 1;  // worker threads; 1 is the plain sequential pass
  // The positional arguments, program name first, as set-up reads them
  // (parse_command_line()).
  std::vector<std::string> positionals;
};

struct DriverResult {
  Layout layout;
  PassValues pass;
};

// `poll` is called between tiles and samples and may throw to stop the run
// (run_tile_pass()).
void run_driver(const LaunchRequest& request, Console& console,
                const std::function<void()>& poll, DriverResult& result);

}  // namespace morvell
