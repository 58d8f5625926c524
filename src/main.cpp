// The morvell program: runs the driver on its command line and reports a
// failure as "Kind: message" on stderr with exit status 1.
#include <cstdio>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "host/console.h"
#include "host/errors.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  try {
    morvell::StdoutConsole console;
    morvell::DriverResult result;
    morvell::run_driver(args, console, [] {}, result);
  } catch (const morvell::Error& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", e.kind_name().c_str(), e.what());
    return 1;
  }
  return 0;
}
