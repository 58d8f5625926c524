/*
 * Tests the YOLO text and data.yaml functions directly, and the tile annotations through Sample.
 * Most tests are tables of input and expected output, run in a loop that prints the failing row.
 * Error messages are compared in full, so rewording one in the readers means changing it here too.
 * The round-trip tests write with one function and read with its counterpart, which ties the six
 * decimals of the writer to the pixel snapping of the reader.
 */
#include "annotation/sample.h"

#include <gtest/gtest.h>

#include "annotation/yolo.h"
#include "host/errors.h"
#include "test_support/temp_dir.h"

namespace morvell {
namespace {

// The ids are the positions: cat 0, dog 1, bird 2. The second argument is the origin that error
// messages quote in brackets.
const ClassList kThree({"cat", "dog", "bird"}, "--classes c.txt");

// On a 200 x 100 picture the first line has its centre at x = 100 and is 50 wide, so it spans 75
// to 125. The text also mixes line endings, tabs and outer blanks, and its last line has a
// coordinate of 1.0000005, which is within the tolerance above 1.
TEST(YoloTest, LabelsBecomeBoxesInPixels) {
  const BoxSet boxes = read_yolo_labels(
      "1 0.5 0.5 0.25 0.5\r\n\n  2\t0.1 0.2 0.2 0.4  \n0 1.0000005 0 0 0\n",
      "l.txt", 200, 100, kThree);
  ASSERT_EQ(boxes.size(), 3u);
  const Box& b = boxes.object(0).box;
  EXPECT_DOUBLE_EQ(b.xmin, 75);
  EXPECT_DOUBLE_EQ(b.ymin, 25);
  EXPECT_DOUBLE_EQ(b.xmax, 125);
  EXPECT_DOUBLE_EQ(b.ymax, 75);
  EXPECT_EQ(boxes.object(0).class_name, "dog");
  EXPECT_EQ(boxes.object(1).class_name, "bird");
  // The blank second line yields no object but is still counted, so the label matches what an
  // editor shows.
  EXPECT_EQ(boxes.object(1).label, "line 3");
  EXPECT_DOUBLE_EQ(boxes.object(1).box.xmin, 0);
  EXPECT_DOUBLE_EQ(boxes.object(1).box.ymax, 40);
}

// Nine fields are a class and four points. The box is the extent of the points, x from 20 to 100
// and y from 20 to 90, and writing the polygon again gives back the same numbers at six decimals.
TEST(YoloTest, SegmentationLinesArePolygons) {
  const BoxSet boxes = read_yolo_labels("2 0.1 0.2 0.5 0.2 0.1 0.6 0.3 0.9\n",
                                        "l.txt", 200, 100, kThree);
  ASSERT_EQ(boxes.size(), 1u);
  const BoxSet::Object& o = boxes.object(0);
  ASSERT_EQ(o.polygons.size(), 1u);
  EXPECT_EQ(o.polygons[0], (Polygon{20, 20, 100, 20, 20, 60, 60, 90}));
  EXPECT_DOUBLE_EQ(o.box.xmin, 20);
  EXPECT_DOUBLE_EQ(o.box.ymin, 20);
  EXPECT_DOUBLE_EQ(o.box.xmax, 100);
  EXPECT_DOUBLE_EQ(o.box.ymax, 90);
  EXPECT_EQ(yolo_polygon_line(2, o.polygons[0], 200, 100),
            "2 0.100000 0.200000 0.500000 0.200000 0.100000 0.600000 "
            "0.300000 0.900000\n");
}

// Coordinates are numbered from 1 after the class id, so the 1.3 in the seventh field is
// coordinate 6. The value 1.00001 is refused since it is 1e-5 over the limit, ten times the
// tolerance.
TEST(YoloTest, BadLinesNameTheFileLineAndValue) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"0 0.5 0.5 0.1\n",
       "l.txt line 1: 4 fields, expected 5 (class cx cy w h) or an odd count "
       "of at least 7 (class x1 y1 x2 y2 ...)"},
      {"0 0.5 0.5 0.1 0.1 0.3 0.3 0.2\n",
       "l.txt line 1: 8 fields, expected 5 (class cx cy w h) or an odd count "
       "of at least 7 (class x1 y1 x2 y2 ...)"},
      {"0 0.5 0.5 0.1 0.1 0.3 1.3\n",
       "l.txt line 1: coordinate 6 '1.3' lies outside [0, 1]"},
      {"\n0 0.5 0.5 0.1 0.1 0.3\n",
       "l.txt line 2: 6 fields, expected 5 (class cx cy w h) or an odd count "
       "of at least 7 (class x1 y1 x2 y2 ...)"},
      {"x 0.5 0.5 0.1 0.1\n",
       "l.txt line 1: class id 'x' is not a whole number"},
      {"1.0 0.5 0.5 0.1 0.1\n",
       "l.txt line 1: class id '1.0' is not a whole number"},
      {"3 0.5 0.5 0.1 0.1\n",
       "l.txt line 1: class id 3 is out of range: 3 classes (--classes c.txt)"},
      {"-1 0.5 0.5 0.1 0.1\n",
       "l.txt line 1: class id -1 is out of range: 3 classes (--classes "
       "c.txt)"},
      {"0 0.5 abc 0.1 0.1\n",
       "l.txt line 1: coordinate 2 'abc' is not a number"},
      {"0 0.5 0.5 nan 0.1\n",
       "l.txt line 1: coordinate 3 'nan' is not a number"},
      {"0 0.5 0.5 0.1 1.00001\n",
       "l.txt line 1: coordinate 4 '1.00001' lies outside [0, 1]"},
      {"0 -0.0001 0.5 0.1 0.1\n",
       "l.txt line 1: coordinate 1 '-0.0001' lies outside [0, 1]"},
  };
  for (const auto& c : cases) {
    try {
      read_yolo_labels(c.text, "l.txt", 100, 100, kThree);
      // Reached only when the reader accepted the bad line.
      ADD_FAILURE() << c.text;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// The centre is (10 + 40) / 2 / 300 = 0.083333 across and 15 / 90 = 0.166667 down; the size is 30
// / 300 and 30 / 90.
TEST(YoloTest, LabelLinesAreNormalisedByTheTile) {
  ClipResult r;
  r.outcome = Outcome::kKept;
  r.xmin = 10;
  r.ymin = 0;
  r.xmax = 40;
  r.ymax = 30;
  EXPECT_EQ(yolo_label_line(2, r, 300, 90),
            "2 0.083333 0.166667 0.100000 0.333333\n");
}

// Whole-pixel boxes written as YOLO lines read back as themselves, and
// the keep rules (the default rule truncates, the visibility rule rounds
// outward) keep them so on the whole picture, on sides of every kind: odd
// and even, powers of two, the common picture sizes, large ones.
TEST(YoloTest, WholePixelBoxesReadBackAsThemselves) {
  const std::int64_t sides[] = {1,    2,    3,    7,     64,    128,
                                450,  495,  640,  1000,  1080,  1920,
                                3000, 4032, 8191, 10000, 36000, 99999};
  const ClassList one({"a"}, "x");
  for (std::int64_t w : sides) {
    // Each width is tried on a square picture and on one 495 high; the test on 495 avoids running
    // the same size twice.
    std::vector<std::int64_t> heights = {w};
    if (w != 495) heights.push_back(495);
    for (std::int64_t h : heights) {
      // Every edge pair on small sides, about 60,000 of them on large ones.
      const std::int64_t step = std::max<std::int64_t>(1, w / 240);
      std::int64_t moved = 0, checked = 0;
      for (std::int64_t a = 0; a < w; a += step) {
        for (std::int64_t b = a + 1; b <= w; b += step) {
          ClipResult r;
          r.xmin = a;
          r.xmax = b;
          // The vertical edges are derived from a and b, which varies them without two more loops.
          // ymin is at most h - 1 and ymax at least ymin + 1, so the box is never empty: a = 100,
          // b = 200, h = 495 give 205 and 331.
          r.ymin = (a * 7) % h;
          r.ymax = std::min(h, r.ymin + 1 + (b * 13) % h);
          const std::string line = yolo_label_line(0, r, w, h);
          const Box got = read_yolo_labels(line, "l.txt", w, h, one).box(0);
          ++checked;
          // Exact comparison is intended: an edge off by a fraction of a pixel could be truncated
          // to the pixel before it.
          if (got.xmin != static_cast<double>(r.xmin) ||
              got.xmax != static_cast<double>(r.xmax) ||
              got.ymin != static_cast<double>(r.ymin) ||
              got.ymax != static_cast<double>(r.ymax)) {
            // Three failures per picture size are printed in full and the rest are just counted,
            // to keep the output readable.
            if (++moved <= 3) {
              ADD_FAILURE()
                  << w << "x" << h << " " << line << " reads as " << got.xmin
                  << " " << got.ymin << " " << got.xmax << " " << got.ymax;
            }
          }
        }
      }
      EXPECT_EQ(moved, 0) << "of " << checked << " boxes, on " << w << "x" << h;
    }
  }
  // A 450 x 495 picture: ymax 488, which reads as 487.9997 off the line.
  const BoxSet boxes = read_yolo_labels("0 0.640000 0.494949 0.702222 0.981818",
                                        "l.txt", 450, 495, one);
  // On the lower tile from row 245, exactly half of its 486 rows lie
  // inside: --min-visibility 0.5 keeps it.
  const struct {
    TilePosition tile;
    KeepRule rule;
    // The edges are in tile pixels: row 488 is 243 on the tile that starts at row 245. If ymax had
    // stayed at 487.9997, the visible share would come out just under 0.5.
    std::vector<std::int64_t> edges;
  } cases[] = {
      {{0, 0, 450, 495}, {}, {130, 2, 446, 488}},
      {{0, 0, 450, 495}, {0.5, false}, {130, 2, 446, 488}},
      {{0, 245, 450, 495}, {}, {130, 0, 446, 243}},
      {{0, 245, 450, 495}, {0.5, false}, {130, 0, 446, 243}},
  };
  for (const auto& c : cases) {
    const ClipResult r = boxes.clip(c.tile, c.rule)[0];
    EXPECT_EQ(r.outcome, Outcome::kKept)
        << c.tile.y1 << " " << c.rule.min_visibility;
    EXPECT_EQ(std::vector<std::int64_t>({r.xmin, r.ymin, r.xmax, r.ymax}),
              c.edges)
        << c.tile.y1 << " " << c.rule.min_visibility;
  }
}

// A map may list its ids in any order, and the names come out sorted by id. A quoted '7' is a name
// like any other.
TEST(YoloTest, DataYamlNamesAsListOrMap) {
  testing::TempDir dir;
  const struct {
    const char* text;
    std::vector<std::string> names;
  } cases[] = {
      {"names: [cat, dog]\n", {"cat", "dog"}},
      {"path: x\nnames:\n  - cat\n  - 'a b'\n", {"cat", "a b"}},
      {"names:\n  1: dog\n  0: cat\n", {"cat", "dog"}},
      {"nc: 1\nnames: {0: '7'}\n", {"7"}},
  };
  for (const auto& c : cases) {
    dir.write("data.yaml", c.text);
    EXPECT_EQ(read_data_yaml(dir.path() + "/data.yaml").names(), c.names)
        << c.text;
  }
  // The ids of a map must run from 0 without a gap, so {0: a, 2: b} is reported for the id 1 it
  // lacks. The repeated name is caught when the ClassList is built, not while the YAML is walked.
  const struct {
    const char* text;
    const char* message;
  } bad[] = {
      {"nc: 2\n", "/data.yaml: no 'names'"},
      {"names: 3\n", "/data.yaml: 'names' is neither a list nor a map"},
      {"names: {0: a, 2: b}\n", "/data.yaml: names: class id 1 has no name"},
      {"names: {x: a}\n", "/data.yaml: names: key 'x' is not a class id"},
      {"names: [a, a]\n", "/data.yaml: class 'a' is named twice"},
  };
  for (const auto& c : bad) {
    dir.write("data.yaml", c.text);
    try {
      read_data_yaml(dir.path() + "/data.yaml");
      ADD_FAILURE() << c.text;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), dir.path() + c.message);
    }
  }
}

// The names are chosen to go wrong without quotes: a plain "a: colon" would be read as a map and a
// plain 0 as a number by many readers.
TEST(YoloTest, DataYamlIsWrittenInIdOrderAndReadsBack) {
  testing::TempDir dir;
  const ClassList classes({"b", "a: colon", "0"}, "x");
  const std::string text = data_yaml_text("/d/out", classes);
  EXPECT_EQ(text,
            "path: /d/out\ntrain: images\nval: images\nnc: 3\nnames:\n"
            "  - \"b\"\n  - \"a: colon\"\n  - \"0\"\n");
  dir.write("data.yaml", text);
  EXPECT_EQ(read_data_yaml(dir.path() + "/data.yaml").names(), classes.names());
}

TEST(SampleTest, TileAnnotationPerFormat) {
  // The boxes here differ from the edges set in `results` below, which shows that the writers take
  // the edges from the outcomes and only the names from the boxes.
  const BoxSet boxes(
      "in.txt",
      {BoxSet::Object{Box{0, 0, 10, 10}, nullptr, "line 1", "dog", {}},
       BoxSet::Object{Box{0, 0, 10, 10}, nullptr, "line 2", "cat", {}},
       BoxSet::Object{Box{0, 0, 1, 1}, nullptr, "line 3", "bird", {}}});
  const Sample sample(boxes);
  std::vector<ClipResult> results(3);
  results[0].outcome = Outcome::kKept;
  results[0].xmin = 5;
  results[0].ymin = 10;
  results[0].xmax = 15;
  results[0].ymax = 30;
  // Copied before the flag is set, so the two outcomes have the same edges and differ just in
  // `difficult`.
  results[1] = results[0];
  results[1].difficult = true;
  // This object must appear in neither output, though its class is a known one.
  results[2].outcome = Outcome::kRemovedByAspect;
  const TileFacts tile{20, 40, "a-0.jpg"};
  // YOLO leaves out the box kept only as difficult.
  EXPECT_EQ(sample.tile_annotation(Format::kYolo, results, tile, kThree),
            "1 0.500000 0.500000 0.500000 0.500000\n");
  EXPECT_EQ(
      sample.tile_annotation(Format::kVoc, results, tile, kThree),
      "<annotation>\n\t<filename>a-0.jpg</filename>\n\t<size>\n"
      "\t\t<width>20</width>\n\t\t<height>40</height>\n"
      "\t\t<depth>3</depth>\n\t</size>\n\t<object>\n\t\t<name>dog</name>\n"
      "\t\t<difficult>0</difficult>\n\t\t<bndbox>\n"
      "\t\t\t<xmin>5</xmin>\n\t\t\t<ymin>10</ymin>\n"
      "\t\t\t<xmax>15</xmax>\n\t\t\t<ymax>30</ymax>\n\t\t</bndbox>\n"
      "\t</object>\n\t<object>\n\t\t<name>cat</name>\n"
      "\t\t<difficult>1</difficult>\n\t\t<bndbox>\n"
      "\t\t\t<xmin>5</xmin>\n\t\t\t<ymin>10</ymin>\n"
      "\t\t\t<xmax>15</xmax>\n\t\t\t<ymax>30</ymax>\n\t\t</bndbox>\n"
      "\t</object>\n</annotation>\n");
  // The first kept object, a dog, is now outside the class list, so the YOLO writer has to throw
  // and name the file, the object and the origin of the list.
  const ClassList only_cat({"cat"}, "--classes one.txt");
  try {
    sample.tile_annotation(Format::kYolo, results, tile, only_cat);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "in.txt: line 1: class 'dog' is not among the classes "
              "(--classes one.txt)");
  }
}

// The expected text is made by a second route, clip_boxes() on a fresh parse, so the test holds
// the sample's clip-then-apply path to the same bytes. The element x is there to check that
// content foreign to the clipper is treated alike on both routes.
TEST(SampleTest, VocToVocIsTheClippedDocument) {
  const char* xml =
      "<annotation><filename>a.jpg</filename><size><width>100</width>"
      "<height>50</height></size><object><name>dog</name><x a='1'/><bndbox>"
      "<xmin>10</xmin><ymin>5</ymin><xmax>60</xmax><ymax>40</ymax></bndbox>"
      "</object></annotation>";
  const Sample sample(Document::parse(xml, "a.xml"));
  const TilePosition tile{50, 0, 100, 50};
  const std::vector<ClipResult> results = sample.boxes().clip(tile);
  Document expected = Document::parse(xml, "a.xml");
  clip_boxes(expected, tile);
  set_tile_fields(expected, 50, 50, "a-1.jpg");
  // The class list is empty on purpose: VOC output writes names and needs no ids.
  EXPECT_EQ(sample.tile_annotation(Format::kVoc, results,
                                   TileFacts{50, 50, "a-1.jpg"}, ClassList()),
            expected.serialize());
  EXPECT_EQ(sample.boxes().object(0).class_name, "dog");
}

}  // namespace
}  // namespace morvell
