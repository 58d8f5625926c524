#include "driver/records.h"

#include <gtest/gtest.h>

#include "host/errors.h"
#include "host/paths.h"
#include "test_support/temp_dir.h"

namespace morvell {
namespace {

TEST(RecordsTest, CsvFieldsAreQuotedOnlyWhereTheyMustBe) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"000123-4", "000123-4"},
      {"a b", "a b"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_field(c.in), c.out) << c.in;
}

TEST(RecordsTest, WritesTheHeadThenALinePerTile) {
  testing::TempDir tmp;
  Layout layout;
  layout.splits = 3;
  layout.recipe.list_file = tmp / "list.txt";
  layout.recipe.manifest_file = tmp / "m.csv";
  {
    RunRecords records(layout);
    ASSERT_TRUE(records.active());
    records.add({"a-0", "a", {0, 0, 10, 20}, 30, 40, 2, false});
    records.add({"b,c-5", "b,c", {5, 6, 15, 26}, 30, 40, 0, true});
    // Lines are in the files as soon as they are added.
    EXPECT_EQ(read_file(tmp / "list.txt"), "a-0\nb,c-5\n");
  }
  std::string want =
      "# morvell " + std::string(kVersion) + "\n# mode grid, splits 3\n";
  for (const std::string& line : layout.recipe.describe()) {
    want += "# " + line + "\n";
  }
  want += std::string(kManifestHeader) + "\n" +
          "a-0,a,0,0,10,20,10,20,30,40,2,0\n"
          "\"b,c-5\",\"b,c\",5,6,15,26,10,20,30,40,0,1\n";
  EXPECT_EQ(read_file(tmp / "m.csv"), want);

  Layout none;
  EXPECT_FALSE(RunRecords(none).active());
}

TEST(RecordsTest, AFileThatCannotBeCreatedIsAnOSErrorNamingIt) {
  testing::TempDir tmp;
  Layout layout;
  layout.recipe.list_file = tmp / "list.txt";
  layout.recipe.manifest_file = tmp / "no/m.csv";
  try {
    RunRecords records(layout);
    FAIL() << "no error";
  } catch (const OSError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" +
                                         tmp / "no/m.csv" + "'");
  }
}

}  // namespace
}  // namespace morvell
