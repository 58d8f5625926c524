#include "driver/driver.h"

namespace morvell {

DriverResult run_driver(const std::vector<std::string>& argv,
                        Console& console) {
  (void)console;
  DriverResult result{set_up(argv)};
  return result;
}

}  // namespace morvell
