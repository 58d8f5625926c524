// The command-line driver: set-up, then the tile pass over every sample.
//
// run_driver() runs the whole job for one command line and returns the
// driver's final values; any failure leaves as the host's error kinds
// (host/errors.h) with the output written before it left in place.
#pragma once

#include <string>
#include <vector>

#include "driver/setup.h"
#include "host/console.h"

namespace morvell {

struct DriverResult {
  Layout layout;
};

DriverResult run_driver(const std::vector<std::string>& argv,
                        Console& console);

}  // namespace morvell
