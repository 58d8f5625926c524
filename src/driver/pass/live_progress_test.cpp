/*
 * Checks format_live_line() against a table of exact lines: no time left at zero done, and 7200
 * samples left at 1.0/s passing the hour form as 2:00:00.
 */
#include "driver/pass/live_progress.h"

#include <gtest/gtest.h>

namespace morvell {
namespace {

TEST(LiveLine, DoneTotalRateAndTimeLeft) {
  struct Case {
    std::int64_t done, total;
    double elapsed;
    const char* line;
  } const kCases[] = {
      {0, 40, 1.2, "0/40 samples  0.0/s"},
      {10, 40, 2.0, "10/40 samples  5.0/s  0:06 left"},
      {1, 7201, 1.0, "1/7201 samples  1.0/s  2:00:00 left"},
      {40, 40, 8.0, "40/40 samples  5.0/s  0:00 left"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(format_live_line(c.done, c.total, c.elapsed), c.line);
  }
}

}  // namespace
}  // namespace morvell
