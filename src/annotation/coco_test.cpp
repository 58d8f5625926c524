/*
 * Checks the JSON string escaping, the exact bytes CocoWriter produces, and how a bad box travels
 * from read_coco() to coco_sample_boxes(). The writer tests run in a temporary directory and
 * compare whole files, so any change to spacing, key order or number format shows up here. Where
 * the directory itself is examined, the writer sits in an inner scope so that its destructor has
 * run first.
 */
#include "annotation/coco.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "host/errors.h"
#include "host/paths.h"
#include "test_support/temp_dir.h"

namespace morvell {
namespace {

// Valid UTF-8 of two, three and four bytes must pass through unescaped, whereas each byte that is
// not part of a valid sequence becomes an escape of its own.
TEST(CocoTest, JsonStringsEscapeWhatJsonMust) {
  // The last text is built with an explicit length, because a plain literal would end at its NUL.
  const struct {
    std::string text, want;
  } cases[] = {
      {"cat", "\"cat\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\x01\x1f\x7f", "\"\\n\\t\\r\\u0001\\u001f\\u007f\""},
      {"caf\xc3\xa9 \xe7\x8c\xab \xf0\x9f\x90\x88",
       "\"caf\xc3\xa9 \xe7\x8c\xab \xf0\x9f\x90\x88\""},
      {"\xff\xc3", "\"\\u00ff\\u00c3\""},             // not UTF-8, cut short
      {"\xc0\xaf", "\"\\u00c0\\u00af\""},             // overlong
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},  // a surrogate
      {std::string("a\0b", 3), "\"a\\u0000b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.text), c.want) << c.text;
}

// The second image has no objects, which shows that annotation ids run on across images:
// annotation 2 belongs to image 3.
TEST(CocoTest, WriterNumbersFromOneAndLeavesOnlyTheTarget) {
  testing::TempDir dir;
  const std::string target = dir.path() + "/annotations.json";
  {
    // The quote inside the second recipe line checks that recipe text is escaped too.
    CocoWriter w(target, ClassList({"a", "b"}, "x"),
                 CocoInfo{"1.2.3", {"--tile-size none", "--list a\"b"}, 2});
    // Class 1 with corners 1, 2, 4, 8 must come out as category_id 2 and bbox [1, 2, 3, 6], area 3
    // * 6 = 18.
    w.add(CocoImage{"s-0.jpg", 10, 20, "s", 0, 0}, {{1, 1, 2, 4, 8, {}}});
    w.add(CocoImage{"s-1.jpg", 10, 20, "s", 10, 0}, {});
    // The last object is a triangle with legs 1 and 0.5, so its area must be 0.25, taken from the
    // polygon and not from its 1 by 1 box.
    w.add(CocoImage{"t-0.jpg", 5, 5, "t", 0, 0},
          {{0, 0, 0, 5, 5, {}}, {1, 1, 1, 2, 2, {{{1, 1, 2, 1, 2, 1.5}}}}});
    w.finish();
  }
  EXPECT_EQ(
      read_file(target),
      "{\"info\": {\"description\": \"tiles cut by morvell\", \"version\": "
      "\"1.2.3\", \"recipe\": [\"--tile-size none\", \"--list a\\\"b\"], "
      "\"splits\": 2},\n\"licenses\": [],\n\"images\": [\n"
      "{\"id\": 1, \"file_name\": \"s-0.jpg\", \"width\": 10, "
      "\"height\": 20, \"source\": \"s\", \"offset\": [0, 0]},\n"
      "{\"id\": 2, \"file_name\": \"s-1.jpg\", \"width\": 10, "
      "\"height\": 20, \"source\": \"s\", \"offset\": [10, 0]},\n"
      "{\"id\": 3, \"file_name\": \"t-0.jpg\", \"width\": 5, "
      "\"height\": 5, \"source\": \"t\", \"offset\": [0, 0]}\n"
      "],\n\"annotations\": [\n"
      "{\"id\": 1, \"image_id\": 1, \"category_id\": 2, \"bbox\": [1, 2, "
      "3, 6], \"area\": 18, \"segmentation\": [], \"iscrowd\": 0},\n"
      "{\"id\": 2, \"image_id\": 3, \"category_id\": 1, \"bbox\": [0, 0, "
      "5, 5], \"area\": 25, \"segmentation\": [], \"iscrowd\": 0},\n"
      "{\"id\": 3, \"image_id\": 3, \"category_id\": 2, \"bbox\": [1, 1, "
      "1, 1], \"area\": 0.25, \"segmentation\": [[1, 1, 2, 1, 2, 1.5]], "
      "\"iscrowd\": 0}\n"
      "],\n\"categories\": [\n"
      "{\"id\": 1, \"name\": \"a\"},\n{\"id\": 2, \"name\": \"b\"}\n]}\n");
  // The part files lie beside the target while the writer works, so a leftover one would appear in
  // this listing.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"annotations.json"});
}

// A box kept only as difficult is a crowd region, which COCO evaluation
// ignores: its box's corners are its segmentation, where it has no polygons
// of its own. Without a grid the splits are null.
TEST(CocoTest, DifficultBoxesAreCrowdRegions) {
  testing::TempDir dir;
  const std::string target = dir.path() + "/annotations.json";
  {
    CocoWriter w(target, ClassList({"a"}, "x"),
                 CocoInfo{"1.2.3", {"--tile-size 64x64"}, 0});
    // The trailing flag marks an object as difficult. The three cases are a difficult box without
    // polygons, a difficult one with its own, and an ordinary box, whose segmentation stays empty.
    w.add(CocoImage{"s-0.jpg", 64, 64, "s", 0, 0},
          {{0, 1, 2, 4, 8, {}, true},
           {0, 1, 1, 2, 2, {{{1, 1, 2, 1, 2, 1.5}}}, true},
           {0, 0, 0, 5, 5, {}, false}});
    w.finish();
  }
  // The first box's corners 1, 2, 4, 8 are expected as the ring (1, 2), (4, 2), (4, 8), (1, 8).
  EXPECT_EQ(
      read_file(target),
      "{\"info\": {\"description\": \"tiles cut by morvell\", \"version\": "
      "\"1.2.3\", \"recipe\": [\"--tile-size 64x64\"], \"splits\": null},\n"
      "\"licenses\": [],\n\"images\": [\n"
      "{\"id\": 1, \"file_name\": \"s-0.jpg\", \"width\": 64, "
      "\"height\": 64, \"source\": \"s\", \"offset\": [0, 0]}\n"
      "],\n\"annotations\": [\n"
      "{\"id\": 1, \"image_id\": 1, \"category_id\": 1, \"bbox\": [1, 2, "
      "3, 6], \"area\": 18, \"segmentation\": [[1, 2, 4, 2, 4, 8, 1, 8]], "
      "\"iscrowd\": 1},\n"
      "{\"id\": 2, \"image_id\": 1, \"category_id\": 1, \"bbox\": [1, 1, "
      "1, 1], \"area\": 0.25, \"segmentation\": [[1, 1, 2, 1, 2, 1.5]], "
      "\"iscrowd\": 1},\n"
      "{\"id\": 3, \"image_id\": 1, \"category_id\": 1, \"bbox\": [0, 0, "
      "5, 5], \"area\": 25, \"segmentation\": [], \"iscrowd\": 0}\n"
      "],\n\"categories\": [\n{\"id\": 1, \"name\": \"a\"}\n]}\n");
}

// A box whose edge x + w or y + h is past the largest double fails its
// image, as a box of negative size does: its edge cannot be clipped.
TEST(CocoTest, ABoxBeyondTheLargestNumberFailsItsImage) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/annotations.json";
  // The largest double is about 1.8e308. The first case overflows in x and the second in y, as
  // 1e308 + 1e308 is infinite; the third reaches 1.7e308 and still fits.
  const struct {
    const char* bbox;
    bool fails;
  } cases[] = {{"[1e308, 5, 1e308, 1]", true},
               {"[0, 1e308, 1, 1e308]", true},
               {"[0, 1e308, 1, 7e307]", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bbox);
    write_file(path,
               std::string("{\"images\": [{\"id\": 1, \"file_name\": "
                           "\"a.jpg\"}], \"annotations\": [{\"id\": 1, "
                           "\"image_id\": 1, \"category_id\": 1, \"bbox\": ") +
                   c.bbox +
                   "}], \"categories\": [{\"id\": 1, \"name\": \"x\"}]}");
    // Stands outside the try on purpose: reading must succeed even with the bad box, and only
    // asking for the sample may throw.
    const auto d = read_coco(path, false);
    try {
      const BoxSet boxes = coco_sample_boxes(*d, "a");
      EXPECT_FALSE(c.fails) << "no error";
      // Compared with a tolerance of a few units in the last place, since the edge is a rounded
      // sum.
      EXPECT_DOUBLE_EQ(boxes.box(0).ymax, 1.7e308);
    } catch (const ValueError& e) {
      EXPECT_TRUE(c.fails) << e.what();
      // rfind with position 0 tests for a prefix. The message is matched only up to the bracket,
      // so the test does not depend on how the numbers are printed.
      EXPECT_EQ(std::string(e.what()).rfind(
                    path + ": $.annotations[0].bbox: has an edge beyond the "
                           "largest number: [",
                    0),
                0u)
          << e.what();
    }
  }
}

// A withdrawn image leaves the bytes of a writer that never had it: its
// record, its objects' records and their ids are taken back.
TEST(CocoTest, AWithdrawnImageIsAsIfNeverAdded) {
  const std::vector<std::pair<CocoImage, std::vector<KeptObject>>> images = {
      {CocoImage{"s-0.jpg", 10, 20, "s", 0, 0}, {{1, 1, 2, 4, 8, {}}}},
      {CocoImage{"s-1.jpg", 10, 20, "s", 10, 0},
       {{0, 0, 0, 5, 5, {}}, {1, 1, 1, 2, 2, {}}}},
      {CocoImage{"t-0.jpg", 5, 5, "t", 0, 0}, {}},
  };
  testing::TempDir dir;
  // Adds the images with the given indices and returns the finished file's bytes. withdrawn_after
  // is a position within adds, not an image index, and SIZE_MAX matches no position, so nothing is
  // withdrawn.
  const auto write = [&](const std::string& name,
                         const std::vector<std::size_t>& adds,
                         std::size_t withdrawn_after) {
    const std::string target = dir.path() + "/" + name;
    CocoWriter w(target, ClassList({"a", "b"}, "x"), CocoInfo{"1", {}, 2});
    for (std::size_t k = 0; k < adds.size(); ++k) {
      w.add(images[adds[k]].first, images[adds[k]].second);
      if (k == withdrawn_after) w.withdraw_last();
    }
    w.finish();
    return read_file(target);
  };
  // In order: the only image is withdrawn, leaving empty lists; a middle one with two objects,
  // whose ids the next image must reuse; the last one, which has no objects; and the first one,
  // after which numbering must start from 1 again.
  const struct {
    std::vector<std::size_t> adds;
    std::size_t withdrawn_after;
    std::vector<std::size_t> kept;
  } cases[] = {
      {{0}, 0, {}},
      {{0, 1, 2}, 1, {0, 2}},
      {{0, 1, 2}, 2, {0, 1}},
      {{1, 0, 2}, 0, {0, 2}},
  };
  for (const auto& c : cases) {
    // The two files need different names because they share a directory; the name is not part of
    // the content, so the bytes can be compared directly.
    EXPECT_EQ(write("withdrawn.json", c.adds, c.withdrawn_after),
              write("kept.json", c.kept, SIZE_MAX))
        << c.withdrawn_after;
  }
}

// Adding an image first makes sure records were handed to the part files. The scope then ends
// without finish(), so the destructor must clear them away and no target may appear.
TEST(CocoTest, AnUnfinishedWriterLeavesNothing) {
  testing::TempDir dir;
  {
    CocoWriter w(dir.path() + "/annotations.json", ClassList({"a"}, "x"),
                 CocoInfo{});
    w.add(CocoImage{"s-0.jpg", 10, 20, "s", 0, 0}, {{0, 1, 2, 4, 8, {}}});
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace morvell
