/*
 * Turns a launch request into pass options, then runs set-up and the tile pass in that order,
 * storing the layout in `result` before the pass starts so that a throw from the pass leaves it
 * there.
 */
#include "driver/driver.h"

#include <unistd.h>

#include <cstdio>

namespace morvell {

void run_driver(const LaunchRequest& request, Console& console,
                const std::function<void()>& poll, DriverResult& result) {
  const Recipe& recipe = request.recipe;
  PassOptions options;
  options.jobs = request.jobs;
  if (!recipe.quiet && ::isatty(STDERR_FILENO) == 1) {
    options.live_fd = STDERR_FILENO;
    options.live_shares_stdout = ::isatty(STDOUT_FILENO) == 1;
  }
  result.layout = set_up(request.positionals, recipe);
  if (!recipe.quiet) {
    const std::string notice = classes_notice(result.layout);
    if (!notice.empty()) {
      std::fputs(notice.c_str(), stderr);
      std::fflush(stderr);
    }
  }
  run_tile_pass(result.layout, options, console, poll, result.pass);
}

}  // namespace morvell
