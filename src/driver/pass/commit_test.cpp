#include "driver/pass/commit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/errors.h"
#include "host/paths.h"
#include "test_support/temp_dir.h"

namespace morvell {
namespace {

// Records the tiles it hears of and, given a file, refuses them as a full
// disk would.
class Listener : public PassObserver {
 public:
  Listener(std::vector<std::string>& heard, std::string name,
           std::string refusal)
      : heard_(heard), name_(std::move(name)), refusal_(std::move(refusal)) {}
  void tile_committed(const TileOutput& tile) override {
    // Both of the tile's files are in place when it is told.
    EXPECT_TRUE(path_exists(tile.jpg_out_file));
    if (!tile.label_out_file.empty()) {
      EXPECT_TRUE(path_exists(tile.label_out_file));
    }
    heard_.push_back(name_);
    if (!refusal_.empty()) throw OSError(ENOSPC, refusal_);
  }
  void tile_withdrawn(const TileOutput&) override {
    heard_.push_back("-" + name_);
  }

 private:
  std::vector<std::string>& heard_;
  std::string name_;
  std::string refusal_;  // the file that cannot take the tile
};

// Entries of a directory, sorted; staged temporaries show as "tmp".
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& e : list_dir(dir)) {
    found.push_back(AtomicWrites::is_temporary(e) ? "tmp" : e);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// A tile's files reach their places whole and together, or neither does:
// a rename that fails takes the other file away, and so does an observer
// that refuses the tile, before the observers after it hear of it.
TEST(CommitTest, BothFilesOrNeither) {
  enum Blocked { kNothing, kPicturePlace, kLabelPlace };
  struct Case {
    const char* what;
    bool label;        // a label file per tile (not COCO)
    bool label_first;  // YOLO
    int refused_by;    // the listener that refuses it, -1 none
    Blocked blocked;   // a directory in that file's place
    std::vector<std::string> pictures, labels, heard;
    const char* error_file;  // the file the failure names, else nullptr
  };
  const std::vector<std::string> none;
  const std::vector<std::string> picture = {"t.jpg"}, label = {"t.xml"};
  const std::vector<std::string> both = {"records", "counts"};
  const Case cases[] = {
      {"VOC", true, false, -1, kNothing, picture, label, both, nullptr},
      {"YOLO", true, true, -1, kNothing, picture, label, both, nullptr},
      {"COCO", false, false, -1, kNothing, picture, none, both, nullptr},
      {"refused first",
       true,
       false,
       0,
       kNothing,
       none,
       none,
       {"records"},
       "records.csv"},
      // The first takes the tile, then is told it is withdrawn.
      {"refused second",
       true,
       false,
       1,
       kNothing,
       none,
       none,
       {"records", "counts", "-records"},
       "counts.csv"},
      {"YOLO refused",
       true,
       true,
       0,
       kNothing,
       none,
       none,
       {"records"},
       "records.csv"},
      {"COCO refused",
       false,
       false,
       0,
       kNothing,
       none,
       none,
       {"records"},
       "records.csv"},
      {"picture's rename fails",
       true,
       false,
       -1,
       kPicturePlace,
       {"t.jpg"},
       none,
       {},
       "JPEGImages/t.jpg"},
      {"label's rename fails",
       true,
       false,
       -1,
       kLabelPlace,
       none,
       {"t.xml"},
       {},
       "Annotations/t.xml"},
      {"YOLO: picture's rename fails",
       true,
       true,
       -1,
       kPicturePlace,
       {"t.jpg"},
       none,
       {},
       "JPEGImages/t.jpg"},
      {"YOLO: label's rename fails",
       true,
       true,
       -1,
       kLabelPlace,
       none,
       {"t.xml"},
       {},
       "Annotations/t.xml"},
  };
  for (const Case& c : cases) {
    testing::TempDir tmp;
    make_dirs(tmp / "JPEGImages");
    make_dirs(tmp / "Annotations");
    TileOutput t;
    t.jpg_out_file = tmp / "JPEGImages/t.jpg";
    if (c.label) t.label_out_file = tmp / "Annotations/t.xml";
    t.label_first = c.label_first;
    t.jpeg = "picture";
    t.label = "label";
    AtomicWrites writes;
    stage_tile(t, writes);
    EXPECT_EQ(t.staged_bytes, c.label ? 12u : 7u) << c.what;
    if (c.blocked == kPicturePlace) make_dirs(t.jpg_out_file);
    if (c.blocked == kLabelPlace) make_dirs(t.label_out_file);
    std::vector<std::string> heard;
    Listener records(heard, "records",
                     c.refused_by == 0 ? tmp / "records.csv" : "");
    Listener counts(heard, "counts",
                    c.refused_by == 1 ? tmp / "counts.csv" : "");
    PassObservers observers;
    observers.add(records);
    observers.add(counts);
    std::string error_file;
    try {
      commit_tile(t, observers);
    } catch (const OSError& e) {
      error_file = e.path();
    }
    EXPECT_EQ(error_file, c.error_file ? tmp / c.error_file : "") << c.what;
    // A blocked place holds its directory, no tile's file and no temporary.
    EXPECT_EQ(entries(tmp / "JPEGImages"), c.pictures) << c.what;
    EXPECT_EQ(entries(tmp / "Annotations"), c.labels) << c.what;
    if (c.blocked == kNothing && c.refused_by < 0) {
      EXPECT_EQ(read_file(t.jpg_out_file), "picture") << c.what;
      if (c.label) {
        EXPECT_EQ(read_file(t.label_out_file), "label") << c.what;
      }
    }
    EXPECT_EQ(heard, c.heard) << c.what;
    EXPECT_TRUE(t.jpg_staged.empty() && t.label_staged.empty()) << c.what;
  }
}

// A georeferenced tile's side files (world file, .aux.xml) reach their
// places with its picture and label or not at all, whichever rename fails
// or whoever refuses the tile, with a label or without (COCO); they are in
// place before the picture.
TEST(CommitTest, SideFilesGoWithTheTile) {
  struct Case {
    const char* what;
    bool label;
    const char* blocked;  // a directory in this file's place, or nullptr
    bool refused;         // the observer refuses the tile
  };
  const Case cases[] = {
      {"placed", true, nullptr, false},
      {"COCO placed", false, nullptr, false},
      {"world file's rename fails", true, "t.jgw", false},
      {"aux's rename fails", true, "t.jpg.aux.xml", false},
      {"COCO: aux's rename fails", false, "t.jpg.aux.xml", false},
      {"picture's rename fails", true, "t.jpg", false},
      {"label's rename fails", true, "t.txt", false},
      {"refused", true, nullptr, true},
  };
  const std::vector<std::string> all = {"t.jgw", "t.jpg", "t.jpg.aux.xml",
                                        "t.txt"};
  for (const Case& c : cases) {
    testing::TempDir tmp;
    TileOutput t;
    t.jpg_out_file = tmp / "t.jpg";
    if (c.label) t.label_out_file = tmp / "t.txt";
    t.label_first = c.label;  // YOLO; COCO has no label
    t.jpeg = "picture";
    t.label = "label";
    t.side_files.push_back({tmp / "t.jgw", "world", ""});
    t.side_files.push_back({tmp / "t.jpg.aux.xml", "aux", ""});
    AtomicWrites writes;
    stage_tile(t, writes);
    if (c.blocked) make_dirs(tmp / c.blocked);
    std::vector<std::string> heard;
    Listener listener(heard, "records", c.refused ? tmp / "records.csv" : "");
    PassObservers observers;
    observers.add(listener);
    bool failed = false;
    try {
      commit_tile(t, observers);
    } catch (const OSError&) {
      failed = true;
    }
    EXPECT_EQ(failed, c.blocked != nullptr || c.refused) << c.what;
    std::vector<std::string> want;
    if (!failed) {
      for (const std::string& f : all) {
        if (c.label || f != "t.txt") want.push_back(f);
      }
      EXPECT_EQ(read_file(tmp / "t.jgw"), "world") << c.what;
      EXPECT_EQ(read_file(tmp / "t.jpg.aux.xml"), "aux") << c.what;
    } else if (c.blocked) {
      want.push_back(c.blocked);  // the directory in its place
    }
    EXPECT_EQ(entries(tmp.path()), want) << c.what;
    for (const TileOutput::SideFile& side : t.side_files) {
      EXPECT_TRUE(side.staged.empty()) << c.what;
    }
  }
}

// A tile whose label cannot be staged leaves no staged picture either; one
// staged already is not staged again; remove_staged() takes away what is
// staged.
TEST(CommitTest, StagingLeavesBothFilesOrNeither) {
  testing::TempDir tmp;
  make_dirs(tmp / "JPEGImages");
  TileOutput t;
  t.jpg_out_file = tmp / "JPEGImages/t.jpg";
  t.label_out_file = tmp / "missing/t.xml";
  t.jpeg = "picture";
  t.label = "label";
  AtomicWrites writes;
  EXPECT_THROW(stage_tile(t, writes), OSError);
  EXPECT_EQ(entries(tmp / "JPEGImages"), std::vector<std::string>());
  EXPECT_TRUE(t.jpg_staged.empty());

  make_dirs(tmp / "missing");
  stage_tile(t, writes);
  const std::string staged = t.jpg_staged;
  ASSERT_FALSE(staged.empty());
  EXPECT_TRUE(t.jpeg.empty() && t.label.empty());  // let go once staged
  stage_tile(t, writes);
  EXPECT_EQ(t.jpg_staged, staged);
  EXPECT_EQ(entries(tmp / "JPEGImages"), std::vector<std::string>{"tmp"});
  remove_staged(t);
  EXPECT_EQ(entries(tmp / "JPEGImages"), std::vector<std::string>());
  EXPECT_EQ(entries(tmp / "missing"), std::vector<std::string>());
  EXPECT_TRUE(t.jpg_staged.empty() && t.label_staged.empty());
}

}  // namespace
}  // namespace morvell
