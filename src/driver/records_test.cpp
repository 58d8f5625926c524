#include "driver/records.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <vector>

#include "host/errors.h"
#include "host/paths.h"
#include "test_support/temp_dir.h"

namespace morvell {
namespace {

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

// The folders that lead to a file are made where they are missing; a file
// that still cannot be created is an OSError naming what stood in the way.
TEST(RecordsTest, AFileThatCannotBeCreatedIsAnOSErrorNamingIt) {
  const struct {
    const char* manifest;
    const char* error;  // none: the manifest is made
  } cases[] = {
      {"no/m.csv", nullptr},
      {"no/more/m.csv", nullptr},
      {"afile/m.csv", "[Errno 20] Not a directory: '{tmp}/afile/m.csv'"},
      {"afile/no/m.csv", "[Errno 20] Not a directory: '{tmp}/afile/no'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    testing::TempDir tmp;
    tmp.write("afile", "a file\n");
    Layout layout;
    layout.recipe.list_file = tmp / "list.txt";
    layout.recipe.manifest_file = tmp / c.manifest;
    try {
      RunRecords records(layout);
      EXPECT_EQ(c.error, nullptr);
      EXPECT_EQ(read_file(tmp / c.manifest).substr(0, 10), "# morvell ");
    } catch (const OSError& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      std::string want = c.error;
      want.replace(want.find("{tmp}"), 5, tmp.path());
      EXPECT_EQ(std::string(e.what()), want);
    }
    EXPECT_EQ(read_file(tmp / "afile"), "a file\n");
  }
}

// A disk that fills, as RLIMIT_FSIZE makes one while this lives: a write
// that crosses the limit is cut there, and the next fails with EFBIG (the
// host ignores SIGXFSZ).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = before_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    ::signal(SIGXFSZ, handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit before_;
  sighandler_t handler_;
};

// A tile's lines that do not fit are cut from both files, so that neither
// names a tile the pass takes away nor ends in a torn line; the next lines
// follow the complete ones.
TEST(RecordsTest, LinesThatDoNotFitAreCutFromBothFiles) {
  const struct {
    bool list, manifest;
  } cases[] = {{true, false}, {false, true}, {true, true}};
  const auto tile = [](int k) {
    return TileRecord{
        "t-" + std::to_string(k), "s", {0, 0, 10, 20}, 30, 40, 2, false};
  };
  const auto row = [](int k) {
    return "t-" + std::to_string(k) + ",s,0,0,10,20,10,20,30,40,2,0\n";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list ? "list " : "") +
                 (c.manifest ? "manifest" : ""));
    testing::TempDir tmp;
    Layout layout;
    if (c.list) layout.recipe.list_file = tmp / "list.txt";
    if (c.manifest) layout.recipe.manifest_file = tmp / "m.csv";
    RunRecords records(layout);
    const std::string head = c.manifest ? read_file(tmp / "m.csv") : "";
    // Room for two tiles and half of the third's line in the file that
    // fills first (the manifest, where both are kept: its rows are longer).
    const std::size_t line = c.manifest ? row(10).size() : 5;
    int added = 0;
    {
      const FileSizeLimit limit(head.size() + 2 * line + line / 2);
      for (int k = 10; k < 99; ++k) {
        try {
          records.add(tile(k));
          ++added;
        } catch (const OSError& e) {
          EXPECT_EQ(e.error_number(), EFBIG);
          EXPECT_EQ(e.path(), tmp / (c.manifest ? "m.csv" : "list.txt"));
          break;
        }
      }
    }
    EXPECT_EQ(added, 2);
    records.add(tile(99));
    if (c.list) {
      EXPECT_EQ(read_file(tmp / "list.txt"), "t-10\nt-11\nt-99\n");
    }
    if (c.manifest) {
      EXPECT_EQ(read_file(tmp / "m.csv"), head + row(10) + row(11) + row(99));
    }
  }
}

}  // namespace
}  // namespace morvell
