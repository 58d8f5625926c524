/*
 * Checks the path helpers of host/paths.h: joining and splitting by tables of literal strings, and
 * creating, listing and walking directories against real files below a fresh temporary directory.
 * The failure cases look at the error number, path or kind carried by the OSError as well as at
 * the fact that it was thrown. Listings are sorted before they are compared, so the tests do not
 * depend on the order in which the file system returns entries.
 */
#include "host/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/errors.h"
#include "test_support/temp_dir.h"

namespace morvell {
namespace {

TEST(PathJoinTest, FollowsPosixJoin) {
  struct Case {
    const char* a;
    const char* b;
    const char* joined;
  };
  // A slash is added only where a non-empty first part lacks one, so "a//" keeps both of its own.
  // An absolute second part replaces the first, and an empty one still leaves "data/".
  const Case cases[] = {
      {"data", "JPEGImages", "data/JPEGImages"},
      {"data/", "JPEGImages", "data/JPEGImages"},
      {"", "JPEGImages", "JPEGImages"},
      {"data", "/abs", "/abs"},
      {"data", "", "data/"},
      {"a//", "b", "a//b"},
  };
  for (const Case& c : cases) EXPECT_EQ(path_join(c.a, c.b), c.joined);
}

TEST(PathSplitextTest, CutsTheLastDotOfTheFinalComponent) {
  struct Case {
    const char* path;
    const char* root;
    const char* ext;
  };
  // Dots that lead the final component start no extension, yet "..a.b" still splits at its later
  // dot. A dot in a directory name does not count, and a line end stays in the extension.
  const Case cases[] = {
      {"000123.xml", "000123", ".xml"},
      {"000123.xml\n", "000123", ".xml\n"},
      {"a.b.xml", "a.b", ".xml"},
      {"000123", "000123", ""},
      {".hidden", ".hidden", ""},
      {"..hidden", "..hidden", ""},
      {"..a.b", "..a", ".b"},
      {"dir.d/name", "dir.d/name", ""},
      {"sub/000123.jpg", "sub/000123", ".jpg"},
      {"sub/.x", "sub/.x", ""},
      {"name.", "name", "."},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const auto [root, ext] = path_splitext(c.path);
    EXPECT_EQ(root, c.root) << c.path;
    EXPECT_EQ(ext, c.ext) << c.path;
  }
}

TEST(MakeDirsTest, CreatesParentsAndReportsFailures) {
  testing::TempDir tmp;
  make_dirs(tmp / "a/b/c");
  EXPECT_TRUE(path_is_directory(tmp / "a/b/c"));
  make_dirs(tmp / "x/y/");
  EXPECT_TRUE(path_is_directory(tmp / "x/y"));

  // a/b exists since the first call made it as a parent, so an existing target is an error while
  // existing parents are not.
  try {
    make_dirs(tmp / "a/b");
    ADD_FAILURE();
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), EEXIST);
    EXPECT_EQ(e.path(), tmp / "a/b");
  }

  tmp.write("file", "x");
  // Here a parent is a regular file, which must surface as ENOTDIR and as the matching error kind.
  try {
    make_dirs(tmp / "file/sub");
    ADD_FAILURE();
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), ENOTDIR);
    EXPECT_EQ(e.kind_name(), "NotADirectoryError");
  }
}

TEST(ListDirTest, ListsEveryEntryUnsorted) {
  testing::TempDir tmp;
  tmp.write("d/b.xml", "");
  tmp.write("d/a.txt", "");
  make_dirs(tmp / "d/sub");
  auto names = list_dir(tmp / "d");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.xml", "sub"}));
  EXPECT_THROW(list_dir(tmp / "missing"), OSError);
}

TEST(ListTreeTest, WalksEachDirectoryOnceHoweverManyLinksLeadToIt) {
  using Files = std::vector<std::string>;
  const Files plain = {"a.jpg", "sub/b.jpg", "sub/deep/c.txt"};
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // link, target
    // With "alias" pointing at "sub", either name may be met first, so both listings are right,
    // but never a mixture or both at once.
    std::vector<Files> one_of;  // sorted; the first name met is kept
  };
  const Case cases[] = {
      {"no link", {}, {plain}},
      {"two links to the directory itself",
       {{"l1", "."}, {"l2", "."}},
       {plain}},
      {"a link from below to an ancestor", {{"sub/deep/up", "../.."}}, {plain}},
      {"a second way to a directory",
       {{"alias", "sub"}},
       {plain, {"a.jpg", "alias/b.jpg", "alias/deep/c.txt"}}},
      {"a link to a file stays a file",
       {{"f.jpg", "a.jpg"}},
       {{"a.jpg", "f.jpg", "sub/b.jpg", "sub/deep/c.txt"}}},
  };
  for (const Case& c : cases) {
    testing::TempDir tmp;
    // The files come first because a link such as sub/deep/up needs its directory to exist.
    // Targets are relative to the link's own directory: "../.." from d/sub/deep is d.
    for (const std::string& f : plain) tmp.write("d/" + f, "");
    for (const auto& [link, target] : c.links) {
      ASSERT_EQ(::symlink(target.c_str(), (tmp / ("d/" + link)).c_str()), 0);
    }
    Files got = list_tree(tmp / "d");
    std::sort(got.begin(), got.end());
    EXPECT_NE(std::find(c.one_of.begin(), c.one_of.end(), got), c.one_of.end())
        << c.what << ": " << ::testing::PrintToString(got);
  }
  EXPECT_THROW(list_tree("/nonexistent-morvell-dir"), OSError);
}

}  // namespace
}  // namespace morvell
