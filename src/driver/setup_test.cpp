/*
 * Checks what set_up() and its companions return, create and refuse, on small datasets written
 * into temporary directories. The SetUpTest cases share one VOC input and an output path, while
 * the suites after them use no fixture and prepare their own data. Failing cases look at the disk
 * as well as the error, because set_up() must leave behind only the directories of the steps
 * before the failure.
 */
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

// GoogleTest builds a new fixture object for each test, so each starts from just these two
// annotations.
class SetUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.write("in/Annotations/b.xml", "<annotation/>");
    tmp_.write("in/Annotations/a.xml", "<annotation/>");
    in_ = tmp_ / "in";
    // Only a path: nothing is created here, so a directory found under it later was made by the
    // test or by set_up().
    out_ = tmp_ / "out";
  }
  // Demands a directory; a plain file at the path does not count as made.
  bool made(const std::string& rel) const {
    return path_is_directory(tmp_ / rel);
  }

  testing::TempDir tmp_;
  std::string in_, out_;
};

TEST_F(SetUpTest, ThreeArgumentsListTheAnnotationDirectory) {
  // The blanks around the 2 are part of the test: SPLITS is read as the host's int() reads text,
  // which ignores surrounding whitespace.
  const Layout l = set_up({"morvell", in_, out_, " 2\n"});
  EXPECT_EQ(l.splits, 2);
  EXPECT_EQ(l.jpg_in_dir, in_ + "/JPEGImages");
  EXPECT_EQ(l.xml_in_dir, in_ + "/Annotations");
  EXPECT_EQ(l.jpg_out_dir, out_ + "/JPEGImages");
  EXPECT_EQ(l.xml_out_dir, out_ + "/Annotations");
  // Sorted on a copy, so that the test does not depend on the order in which the directory is
  // listed.
  auto names = l.names;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Args{"a.xml", "b.xml"}));
  EXPECT_TRUE(made("out/JPEGImages"));
  EXPECT_TRUE(made("out/Annotations"));
}

TEST_F(SetUpTest, ANamesFileReplacesTheListingAndExtraArgumentsAreIgnored) {
  // The four lines cover an extension, surrounding blanks, an empty line and a last line without a
  // line end. The empty line stays as an entry "", so later entries keep their positions.
  const auto names_file = tmp_.write("names.txt", "c.xml\n  d  \n\nsub/e.jpg");
  for (const Args& args : {Args{"morvell", in_, out_, "3", names_file},
                           Args{"morvell", in_, out_, "3", names_file, "x"}}) {
    const Layout l = set_up(args);
    EXPECT_EQ(l.names, (Args{"c.xml", "d", "", "sub/e.jpg"}));
    EXPECT_EQ(sample_name(l.names[0]), "c");
    EXPECT_EQ(sample_name(l.names[1]), "d");
    // Only the extension goes; the subdirectory remains part of the sample name.
    EXPECT_EQ(sample_name(l.names[3]), "sub/e");
  }
}

TEST_F(SetUpTest, AnEmptyNamesFileListsNothingButMakesTheDirectories) {
  const auto names_file = tmp_.write("empty.txt", "");
  // The annotation directory is not listed, even when it is missing.
  const Layout l = set_up({"morvell", tmp_ / "nowhere", out_, "2", names_file});
  // A file of no bytes gives no entries, unlike a blank line, which gives one empty entry.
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
    // Reached only if set_up() returned without throwing, which would otherwise let the test pass
    // unnoticed.
    ADD_FAILURE();
  } catch (const OSError& e) {
    // ENOTDIR, not EEXIST: the file is a parent component of the path being created, and the error
    // names that path rather than the parent.
    EXPECT_EQ(e.error_number(), ENOTDIR);
    EXPECT_EQ(e.path(), out_ + "/JPEGImages");
  }
  // At JPEGImages or Annotations: counts as existing, nothing is made.
  for (const char* sub : {"JPEGImages", "Annotations"}) {
    // A new output for each round, so that only one of the two names is taken by a file. The input
    // is still the fixture's, hence the two names below.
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
  // Never created, so listing its annotations fails.
  const std::string no_annotations = tmp_ / "empty_in";
  // The last two cases fix the order of steps: a missing names file fails before any directory is
  // made, whereas the listing fails after both output directories exist.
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
    // Gives each case an output of its own, so that directories made by one cannot satisfy or
    // spoil the next. The shorter argument lists have no output to replace.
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
    // Stricter than the line above for the early failures: not even the top output directory may
    // appear.
    EXPECT_EQ(path_exists(t / "out"), c.out_made);
  }
}

TEST_F(SetUpTest, EntriesThatLeaveTheDatasetAreRefusedBeforeAnythingIsMade) {
  struct Case {
    // A std::string rather than a char pointer, because one case holds a NUL byte. That case
    // passes its length of 8, since construction from a bare literal would stop after the "a".
    std::string content;
    const char* message;
  };
  // The first case puts a good entry before the bad one, which shows that lines count from 1 and
  // that one bad entry refuses the whole run.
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
  // Two dots matter only as a whole path component, so "..hidden.xml" and "a..b.xml" are ordinary
  // names.
  EXPECT_EQ(set_up({"morvell", in_, out_, "2", ok}).names.size(), 3u);
}

Recipe formats(Format from, Format to) {
  Recipe r;
  r.from = from;
  r.to = to;
  return r;
}

// Names are inserted unescaped, so callers must pass none with XML markup characters. An empty
// list gives an annotation without objects.
std::string voc_with(const std::vector<std::string>& names) {
  std::string xml = "<annotation>";
  for (const std::string& n : names) {
    xml += "<object><name>" + n + "</name></object>";
  }
  return xml + "</annotation>";
}

// read_layout() reads what set_up() reads, with every output format, and
// makes and writes nothing; even an output folder that set_up() would
// refuse (it holds the input) is no matter to it.
TEST(ReadLayoutTest, ReadsWhatSetUpReadsAndMakesNothing) {
  for (Format to : {Format::kVoc, Format::kYolo, Format::kCoco}) {
    testing::TempDir t;
    t.write("in/Annotations/s.xml", voc_with({"dog", "cat"}));
    t.write("in/Annotations/sub/r.xml", voc_with({"ant"}));
    const Recipe r = formats(Format::kVoc, to);
    // Must run before set_up() on the same output path, or the directories made there would hide
    // one made by read_layout().
    const Layout read = read_layout({"morvell", t / "in", t / "out", "2"}, r);
    EXPECT_FALSE(path_exists(t / "out")) << format_name(to);
    EXPECT_EQ(read_layout({"morvell", t / "in", t / "in", "2"}, r).names,
              read.names);
    const Layout made = set_up({"morvell", t / "in", t / "out", "2"}, r);
    EXPECT_TRUE(path_is_directory(t / "out"));
    EXPECT_EQ(read.names, made.names);
    EXPECT_EQ(read.splits, made.splits);
    EXPECT_EQ(read.classes.names(), made.classes.names());
    EXPECT_EQ(read.jpg_in_dir, made.jpg_in_dir);
    EXPECT_EQ(read.xml_in_dir, made.xml_in_dir);
  }
}

TEST(ClassListTest, AVocInputsClassesAreThoseOfEveryAnnotation) {
  testing::TempDir t;
  t.write("in/Annotations/train1.xml", voc_with({"dog", "cat"}));
  t.write("in/Annotations/val1.xml", voc_with({"zebra", "cat"}));
  t.write("in/Annotations/sub/val2.xml", voc_with({"ant"}));
  t.write("in/Annotations/broken.xml", "<annotation><object><name>x</name>");
  t.write("in/Annotations/notes.txt", "<a><object><name>y</name></object></a>");
  // "cat" occurs twice but is listed once. The "x" of the unclosed broken.xml and the "y" of
  // notes.txt, which lacks the .xml extension, must stay out.
  const Args want{"ant", "cat", "dog", "zebra"};
  // One split, the other split, then no names file at all: the class list must be the same for
  // each, or tiles of separate runs would disagree on ids.
  for (const char* names : {"train1\n", "val1.xml\nsub/val2\n", ""}) {
    for (Format to : {Format::kYolo, Format::kCoco}) {
      testing::TempDir o;
      Args args{"morvell", t / "in", o / "out", "2"};
      if (*names) args.push_back(o.write("names.txt", names));
      const Layout l = set_up(args, formats(Format::kVoc, to));
      EXPECT_EQ(l.classes.names(), want) << names;
      EXPECT_EQ(classes_notice(l),
                "morvell: classes: ant, cat, dog, zebra (pin them with "
                "--classes FILE)\n");
    }
  }
}

TEST(ClassListTest, TheNoticeIsForClassesReadOffAVocInput) {
  struct Case {
    Format from, to;
    bool classes_file;
    Args names;
    const char* notice;
  };
  const Case cases[] = {
      {Format::kVoc,
       Format::kYolo,
       false,
       {"cat", "dog"},
       "morvell: classes: cat, dog (pin them with --classes FILE)\n"},
      {Format::kVoc,
       Format::kCoco,
       false,
       {"a,b", "it's", "tab\tx", "ok"},
       "morvell: classes: 'a,b', \"it's\", 'tab\\tx', ok (pin them with "
       "--classes FILE)\n"},
      {Format::kVoc, Format::kYolo, false, {}, "morvell: classes: none\n"},
      {Format::kVoc, Format::kYolo, true, {"cat"}, ""},
      {Format::kVoc, Format::kVoc, false, {}, ""},
      {Format::kYolo, Format::kCoco, false, {"0", "1"}, ""},
      {Format::kCoco, Format::kYolo, false, {"cat"}, ""},
  };
  for (const Case& c : cases) {
    // Filled by hand without any dataset: the notice depends on the recipe's formats, whether a
    // class file is named, and the class names. "c.txt" is therefore never created.
    Layout l;
    l.recipe = formats(c.from, c.to);
    if (c.classes_file) l.recipe.classes_file = "c.txt";
    l.classes = ClassList(c.names, "x");
    EXPECT_EQ(classes_notice(l), c.notice);
  }
}

TEST(ClassListTest, YoloIdsNameThemselvesOnlyBelowTwoToTheSixteen) {
  struct Case {
    const char* label;
    std::size_t classes;  // 0: refused
    const char* message;  // after the label file's path
  };
  // Ids 0 and 3 give four classes, because the unused 1 and 2 get names too. 65535 is the highest
  // id accepted and gives 65536 names; 65536 is refused with the number of its own line, 2.
  const Case cases[] = {
      {"0 0.5 0.5 0.1 0.1\n3 0.5 0.5 0.1 0.1\n", 4, ""},
      {"65535 0.5 0.5 0.1 0.1\n", 65536, ""},
      {"0 0.5 0.5 0.1 0.1\n65536 0.5 0.5 0.1 0.1\n", 0,
       ":2: class id 65536 has no name, and ids name themselves only below "
       "65536: name the classes with --classes FILE or "},
      {"3000000000 0.5 0.5 0.1 0.1\n", 0,
       ":1: class id 3000000000 has no name, and ids name themselves only "
       "below 65536: name the classes with --classes FILE or "},
  };
  for (const Case& c : cases) {
    testing::TempDir t;
    // The dataset is listed by its pictures, so this empty one is what leads to labels/a.txt being
    // read.
    t.write("in/images/a.jpg", "");
    const std::string label = t.write("in/labels/a.txt", c.label);
    const Args args{"morvell", t / "in", t / "out", "2"};
    const Recipe r = formats(Format::kYolo, Format::kYolo);
    if (c.classes > 0) {
      EXPECT_EQ(set_up(args, r).classes.size(), c.classes);
      continue;
    }
    try {
      set_up(args, r);
      ADD_FAILURE() << c.label;
    } catch (const ValueError& e) {
      // Composed here because the message begins and ends with paths inside this case's temporary
      // directory.
      EXPECT_EQ(e.what(), label + c.message + t / "in/data.yaml");
    }
    EXPECT_FALSE(path_exists(t / "out"));
  }
}

TEST(ClassListTest, NamesForNewVocDocumentsMustBeTextXmlHolds) {
  struct Case {
    Format from, to;
    const char* message;  // "": accepted; {} the input directory
  };
  // The index 1 is the category's position in the file, not its id, which is 2.
  const char* coco_bad =
      "{}/annotations.json: $.categories[1].name: 'ca\\x00t' holds U+0000, "
      "which an XML annotation cannot hold (--to voc)";
  const char* yolo_bad =
      "{}/classes.txt: class 1 'ca\\x01t' holds U+0001, which an XML "
      "annotation cannot hold (--to voc)";
  const Case cases[] = {
      {Format::kCoco, Format::kVoc, coco_bad},
      {Format::kCoco, Format::kYolo, ""},
      {Format::kCoco, Format::kCoco, ""},
      {Format::kYolo, Format::kVoc, yolo_bad},
      {Format::kYolo, Format::kCoco, ""},
  };
  for (const Case& c : cases) {
    testing::TempDir t;
    // Both class sources are present in every case, and the input format decides which is read.
    // JSON spells the NUL as an escape, while classes.txt holds the raw control byte.
    t.write("in/annotations.json",
            "{\"images\": [], \"categories\": [{\"id\": 9, \"name\": \"dog\"}, "
            "{\"id\": 2, \"name\": \"ca\\u0000t\"}]}");
    t.write("in/classes.txt", std::string("dog\nca\x01t\n"));
    // Creates the images directory without any picture, so the sample list is empty and only the
    // class names can cause a refusal.
    t.write("in/images/.keep", "");
    const Args args{"morvell", t / "in", t / "out", "2"};
    std::string message = c.message;
    if (const auto at = message.find("{}"); at != std::string::npos) {
      message.replace(at, 2, t / "in");
    }
    try {
      set_up(args, formats(c.from, c.to));
      // Reaching this line means the names were accepted, which is right only for cases that
      // expect no message.
      EXPECT_EQ(message, "");
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), message);
    }
    // The output exists exactly when the names were accepted, so a refusal comes before any
    // directory is made.
    EXPECT_EQ(path_exists(t / "out"), message.empty());
  }
}

TEST(TileNameTest, NameHyphenIndex) {
  EXPECT_EQ(tile_name("000123", 5), "000123-5");
  // A dot in the sample name is kept, not taken for an extension.
  EXPECT_EQ(tile_name("a.b", 10), "a.b-10");
}

}  // namespace
}  // namespace morvell
