#include "driver/driver.h"

#include <cstdio>

namespace morvell {

void run_driver(const std::vector<std::string>& argv, const Recipe& recipe,
                const PassOptions& options, Console& console,
                const std::function<void()>& poll, DriverResult& result) {
  result.layout = set_up(argv, recipe);
  run_tile_pass(result.layout, options, console, poll, result.pass);
  if (recipe.lossless) {
    std::fprintf(stderr,
                 "morvell: --lossless: %lld tiles cut from the JPEG "
                 "coefficients, %lld re-encoded\n",
                 static_cast<long long>(result.pass.lossless_tiles),
                 static_cast<long long>(result.pass.reencoded_tiles));
  }
}

}  // namespace morvell
