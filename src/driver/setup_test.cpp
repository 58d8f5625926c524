#include "driver/setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "host/errors.h"
#include "host/paths.h"
#include "test_support/temp_dir.h"

namespace morvell {
namespace {

using Args = std::vector<std::string>;

class SetUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.write("in/Annotations/b.xml", "<annotation/>");
    tmp_.write("in/Annotations/a.xml", "<annotation/>");
    in_ = tmp_ / "in";
    out_ = tmp_ / "out";
  }
  bool made(const std::string& rel) const {
    return path_is_directory(tmp_ / rel);
  }

  testing::TempDir tmp_;
  std::string in_, out_;
};

TEST_F(SetUpTest, ThreeArgumentsListTheAnnotationDirectory) {
  const Layout l = set_up({"morvell", in_, out_, " 2\n"});
  EXPECT_EQ(l.splits, 2);
  EXPECT_EQ(l.jpg_in_dir, in_ + "/JPEGImages");
  EXPECT_EQ(l.xml_in_dir, in_ + "/Annotations");
  EXPECT_EQ(l.jpg_out_dir, out_ + "/JPEGImages");
  EXPECT_EQ(l.xml_out_dir, out_ + "/Annotations");
  auto names = l.names;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Args{"a.xml", "b.xml"}));
  EXPECT_TRUE(made("out/JPEGImages"));
  EXPECT_TRUE(made("out/Annotations"));
}

TEST_F(SetUpTest, ANamesFileReplacesTheListingAndExtraArgumentsAreIgnored) {
  const auto names_file = tmp_.write("names.txt", "c.xml\n  d  \n\nsub/e.jpg");
  for (const Args& args : {Args{"morvell", in_, out_, "3", names_file},
                           Args{"morvell", in_, out_, "3", names_file, "x"}}) {
    const Layout l = set_up(args);
    EXPECT_EQ(l.names, (Args{"c.xml", "d", "", "sub/e.jpg"}));
    EXPECT_EQ(sample_name(l.names[0]), "c");
    EXPECT_EQ(sample_name(l.names[1]), "d");
    EXPECT_EQ(sample_name(l.names[3]), "sub/e");
  }
}

TEST_F(SetUpTest, AnEmptyNamesFileListsNothingButMakesTheDirectories) {
  const auto names_file = tmp_.write("empty.txt", "");
  // The annotation directory is not listed, even when it is missing.
  const Layout l = set_up({"morvell", tmp_ / "nowhere", out_, "2", names_file});
  EXPECT_TRUE(l.names.empty());
  EXPECT_TRUE(made("out/JPEGImages"));
  EXPECT_TRUE(made("out/Annotations"));
}

TEST_F(SetUpTest, ExistingOutputIsLeftAlone) {
  tmp_.write("out/JPEGImages/keep.jpg", "x");
  tmp_.write("out/Annotations/keep.xml", "y");
  set_up({"morvell", in_, out_, "2"});
  EXPECT_EQ(read_file(tmp_ / "out/JPEGImages/keep.jpg"), "x");
  EXPECT_EQ(read_file(tmp_ / "out/Annotations/keep.xml"), "y");
}

TEST_F(SetUpTest, AFileInPlaceOfAnOutputDirectory) {
  // At out_dir: creating JPEGImages inside it fails.
  tmp_.write("out", "not a directory");
  try {
    set_up({"morvell", in_, out_, "2"});
    ADD_FAILURE();
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), ENOTDIR);
    EXPECT_EQ(e.path(), out_ + "/JPEGImages");
  }
  // At JPEGImages or Annotations: counts as existing, nothing is made.
  for (const char* sub : {"JPEGImages", "Annotations"}) {
    testing::TempDir t;
    t.write(std::string("out/") + sub, "file");
    const Layout l = set_up({"morvell", in_, t / "out", "2"});
    EXPECT_FALSE(path_is_directory(t / (std::string("out/") + sub)));
    EXPECT_EQ(l.names.size(), 2u);
  }
}

TEST_F(SetUpTest, FailuresStopAtTheirStepHavingMadeOnlyEarlierDirectories) {
  struct Case {
    Args args;
    ErrorKind kind;
    const char* message;  // empty: not compared
    bool out_made;
  };
  const std::string missing_names = tmp_ / "missing.txt";
  const std::string no_annotations = tmp_ / "empty_in";
  const Case cases[] = {
      {{"morvell"}, ErrorKind::kIndex, "list index out of range", false},
      {{"morvell", in_}, ErrorKind::kIndex, "list index out of range", false},
      {{"morvell", in_, out_},
       ErrorKind::kIndex,
       "list index out of range",
       false},
      {{"morvell", in_, out_, "3.5"},
       ErrorKind::kValue,
       "invalid literal for int() with base 10: '3.5'",
       false},
      {{"morvell", in_, out_, ""},
       ErrorKind::kValue,
       "invalid literal for int() with base 10: ''",
       false},
      {{"morvell", in_, out_, "100000000000000000000"},
       ErrorKind::kOverflow,
       "",
       false},
      {{"morvell", in_, out_, "2", missing_names}, ErrorKind::kOS, "", false},
      {{"morvell", no_annotations, out_, "2"}, ErrorKind::kOS, "", true},
  };
  for (const Case& c : cases) {
    testing::TempDir t;
    Args args = c.args;
    if (args.size() > 2) args[2] = t / "out";
    try {
      set_up(args);
      ADD_FAILURE() << args.size();
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      if (*c.message) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
    EXPECT_EQ(path_is_directory(t / "out/Annotations"), c.out_made);
    EXPECT_EQ(path_exists(t / "out"), c.out_made);
  }
}

TEST_F(SetUpTest, EntriesThatLeaveTheDatasetAreRefusedBeforeAnythingIsMade) {
  struct Case {
    std::string content;
    const char* message;
  };
  const Case cases[] = {
      {"a.xml\n../../etc/passwd.xml\n",
       "names file line 2: entry '../../etc/passwd.xml' has a '..' component "
       "and leaves the dataset"},
      {"/tmp/x.xml\n",
       "names file line 1: entry '/tmp/x.xml' is an absolute path outside the "
       "dataset"},
      {"sub/../../x\n",
       "names file line 1: entry 'sub/../../x' has a '..' component and "
       "leaves the dataset"},
      {"..\n",
       "names file line 1: entry '..' has a '..' component and leaves the "
       "dataset"},
      {std::string("a\0b.xml\n", 8),
       "names file line 1: entry 'a\\x00b.xml' holds a NUL byte"},
  };
  for (const Case& c : cases) {
    testing::TempDir t;
    const auto names = t.write("names.txt", c.content);
    try {
      set_up({"morvell", in_, t / "out", "2", names});
      ADD_FAILURE() << c.content;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_FALSE(path_exists(t / "out"));
  }
  // Names that only look similar stay valid.
  const auto ok =
      tmp_.write("ok.txt", "..hidden.xml\nsub/a..b.xml\nsub/x.xml\n");
  EXPECT_EQ(set_up({"morvell", in_, out_, "2", ok}).names.size(), 3u);
}

TEST(TileNameTest, NameHyphenIndex) {
  EXPECT_EQ(tile_name("000123", 5), "000123-5");
  EXPECT_EQ(tile_name("a.b", 10), "a.b-10");
}

}  // namespace
}  // namespace morvell
