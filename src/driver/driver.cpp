#include "driver/driver.h"

#include <cstdio>

namespace morvell {

void run_driver(const std::vector<std::string>& argv, const Recipe& recipe,
                const PassOptions& options, Console& console,
                const std::function<void()>& poll, DriverResult& result) {
  result.layout = set_up(argv, recipe);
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
