// The command-line driver: set-up, then the tile pass over every sample.
//
// run_driver() runs the whole job for one command line. Between set-up and
// the pass it writes classes_notice() to standard error, unless --quiet.
// Failures leave as the host's error kinds (host/errors.h) with the output
// written before them left in place; `result` then holds the values
// reached so far.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "driver/setup.h"
#include "driver/pass/pass.h"
#include "host/console.h"

namespace morvell {

struct DriverResult {
  Layout layout;
  PassValues pass;
};

// argv holds the positional arguments (parse_command_line()).
void run_driver(const std::vector<std::string>& argv, const Recipe& recipe,
                const PassOptions& options, Console& console,
                const std::function<void()>& poll, DriverResult& result);

}  // namespace morvell
