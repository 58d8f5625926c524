/*
 * Checks the option table from both sides: the exact text of its help, and a real CLI11 parse that
 * writes into the rows' targets. Both tests mix value, flag and shown-only rows, since these
 * differ in what gets registered and what is merely listed.
 */
#include "cli/option_table.h"

#include <gtest/gtest.h>

namespace morvell {
namespace {

TEST(OptionTableTest, HelpListsEachRowInItsColumnWrappedAt76) {
  std::string value;
  bool flag = false;
  const OptionTable table({
      OptionRow::text("--jobs", "N",
                      "worker threads (default: every core this process may "
                      "use; 1 runs the plain sequential pass)",
                      &value),
      OptionRow::flag_of("--ignore-orientation", "as stored", &flag),
      OptionRow::text("--picture-suffix", "SUFFIX", "appended", &value),
      OptionRow::shown("--help", "this text", "-h"),
      OptionRow::shown("--", ""),
  });
  // "--ignore-orientation" ends at column 22 and just fits; "--picture-suffix SUFFIX" ends at 25,
  // so its help moves down a line.
  EXPECT_EQ(table.help_text(),
            "  --jobs N              worker threads (default: every core "
            "this process may\n"
            "                        use; 1 runs the plain sequential "
            "pass)\n"
            "  --ignore-orientation  as stored\n"
            "  --picture-suffix SUFFIX\n"
            "                        appended\n"
            "  --help, -h            this text\n"
            "  --\n");
  const std::vector<LongOption> known = table.long_options();
  // Five rows give four names: the bare "--" is left out, while the shown-only "--help" counts.
  ASSERT_EQ(known.size(), 4u);
  EXPECT_TRUE(known[0].takes_value);
  EXPECT_FALSE(known[1].takes_value);
  EXPECT_EQ(known[3].name, "--help");
}

TEST(OptionTableTest, RowsAreParsedIntoTheirTargets) {
  // The preset suffix shows that an option not given leaves its target alone.
  std::string jobs, suffix = ".jpg";
  bool flag = false;
  OptionTable table({
      OptionRow::text("--jobs", "N", "", &jobs),
      OptionRow::text("--picture-suffix", "SUFFIX", "", &suffix),
      OptionRow::flag_of("--quiet", "", &flag),
      OptionRow::shown("--help", "", "-h"),
  });
  CLI::App app;
  // Called without arguments, this removes CLI11's built-in help flag.
  app.set_help_flag();
  table.add_to(app);
  // CLI11 takes arguments from the vector's back, so this means --jobs 3 --quiet.
  app.parse(std::vector<std::string>{"--quiet", "3", "--jobs"});  // reversed
  EXPECT_EQ(jobs, "3");
  EXPECT_TRUE(flag);
  EXPECT_EQ(suffix, ".jpg");
  EXPECT_TRUE(table.given("--jobs"));
  EXPECT_FALSE(table.given("--picture-suffix"));
  EXPECT_FALSE(table.given("--help"));  // shown only
  EXPECT_EQ(table.option("--help"), nullptr);
}

}  // namespace
}  // namespace morvell
