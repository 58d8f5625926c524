/*
 * Checks that the same detections written as VOC, YOLO and COCO texts merge to the same boxes, and
 * that bad texts are refused with an exact message. The texts go from memory into a
 * DetectionReader or parse_class_list; only the directory test writes files, to cover how tile
 * files are found and named. The constants hang together: tile indices, COCO image ids and
 * normalised YOLO numbers follow from the rows of kManifest, so a changed row means changing the
 * texts and the expected boxes with it.
 */
#include "merge/detections.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/errors.h"
#include "merge/merge.h"
#include "test_support/temp_dir.h"

namespace morvell::merge {
namespace {

// A 100x50 picture "p" in two tiles sharing the columns 40 to 60, and a
// 30x30 picture "q" in one tile.
const char* kManifest =
    "# morvell 0.1.0\n"
    "tile,sample,x1,y1,x2,y2,width,height,source_width,source_height,boxes,"
    "empty\n"
    "p-0,p,0,0,60,50,60,50,100,50,2,0\n"
    "p-1,p,40,0,100,50,60,50,100,50,2,0\n"
    "q-0,q,0,0,30,30,30,30,30,30,1,0\n";

// The blank line at the end is no name, so the list has two classes: YOLO ids 0 and 1, COCO
// category ids 1 and 2.
const char* kClasses = "car\nboat\n\n";

// The row order fixes the tile indices p-0 = 0, p-1 = 1, q-0 = 2 and so the COCO image ids 1 to 3.
// "m.csv" is only the name that messages quote.
Manifest manifest() { return Manifest::parse(kManifest, "m.csv"); }

// The same detections in each form: a car cut by the seam (tile pixels
// (30,10,60,30) and (0,10,30,30)), a boat whole in p-1, a car in q.
const char* kVoc0 =
    "<annotation><object><name>car</name><score>0.75</score><bndbox>"
    "<xmin>30</xmin><ymin>10</ymin><xmax>60</xmax><ymax>30</ymax></bndbox>"
    "</object></annotation>";
// The car has no <score> and so counts as 1. Tile p-1 starts at column 40, which puts the car at
// columns 40 to 70 of the picture and the boat at 70 to 85.
const char* kVoc1 =
    "<annotation><object><name>car</name><bndbox><xmin>0</xmin>"
    "<ymin>10</ymin><xmax>30</xmax><ymax>30</ymax></bndbox></object>"
    "<object><name>boat</name><score>0.5</score><bndbox><xmin>30</xmin>"
    "<ymin>0</ymin><xmax>45</xmax><ymax>12</ymax></bndbox></object>"
    "</annotation>";
// Tile q-0 starts at (0,0) of its picture, so this box keeps its numbers after merging.
const char* kVocQ =
    "<annotation><object><name>car</name><score>0.25</score><bndbox>"
    "<xmin>3</xmin><ymin>6</ymin><xmax>9</xmax><ymax>12</ymax></bndbox>"
    "</object></annotation>";
// Tile 60x50: (30,10,60,30) is cx 0.75, cy 0.4, w 0.5, h 0.4.
const char* kYolo0 = "0 0.75 0.4 0.5 0.4 0.75\n";
// On the 60x50 tile the boat's cx 0.625 and w 0.25 are 37.5 and 15 pixels, so x runs from 30 to
// 45; cy 0.12 and h 0.24 are 6 and 12, so y runs from 0 to 12. The car's line has no conf, and the
// blank line between must be skipped.
const char* kYolo1 = "0 0.25 0.4 0.5 0.4\n\n1 0.625 0.12 0.25 0.24 0.5\n";
// On the 30x30 tile, cx 0.2 and w 0.2 give x 3 to 9, cy 0.3 and h 0.2 give y 6 to 12. The text
// ends without a newline, so the last line must be read without one.
const char* kYoloQ = "0 0.2 0.3 0.2 0.2 0.25";
// Mixes the ways to name a tile: by image id, by file name with an extension and by file name
// without one. A bbox holds a corner and a size, so [30, 10, 30, 20] is the box (30,10,60,30).
const char* kCoco =
    "[{\"image_id\": 1, \"category_id\": 1, \"bbox\": [30, 10, 30, 20], "
    "\"score\": 0.75},\n"
    " {\"file_name\": \"p-1.jpg\", \"category_id\": 1, \"bbox\": [0, 10, 30, "
    "20]},\n"
    " {\"image_id\": 2, \"category_id\": 2, \"bbox\": [30, 0, 15, 12], "
    "\"score\": 0.5},\n"
    " {\"file_name\": \"q-0\", \"category_id\": 1, \"bbox\": [3, 6, 6, 6], "
    "\"score\": 0.25}]";

// The image ids 7 to 9 are no manifest rows and run against the manifest's order, so a tile is
// found only through "images" and its file name. "categories" names just the car, yet category 2
// must be read too; "area" and "iscrowd" must do no harm.
const char* kCocoDataset =
    "{\"images\": [{\"id\": 7, \"file_name\": \"q-0.jpg\", \"width\": 30},"
    " {\"id\": 8, \"file_name\": \"p-1.jpg\"},"
    " {\"id\": 9, \"file_name\": \"p-0.jpg\"}],"
    " \"annotations\": ["
    "{\"id\": 1, \"image_id\": 9, \"category_id\": 1, \"bbox\": [30, 10, 30, "
    "20], \"score\": 0.75},"
    "{\"id\": 2, \"image_id\": 8, \"category_id\": 1, \"bbox\": [0, 10, 30, "
    "20], \"area\": 600, \"iscrowd\": 0},"
    "{\"id\": 3, \"image_id\": 8, \"category_id\": 2, \"bbox\": [30, 0, 15, "
    "12], \"score\": 0.5},"
    "{\"id\": 4, \"image_id\": 7, \"category_id\": 1, \"bbox\": [3, 6, 6, 6], "
    "\"score\": 0.25}],"
    " \"categories\": [{\"id\": 1, \"name\": \"car\"}]}";

// One merged detection as it should come out, in pixels of the whole picture, not of a tile.
struct Expected {
  // The name, since ids differ between formats: the car is 0 in YOLO and 1 in COCO.
  const char* cls;
  Rect box;
  double score;
};

// Reads the detections in four forms, merges each set with default options and compares all four
// with one expected result, so a slip in one form's scaling, tile lookup or class numbering shows
// up as a difference.
TEST(DetectionsTest, EachFormatGivesTheSameMergedBoxes) {
  const Manifest m = manifest();
  const std::optional<ClassList> classes = parse_class_list(kClasses, "c.txt");
  const std::vector<std::string> yolo_names = classes->names();
  // COCO category ids count from 1, so index 0 holds a filler that no detection should reach.
  const std::vector<std::string> coco_names = {"", "car", "boat"};

  // The readers keep references to m and classes, which therefore have to be declared before them
  // and live as long.
  DetectionReader voc(Format::kVoc, m, classes);
  voc.add_voc(kVoc0, "p-0.xml", 0);
  voc.add_voc(kVoc1, "p-1.xml", 1);
  voc.add_voc(kVocQ, "q-0.xml", 2);
  DetectionReader yolo(Format::kYolo, m, classes);
  yolo.add_yolo(kYolo0, "p-0.txt", 0);
  yolo.add_yolo(kYolo1, "p-1.txt", 1);
  yolo.add_yolo(kYoloQ, "q-0.txt", 2);
  DetectionReader coco(Format::kCoco, m, classes);
  coco.add_coco(kCoco, "r.json");
  // morvell's COCO output form: its annotations are the detections.
  DetectionReader dataset(Format::kCoco, m, classes);
  dataset.add_coco(kCocoDataset, "annotations.json");

  // A set with the names that turn its class ids back into words, which is what makes the formats
  // comparable.
  struct Read {
    const char* what;
    DetectionSet set;
    std::vector<std::string> names;
  };
  // take() ends each reader's use, so it comes after the last add call.
  Read reads[] = {{"voc", voc.take(), {}},
                  {"yolo", yolo.take(), yolo_names},
                  {"coco", coco.take(), coco_names},
                  {"coco dataset", dataset.take(), coco_names}};
  // VOC ids index the names collected in the set itself, so these are at hand only after take().
  reads[0].names = reads[0].set.names;

  // The car is 30 to 60 in p-0 and 40 to 70 in p-1, joined to 30 to 70. Its parts score 0.75 and a
  // missing score, read as 1, and the higher one is expected.
  const std::vector<Expected> p = {{"car", {30, 10, 70, 30}, 1.0},
                                   {"boat", {70, 0, 85, 12}, 0.5}};
  const std::vector<Expected> q = {{"car", {3, 6, 9, 12}, 0.25}};
  for (const Read& r : reads) {
    SCOPED_TRACE(r.what);
    const auto merged = merge_detections(m, r.set.detections, MergeOptions());
    // Stops the test here on a wrong size, because the loops below index by the expected counts.
    // The outer index is the sample: p is 0, q is 1.
    ASSERT_EQ(merged.size(), 2u);
    for (std::size_t s = 0; s < 2; ++s) {
      const auto& want = s == 0 ? p : q;
      ASSERT_EQ(merged[s].size(), want.size());
      for (std::size_t k = 0; k < want.size(); ++k) {
        const MergedDetection& d = merged[s][k];
        // at() throws on an id outside the names, where [] would read past the end.
        EXPECT_EQ(r.names.at(d.class_id), want[k].cls);
        // YOLO edges come from products of decimal fractions and may be off in the last bits,
        // hence a tolerance.
        EXPECT_NEAR(d.box.x1, want[k].box.x1, 1e-9);
        EXPECT_NEAR(d.box.y1, want[k].box.y1, 1e-9);
        EXPECT_NEAR(d.box.x2, want[k].box.x2, 1e-9);
        EXPECT_NEAR(d.box.y2, want[k].box.y2, 1e-9);
        // Scores are carried over without arithmetic and have exact binary values, so they must be
        // equal.
        EXPECT_EQ(d.score, want[k].score);
      }
    }
  }
}

// One text that must be refused, with the whole message expected for it.
struct BadCase {
  const char* what;
  Format format;
  const char* text;
  // Whether the reader gets the list of kClasses. Without it a class is not looked up, so other
  // faults can be tested alone.
  bool with_classes;
  const char* message;
};

const BadCase kBad[] = {
    {"VOC score not a number", Format::kVoc,
     "<a><object><name>car</name><score>high</score><bndbox><xmin>1</xmin>"
     "<ymin>1</ymin><xmax>2</xmax><ymax>2</ymax></bndbox></object></a>",
     false, "t.xml: object 1: <score> is not a number: 'high'"},
    {"VOC empty score", Format::kVoc,
     "<a><object><name>car</name><score/><bndbox><xmin>1</xmin>"
     "<ymin>1</ymin><xmax>2</xmax><ymax>2</ymax></bndbox></object></a>",
     false, "t.xml: object 1: <score> is not a number: ''"},
    {"VOC NaN score", Format::kVoc,
     "<a><object><name>car</name><score>nan</score><bndbox><xmin>1</xmin>"
     "<ymin>1</ymin><xmax>2</xmax><ymax>2</ymax></bndbox></object></a>",
     false, "t.xml: object 1: <score> is not a finite number: 'nan'"},
    {"VOC class not in the list", Format::kVoc,
     "<a><object><name>car</name><bndbox><xmin>1</xmin><ymin>1</ymin>"
     "<xmax>2</xmax><ymax>2</ymax></bndbox></object><object><name>dog"
     "</name></object></a>",
     true,
     "t.xml: object 2: class 'dog' is not in --classes (c.txt, 2 classes)"},
    {"VOC no name", Format::kVoc, "<a><object><bndbox/></object></a>", false,
     "t.xml: object 1: no <name>"},
    {"VOC no xmax", Format::kVoc,
     "<a><object><name>car</name><bndbox><xmin>1</xmin><ymin>1</ymin>"
     "<ymax>2</ymax></bndbox></object></a>",
     false, "t.xml: object 1: <bndbox> has no <xmax>"},
    {"VOC negative size", Format::kVoc,
     "<a><object><name>car</name><bndbox><xmin>5</xmin><ymin>1</ymin>"
     "<xmax>2</xmax><ymax>2</ymax></bndbox></object></a>",
     false, "t.xml: object 1: a box with a negative size"},
    {"YOLO conf not a number", Format::kYolo,
     "0 0.5 0.5 0.1 0.1 0.9\n0 0.5 0.5 0.1 0.1 sure\n", false,
     "t.txt:2: conf is not a number: 'sure'"},
    {"YOLO class not in the list", Format::kYolo,
     "1 0.5 0.5 0.1 0.1\n\n2 0.5 0.5 0.1 0.1\n", true,
     "t.txt:3: class 2 is not in --classes (c.txt, 2 classes)"},
    {"YOLO class not an integer", Format::kYolo, "1.0 0.5 0.5 0.1 0.1\n", false,
     "t.txt:1: class '1.0' is not an integer"},
    {"YOLO field count", Format::kYolo, "0 0.5 0.5 0.1\n", false,
     "t.txt:1: expected \"class cx cy w h [conf]\", found 4 fields"},
    {"YOLO coordinate", Format::kYolo, "0 0.5 x 0.1 0.1\n", false,
     "t.txt:1: cy is not a number: 'x'"},
    {"YOLO negative size", Format::kYolo, "0 0.5 0.5 -0.1 0.1\n", false,
     "t.txt:1: a box with a negative size"},
    {"COCO invalid JSON", Format::kCoco, "[{\"image_id\": 1,}]", false,
     "t.json: invalid JSON at byte 17: parse error at line 1, column 17: "
     "syntax error while parsing object key - unexpected '}'; expected string "
     "literal"},
    {"COCO number beyond a double", Format::kCoco,
     "[{\"image_id\": 1, \"category_id\": 1, \"bbox\": [0, 0, 1e400, 1]}]",
     false,
     "t.json: invalid JSON: Problem while parsing a number (number overflow "
     "parsing '1e400')"},
    {"COCO not a list", Format::kCoco, "3", false,
     "t.json: expected a list of detections, found number"},
    {"COCO object without the lists", Format::kCoco, "{\"annotations\": []}",
     false,
     "t.json: expected a list of detections, or an object with the lists "
     "\"images\" and \"annotations\""},
    {"COCO dataset, image not among its images", Format::kCoco,
     "{\"images\": [{\"id\": 5, \"file_name\": \"q-0.jpg\"}], "
     "\"annotations\": [{\"image_id\": 5, \"category_id\": 1, \"bbox\": "
     "[0, 0, 1, 1]}, {\"image_id\": 1, \"category_id\": 1, \"bbox\": [0, 0, "
     "1, 1]}]}",
     false, "t.json: annotations[1].image_id: image 1 is not in \"images\""},
    {"COCO dataset, image not a tile", Format::kCoco,
     "{\"images\": [{\"id\": 5, \"file_name\": \"q-1.jpg\"}], "
     "\"annotations\": []}",
     false,
     "t.json: images[0].file_name: tile 'q-1.jpg' is not in the manifest "
     "m.csv"},
    {"COCO dataset, an image twice", Format::kCoco,
     "{\"images\": [{\"id\": 5, \"file_name\": \"q-0.jpg\"}, {\"id\": 5, "
     "\"file_name\": \"p-0.jpg\"}], \"annotations\": []}",
     false, "t.json: images[1].id: image 5 comes twice"},
    {"COCO score not a number", Format::kCoco,
     "[{\"image_id\": 1, \"category_id\": 1, \"bbox\": [0, 0, 1, 1], "
     "\"score\": \"0.9\"}]",
     false, "t.json: [0].score: not a number: \"0.9\""},
    {"COCO image not in the manifest", Format::kCoco,
     "[{\"image_id\": 1, \"category_id\": 1, \"bbox\": [0, 0, 1, 1]}, "
     "{\"image_id\": 4, \"category_id\": 1, \"bbox\": [0, 0, 1, 1]}]",
     false,
     "t.json: [1].image_id: image 4 is not in the manifest m.csv (images 1 "
     "to 3)"},
    {"COCO file not in the manifest", Format::kCoco,
     "[{\"file_name\": \"p-7.jpg\", \"category_id\": 1, \"bbox\": [0, 0, 1, "
     "1]}]",
     false,
     "t.json: [0].file_name: tile 'p-7.jpg' is not in the manifest m.csv"},
    {"COCO id and name disagree", Format::kCoco,
     "[{\"image_id\": 1, \"file_name\": \"q-0.jpg\", \"category_id\": 1, "
     "\"bbox\": [0, 0, 1, 1]}]",
     false,
     "t.json: [0]: image_id 1 and file_name 'q-0.jpg' name different tiles"},
    {"COCO category not in the list", Format::kCoco,
     "[{\"image_id\": 1, \"category_id\": 0, \"bbox\": [0, 0, 1, 1]}]", true,
     "t.json: [0].category_id: category 0 is not in --classes (c.txt, 2 "
     "classes)"},
    {"COCO bbox", Format::kCoco,
     "[{\"image_id\": 1, \"category_id\": 1, \"bbox\": [0, 0, 1]}]", false,
     "t.json: [0].bbox: expected [x, y, w, h], found [0,0,1]"},
    {"COCO negative size", Format::kCoco,
     "[{\"image_id\": 1, \"category_id\": 1, \"bbox\": [0, 0, -1, 1]}]", false,
     "t.json: [0].bbox: a box with a negative size: [0,0,-1,1]"},
    {"COCO no tile", Format::kCoco,
     "[{\"category_id\": 1, \"bbox\": [0, 0, 1, 1]}]", false,
     "t.json: [0]: neither image_id nor file_name"},
};

// Runs each row of kBad through a fresh reader, so nothing read for one row can affect the next.
TEST(DetectionsTest, BadInput) {
  const Manifest m = manifest();
  const std::optional<ClassList> classes = parse_class_list(kClasses, "c.txt");
  const std::optional<ClassList> none;
  for (const BadCase& c : kBad) {
    SCOPED_TRACE(c.what);
    // Both operands are const optionals of the same type, so the conditional yields one of the two
    // objects and no temporary. The reader's reference thus stays valid through the loop body.
    DetectionReader reader(c.format, m, c.with_classes ? classes : none);
    try {
      switch (c.format) {
        case Format::kVoc:
          reader.add_voc(c.text, "t.xml", 0);
          break;
        case Format::kYolo:
          reader.add_yolo(c.text, "t.txt", 0);
          break;
        case Format::kCoco:
          reader.add_coco(c.text, "t.json");
          break;
        case Format::kDota:
        case Format::kYoloObb:
        case Format::kGeojson:
          break;  // no detections of oriented objects, none in GeoJSON
      }
      // Reached when no exception was thrown, that is, when the reader accepted the bad text.
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      // Compares the whole message, so a reworded message needs its row changed as well.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(DetectionsTest, JsonTooDeepForTheReader) {
  const Manifest m = manifest();
  DetectionReader reader(Format::kCoco, m, std::nullopt);
  // The brackets are balanced, so the nesting of 3000 levels is the only thing to object to.
  const std::string deep = std::string(3000, '[') + std::string(3000, ']');
  try {
    reader.add_coco(deep, "t.json");
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "t.json: invalid JSON: The JSON document was too deep (too many "
              "nested objects and arrays)");
  }
}

// Covers the three refusals: a blank line before a later name, a name given twice, and a text with
// blank lines only. The last one has no line to blame, so its message carries just the source.
TEST(DetectionsTest, BadClassLists) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"car\n\nboat\n", "c.txt:2: an empty class name"},
      {"car\nboat\ncar\n", "c.txt:3: class 'car' is already on line 1"},
      {"\n\n", "c.txt: no class names"},
  };
  for (const auto& c : cases) {
    try {
      parse_class_list(c.text, "c.txt");
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// morvell-merge reads a class file as morvell does: a name's line is its
// id, so a blank line before a name is refused, blank lines at the end are
// not names. Errors come in line order.
TEST(DetectionsTest, ClassListsHaveBlankLinesOnlyAtTheEnd) {
  const std::vector<std::string> car_boat = {"car", "boat"};
  const struct {
    const char* text;
    std::vector<std::string> names;  // when read
    const char* error;               // when refused
  } cases[] = {
      {"car\nboat\n", car_boat, nullptr},
      {"car\nboat", car_boat, nullptr},
      {"car\nboat\n\n  \n\t\r\n", car_boat, nullptr},
      {"  car \r\nboat\r\n\r\n", car_boat, nullptr},
      {"car\n \t \nboat\n", {}, "c.txt:2: an empty class name"},
      {"\ncar\nboat\n", {}, "c.txt:1: an empty class name"},
      {"car\r\n\r\nboat\r\n", {}, "c.txt:2: an empty class name"},
      {"car\nboat\n\ndog\n\n", {}, "c.txt:3: an empty class name"},
      {"car\n\ncar\n", {}, "c.txt:2: an empty class name"},
      {"car\ncar\n\nboat\n", {}, "c.txt:2: class 'car' is already on line 1"},
  };
  for (const auto& c : cases) {
    try {
      const ClassList list = parse_class_list(c.text, "c.txt");
      // Fails when a text that should be refused was read.
      EXPECT_EQ(c.error, nullptr) << "no error for " << c.text;
      EXPECT_EQ(list.names(), c.names) << c.text;
      EXPECT_EQ(list.origin(), "c.txt");
    } catch (const ValueError& e) {
      // Has to be an ASSERT: it leaves the test on an unexpected error, before the next line would
      // compare a string with a null pointer.
      ASSERT_NE(c.error, nullptr) << c.text << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// Reads a real directory tree, where a file's path below the directory, without its extension,
// must be the tile's name.
TEST(DetectionsTest, DirectoriesOfTileFiles) {
  morvell::testing::TempDir dir;
  const std::string manifest_path = dir.write(
      "m.csv",
      "# morvell 0.1.0\n"
      "tile,sample,x1,y1,x2,y2,width,height,source_width,source_height,"
      "boxes,empty\n"
      "a-0,a,0,0,10,10,10,10,10,10,1,0\n"
      "sub/b-0,sub/b,0,0,10,10,10,10,10,10,1,0\n"
      "c-0,c,0,0,10,10,10,10,10,10,1,0\n");
  // Read from a file, the manifest is named by its path in messages, as the last check here
  // expects.
  const Manifest m = Manifest::read_file(manifest_path);
  // c-0 has no file: no detection there. Other extensions are not read.
  dir.write("det/a-0.txt", "0 0.5 0.5 0.2 0.2\n");
  // The tile name sub/b-0 holds a '/', so its file sits in a subdirectory.
  dir.write("det/sub/b-0.txt", "0 0.5 0.5 0.4 0.4\n1 0.5 0.5 0.2 0.2\n");
  dir.write("det/notes.md", "not a tile");
  // Its text is no valid YOLO line, so the read below would throw if this file were not passed
  // over.
  dir.write("det/.morvell-tmp-1-2", "0 x");
  const DetectionSet set =
      read_detections(Format::kYolo, dir / "det", m, std::nullopt);
  // One line from a-0, two from sub/b-0 and none from c-0, in manifest order.
  ASSERT_EQ(set.detections.size(), 3u);
  EXPECT_EQ(set.detections[0].tile, 0u);
  EXPECT_EQ(set.detections[1].tile, 1u);
  EXPECT_EQ(set.detections[2].class_id, 1);

  // A .txt file whose name is not a tile must stop the read, where notes.md was ignored.
  dir.write("det/sub/b-1.txt", "0 0.5 0.5 0.2 0.2\n");
  try {
    read_detections(Format::kYolo, dir / "det", m, std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), dir / "det/sub/b-1.txt" +
                                         ": tile 'sub/b-1' is not in the "
                                         "manifest " +
                                         manifest_path);
  }
  // A missing directory is an error, unlike a missing tile file, which means no detections.
  EXPECT_THROW(read_detections(Format::kVoc, dir / "none", m, std::nullopt),
               OSError);
}

}  // namespace
}  // namespace morvell::merge
