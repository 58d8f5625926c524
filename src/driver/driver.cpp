#include "driver/driver.h"

namespace morvell {

void run_driver(const std::vector<std::string>& argv, const Recipe& recipe,
                const PassOptions& options, Console& console,
                const std::function<void()>& poll, DriverResult& result) {
  result.layout = set_up(argv, recipe);
  run_tile_pass(result.layout, options, console, poll, result.pass);
}

}  // namespace morvell
