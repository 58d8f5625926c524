/*
 * Exercises box clipping at three levels: the arithmetic of one box against one tile, the walk
 * that rewrites a parsed annotation, and the scan that lists class names without building a tree.
 * The arithmetic tests run tables of named cases, and a failure prints the name of its case. The
 * document tests compare whole serialized texts, so they also show that markup outside the clipped
 * boxes stays as it was. Class names are held against a written list and against what BoxSet reads
 * from the same file.
 */
#include "annotation/clip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "host/errors.h"
#include "test_support/temp_dir.h"

namespace morvell {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
// A NaN compares false with every number, so in kCases the other axis decides: with y off the tile
// the box is a plain miss, with y on the tile the NaN reaches truncation and is an error.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One row of the clip_box() table. The edges are in tile pixels and are left at 0 for a removed
// box, where the test does not look at them.
struct Case {
  const char* what;
  Box box;
  TilePosition tile;
  Outcome outcome;
  std::int64_t xmin = 0, ymin = 0, xmax = 0, ymax = 0;  // when kept
};

// Spans x 300 to 600 and y 0 to 400. A kept box therefore moves left by 300 while its y values
// stay, so a shift applied to the wrong axis shows in the expected numbers.
const TilePosition kTile{300, 0, 600, 400};

// The aspect rule uses inclusive extents, last minus first plus 1, after clipping: 400 to 500 by
// 10 to 30 is 101 by 21, ratio 4.81, while 310 to 349 by 100 to 109 is 40 by 10 and passes at
// exactly 4. The order of the rules shows at the right edge: 600 to 650 by 10 to 12 clips to 1 by
// 3, passes the aspect rule, and is then removed because its integer width is 600 - 600 = 0.
const Case kCases[] = {
    // The worked example.
    {"kept", {280, 100, 320, 150}, kTile, Outcome::kKept, 0, 100, 20, 150},
    {"misses the tile", {100, 50, 250, 200}, kTile, Outcome::kRemovedByOverlap},
    {"ratio 4.81", {400, 10, 500, 30}, kTile, Outcome::kRemovedByAspect},
    {"cut at the right edge",
     {590, 10, 700, 40},
     kTile,
     Outcome::kKept,
     290,
     10,
     300,
     40},
    {"x pair reversed",
     {450, 50, 400, 120},
     kTile,
     Outcome::kKept,
     100,
     50,
     150,
     120},
    {"fractions dropped",
     {320.7, 20.2, 360.9, 60.5},
     kTile,
     Outcome::kKept,
     20,
     20,
     60,
     60},
    {"integer width 0", {600, 10, 650, 12}, kTile, Outcome::kRemovedBySize},
    {"ratio exactly 4",
     {310, 100, 349, 109},
     kTile,
     Outcome::kKept,
     10,
     100,
     49,
     109},
    // Edges.
    {"ends one pixel before the tile",
     {250, 10, 299, 40},
     kTile,
     Outcome::kRemovedByOverlap},
    {"only the first column, tall",
     {280, 10, 300, 40},
     kTile,
     Outcome::kRemovedByAspect},
    {"only the first column, short",
     {280, 10, 300, 12},
     kTile,
     Outcome::kRemovedBySize},
    {"zero width inside, tall",
     {400, 10, 400, 40},
     kTile,
     Outcome::kRemovedByAspect},
    {"zero width inside, short",
     {400, 10, 400, 12},
     kTile,
     Outcome::kRemovedBySize},
    {"y pair reversed",
     {310, 90, 340, 60},
     kTile,
     Outcome::kKept,
     10,
     60,
     40,
     90},
    {"ratio just above 4 across",
     {310, 100, 349.5, 109},
     kTile,
     Outcome::kRemovedByAspect},
    {"ratio just above 4 down",
     {310, 100, 319, 140.5},
     kTile,
     Outcome::kRemovedByAspect},
    {"wholly inside, 101 x 21",
     {0, 0, 100, 20},
     TilePosition{0, 0, 640, 480},
     Outcome::kRemovedByAspect},
    {"crosses the left and top edges",
     {250, 380, 320, 420},
     TilePosition{300, 400, 600, 800},
     Outcome::kKept,
     0,
     0,
     20,
     20},
    {"crosses the bottom edge",
     {310, 380, 330, 450},
     kTile,
     Outcome::kKept,
     10,
     380,
     30,
     400},
    {"fraction between -1 and 0 gives 0",
     {299.5, 10, 320, 40},
     kTile,
     Outcome::kKept,
     0,
     10,
     20,
     40},
    {"infinite box bounded by the tile",
     {-kInf, -kInf, kInf, kInf},
     TilePosition{0, 0, 40, 40},
     Outcome::kKept,
     0,
     0,
     40,
     40},
    {"infinite edge beyond the tile",
     {kInf, 10, kInf, 40},
     kTile,
     Outcome::kRemovedByOverlap},
    {"NaN x, y misses the tile",
     {kNaN, 500, 350, 520},
     kTile,
     Outcome::kRemovedByOverlap},
    {"NaN x, y inside", {kNaN, 10, 350, 40}, kTile, Outcome::kNotANumber},
    {"NaN y, x inside", {310, 10, 350, kNaN}, kTile, Outcome::kNotANumber},
};

// The outcome is compared for every row and the edges only for kept ones. The EXPECT macros do not
// stop the test, so one run reports all the rows that differ.
TEST(ClipBoxTest, FollowsTheArithmeticCaseByCase) {
  for (const Case& c : kCases) {
    const ClipResult r = clip_box(c.box, c.tile);
    EXPECT_EQ(r.outcome, c.outcome) << c.what;
    if (c.outcome == Outcome::kKept) {
      EXPECT_EQ(r.xmin, c.xmin) << c.what;
      EXPECT_EQ(r.ymin, c.ymin) << c.what;
      EXPECT_EQ(r.xmax, c.xmax) << c.what;
      EXPECT_EQ(r.ymax, c.ymax) << c.what;
    }
  }
  // The NaN sits in a different axis in each call, and the other axis meets the tile both times;
  // otherwise the outcome would be a miss and no edge would be named.
  EXPECT_STREQ(clip_box({kNaN, 10, 350, 40}, kTile).nan_edge, "xmin");
  EXPECT_STREQ(clip_box({310, kNaN, 350, 40}, kTile).nan_edge, "ymin");
}

// Checks the promised bounds and not exact values, so it holds for whichever boxes the rules keep.
TEST(ClipBoxTest, KeptBoxesLieWithinTheTile) {
  // A sweep of boxes across a tile: every kept box obeys the bounds.
  const TilePosition tile{100, 50, 160, 90};
  // The left edge runs from 80, which is 20 before the tile, to 178, which is past its right edge
  // at 160; the widths run from 0 to 46.75. The sweep so covers boxes that miss, cross either side
  // or lie within. The fractional steps bring truncation into play.
  for (double x = 80; x < 180; x += 3.5) {
    for (double w = 0; w < 50; w += 4.25) {
      const ClipResult r = clip_box({x, 40, x + w, 70}, tile);
      if (r.outcome != Outcome::kKept) continue;
      EXPECT_LE(0, r.xmin);
      // Strictly less, because a box whose integer width comes to 0 must have been removed by size
      // and not kept.
      EXPECT_LT(r.xmin, r.xmax);
      EXPECT_LE(r.xmax, tile.x2 - tile.x1);
      EXPECT_LE(0, r.ymin);
      EXPECT_LT(r.ymin, r.ymax);
      EXPECT_LE(r.ymax, tile.y2 - tile.y1);
    }
  }
}

// The document walk.

std::string voc(const std::string& objects) {
  // The objects go in as raw markup between the file name and the closing tag, so a caller
  // supplies well-formed XML along with its own white space.
  return "<annotation>\n\t<filename>a.jpg</filename>\n" + objects +
         "</annotation>";
}

// Name and coordinates are pasted without escaping. The leading tab and the final newline become
// text nodes around the object, which the exact comparisons below depend on.
std::string object(const char* name, const char* coords) {
  return std::string("\t<object><name>") + name + "</name><bndbox>" + coords +
         "</bndbox></object>\n";
}

// Runs parse, clip and serialize in one go. The name "a.xml" matters to no result here, since it
// appears only in error messages.
std::string clipped(const std::string& xml, const TilePosition& tile) {
  Document d = Document::parse(xml, "a.xml");
  clip_boxes(d, tile);
  return d.serialize();
}

// The limits themselves count as inside: an edge at 100 is not cut, one at 100.5 is. The reversed
// pair 100 to 0 must give the same answer as 0 to 100, or every box with swapped corners would be
// marked as cut.
TEST(ClipBoxTest, ABoxIsCutWhenItRunsPastThePartOfTheTileInThePicture) {
  struct Case {
    Box box;
    bool cut;
  } const kCases[] = {
      {{0, 0, 100, 100}, false},    // the tile's own extent
      {{100, 100, 0, 0}, false},    // edges in either order
      {{-1, 10, 50, 50}, true},     // past the left
      {{10, 10, 50, 100.5}, true},  // past the bottom
      {{10, 10, 101, 50}, true},    // past the right
  };
  // The local Case and kCases hide the ones of the same names above, so this loop sees only the
  // five rows of this test.
  for (const Case& c : kCases) {
    EXPECT_EQ(box_is_cut(c.box, TilePosition{0, 0, 100, 100}), c.cut)
        << c.box.xmin << " " << c.box.xmax;
  }
}

// One object is kept, one misses the tile and one is cut, so a single document shows rewriting and
// removal side by side.
TEST(ClipBoxesTest, RewritesKeptBoxesAndRemovesTheOthers) {
  const std::string xml =
      voc(object("car",
                 "<xmin>280</xmin><ymin>100</ymin><xmax>320</xmax>"
                 "<ymax>150</ymax>") +
          object("far",
                 "<xmin>100</xmin><ymin>50</ymin><xmax>250</xmax>"
                 "<ymax>200</ymax>") +
          object("cut",
                 "<xmin> 590.0 </xmin><ymin>10</ymin><xmax>700</xmax>"
                 "<ymax>40</ymax>"));
  // The white space on the two sides of the removed "far" is the same newline and tab, and just
  // one of the two remains, so no blank line is left behind. The padded " 590.0 " is read as a
  // number and replaced whole by 290, without its spaces.
  EXPECT_EQ(clipped(xml, kTile),
            voc(std::string("\t<object><name>car</name><bndbox updated=\"yes\">"
                            "<xmin>0</xmin><ymin>100</ymin><xmax>20</xmax>"
                            "<ymax>150</ymax></bndbox></object>\n\t") +
                "<object><name>cut</name><bndbox updated=\"yes\"><xmin>290"
                "</xmin><ymin>10</ymin><xmax>300</xmax><ymax>40</ymax>"
                "</bndbox></object>\n"));
}

// Pins how little the walk may touch: a document without objects must come back unchanged, and in
// one with objects just the box it clips may differ.
TEST(ClipBoxesTest, LeavesEverythingElseAsItWas) {
  // No objects: byte for byte the same.
  const std::string none =
      "<annotation a=\"1\">\n  <size><width>640</width></size>\n  "
      "<part>text<b/>tail &amp; more</part>\n</annotation>";
  EXPECT_EQ(clipped(none, kTile), none);

  // Only the first bndbox and first coordinates are read and rewritten;
  // a nested object is untouched; other attributes stay, updated is
  // overwritten.
  const std::string xml =
      "<annotation><object><bndbox updated=\"no\" k=\"v\"><xmin>310</xmin>"
      "<xmin>1</xmin><ymin>10</ymin><xmax>340</xmax><ymax>40</ymax>"
      "</bndbox><bndbox><xmin>0</xmin></bndbox></object>"
      "<group><object><bndbox><xmin>310</xmin><ymin>10</ymin><xmax>340</xmax>"
      "<ymax>40</ymax></bndbox></object></group></annotation>";
  // The first <xmin> goes from 310 to 10 while the second keeps its 1. The object inside <group>
  // would clip in the same way but is not a child of the root, so it keeps 310. The attribute
  // updated changes its value in place, ahead of k.
  EXPECT_EQ(clipped(xml, kTile),
            "<annotation><object><bndbox updated=\"yes\" k=\"v\"><xmin>10"
            "</xmin><xmin>1</xmin><ymin>10</ymin><xmax>40</xmax><ymax>40"
            "</ymax></bndbox><bndbox><xmin>0</xmin></bndbox></object>"
            "<group><object><bndbox><xmin>310</xmin><ymin>10</ymin><xmax>340"
            "</xmax><ymax>40</ymax></bndbox></object></group></annotation>");
}

// Each <bndbox/> here is empty and would raise an AttributeError if its object were read. Coming
// back unchanged therefore proves that the object was passed over, and not merely kept.
TEST(ClipBoxesTest, ObjectsInANamespaceAreNotObjects) {
  const std::string xml =
      "<annotation xmlns=\"urn:x\"><object><bndbox/></object></annotation>";
  EXPECT_EQ(clipped(xml, kTile), xml);
  const std::string prefixed =
      "<annotation xmlns:v=\"urn:x\"><v:object><bndbox/></v:object>"
      "</annotation>";
  EXPECT_EQ(clipped(prefixed, kTile), prefixed);
}

// Compares the exact message as well as the kind, because callers and users find the broken object
// by its position and name. Positions count from 1.
TEST(ClipBoxesTest, MalformedObjectsFailWithTheirKindAndPlace) {
  struct Failure {
    std::string objects;
    ErrorKind kind;
    const char* message;
  };
  // A box that clips without error. Placed in front of a broken object it shows that sound objects
  // count towards the position.
  const std::string good = object(
      "ok", "<xmin>310</xmin><ymin>10</ymin><xmax>340</xmax><ymax>40</ymax>");
  // An element without text is a type error, while one holding a single space has text that is no
  // number, a value error. The text "nan" does parse, and fails only later, at truncation, because
  // y 10 to 40 meets the tile.
  const Failure cases[] = {
      {good + "<object><name>dog</name></object>", ErrorKind::kAttribute,
       "a.xml: object 2 (\"dog\"): no <bndbox>"},
      {good + good + object("dog", "<xmin>1</xmin><ymin>1</ymin>"),
       ErrorKind::kAttribute,
       "a.xml: object 3 (\"dog\"): <bndbox> has no <xmax>"},
      {object("cat", "<ymin>1</ymin>"), ErrorKind::kAttribute,
       "a.xml: object 1 (\"cat\"): <bndbox> has no <xmin>"},
      {"<object><bndbox><xmin/><ymin>1</ymin><xmax>2</xmax><ymax>3</ymax>"
       "</bndbox></object>",
       ErrorKind::kType, "a.xml: object 1: <xmin> has no text"},
      {object("cat",
              "<xmin>1</xmin><ymin>1</ymin><xmax>0x10</xmax>"
              "<ymax>3</ymax>"),
       ErrorKind::kValue,
       "a.xml: object 1 (\"cat\"): <xmax> is not a number: '0x10'"},
      {object("cat",
              "<xmin>1</xmin><ymin> </ymin><xmax>2</xmax>"
              "<ymax>3</ymax>"),
       ErrorKind::kValue,
       "a.xml: object 1 (\"cat\"): <ymin> is not a number: ' '"},
      {object("nan",
              "<xmin>nan</xmin><ymin>10</ymin><xmax>340</xmax>"
              "<ymax>40</ymax>"),
       ErrorKind::kValue,
       "a.xml: object 1 (\"nan\"): cannot convert float NaN to integer for "
       "<xmin>"},
  };
  for (const Failure& f : cases) {
    Document d = Document::parse(voc(f.objects), "a.xml");
    // Caught through the base class, so one handler serves all three kinds and kind() tells them
    // apart. A call that does not throw is recorded as a failure and the loop goes on.
    try {
      clip_boxes(d, kTile);
      ADD_FAILURE() << f.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), f.kind) << f.message;
      EXPECT_STREQ(e.what(), f.message);
    }
  }
}

// Follows the way a driver uses BoxSet: read the boxes once, then clip and apply them to a fresh
// copy for each tile.
TEST(BoxSetTest, ClipsACopyPerTileFromOneRead) {
  const Document original = Document::parse(
      voc(object("a",
                 "<xmin>10</xmin><ymin>10</ymin><xmax>40</xmax>"
                 "<ymax>40</ymax>") +
          object("b",
                 "<xmin>330</xmin><ymin>10</ymin><xmax>360</xmax>"
                 "<ymax>40</ymax>")),
      "a.xml");
  const BoxSet boxes(original);
  ASSERT_EQ(boxes.size(), 2u);
  // The tiles meet at x = 320. Box a ends at 40 and belongs to the left one, box b starts at 330
  // and belongs to the right one, so each apply() keeps exactly one object.
  const TilePosition left{0, 0, 320, 240}, right{320, 0, 640, 240};
  Document d1 = original.copy();
  EXPECT_EQ(boxes.apply(d1, boxes.clip(left)), 1u);
  Document d2 = original.copy();
  EXPECT_EQ(boxes.apply(d2, boxes.clip(right)), 1u);
  Document direct = original.copy();
  clip_boxes(direct, right);
  // Reading once and clipping a copy must give the same text as running the whole operation on one
  // document.
  EXPECT_EQ(d2.serialize(), direct.serialize());
  // Box b moves from 330 to 360 onto 10 to 40, the very numbers of box a, so the two results
  // differ by the object's name and not by coordinates.
  EXPECT_NE(d1.serialize(), d2.serialize());
  // The original is untouched.
  EXPECT_EQ(BoxSet(original).size(), 2u);
}

// A NaN is not refused when the document is read. The error belongs to the tile where the value
// would be needed, so other tiles of the same picture can still be clipped.
TEST(BoxSetTest, ANaNBoxFailsOnlyWhereItsOtherAxisMeetsTheTile) {
  const BoxSet boxes(Document::parse(
      voc(object("n",
                 "<xmin>NaN</xmin><ymin>10</ymin><xmax>40</xmax>"
                 "<ymax>40</ymax>")),
      "a.xml"));
  // The box spans y 10 to 40 and this tile starts at y = 100, so the miss is settled before the
  // NaN matters. The next tile starts at y = 0 and does meet it.
  EXPECT_EQ(boxes.clip({0, 100, 50, 200})[0].outcome,
            Outcome::kRemovedByOverlap);
  EXPECT_THROW(boxes.clip({0, 0, 50, 50}), ValueError);
}

}  // namespace
}  // namespace morvell

namespace morvell {
namespace {

// One row of the visibility table. The flags and edges count only when the outcome is kKept.
struct VisibilityCase {
  const char* what;
  Box box;
  KeepRule rule;
  Outcome outcome;
  bool truncated = false, difficult = false;
  std::int64_t xmin = 0, ymin = 0, xmax = 0, ymax = 0;  // when kept
};

// Tile (100, 0)-(200, 100); a 20 x 10 box of area 200 cut at x = 100.
const TilePosition kVisTile{100, 0, 200, 100};
const KeepRule kHalf{0.5, false};
// The same threshold as kHalf, but a box that meets the tile and falls short is kept and marked
// instead of dropped.
const KeepRule kHalfDifficult{0.5, true};

// The share is the area inside the tile over the whole area: 90 to 110 has 100 of 200 inside,
// exactly 0.5, and is kept; 89 to 109 has 90 of 200, or 0.45, and falls short. Touching the tile
// along an edge counts as a miss here, unlike the inclusive overlap of clip_box(). Marking as
// difficult rescues neither a miss nor a box without area. Rounding goes outward, so 150.5 to
// 160.7 becomes 50 to 61.
const VisibilityCase kVisibilityCases[] = {
    {"exactly at V",
     {90, 10, 110, 20},
     kHalf,
     Outcome::kKept,
     true,
     false,
     0,
     10,
     10,
     20},
    {"just below V", {89, 10, 109, 20}, kHalf, Outcome::kRemovedByVisibility},
    {"just below V, difficult",
     {89, 10, 109, 20},
     kHalfDifficult,
     Outcome::kKept,
     true,
     true,
     0,
     10,
     9,
     20},
    {"whole inside",
     {120, 10, 140, 20},
     kHalf,
     Outcome::kKept,
     false,
     false,
     20,
     10,
     40,
     20},
    {"V of 1 and whole",
     {100, 0, 200, 100},
     KeepRule{1, false},
     Outcome::kKept,
     false,
     false,
     0,
     0,
     100,
     100},
    {"V of 1 and cut by a pixel",
     {100, 0, 201, 100},
     KeepRule{1, false},
     Outcome::kRemovedByVisibility},
    {"misses the tile",
     {10, 10, 90, 20},
     kHalfDifficult,
     Outcome::kRemovedByOverlap},
    {"touches the edge only",
     {80, 10, 100, 20},
     kHalfDifficult,
     Outcome::kRemovedByOverlap},
    {"no area", {120, 10, 140, 10}, kHalfDifficult, Outcome::kRemovedBySize},
    {"not a number", {kNaN, 10, 140, 20}, kHalf, Outcome::kRemovedBySize},
    {"infinite", {120, 10, kInf, 20}, kHalf, Outcome::kRemovedBySize},
    {"reversed pairs",
     {110, 20, 90, 10},
     kHalf,
     Outcome::kKept,
     true,
     false,
     0,
     10,
     10,
     20},
    {"fractions round outward",
     {150.5, 10.2, 160.7, 19.9},
     kHalf,
     Outcome::kKept,
     false,
     false,
     50,
     10,
     61,
     20},
    {"elongated boxes are kept",
     {100, 10, 200, 11},
     kHalf,
     Outcome::kKept,
     false,
     false,
     0,
     10,
     100,
     11},
};

TEST(VisibilityClipTest, KeepsByTheShareOfTheAreaInsideTheTile) {
  for (const VisibilityCase& c : kVisibilityCases) {
    const ClipResult r = visibility_clip(c.box, kVisTile, c.rule);
    EXPECT_EQ(r.outcome, c.outcome) << c.what;
    if (c.outcome != Outcome::kKept) continue;
    EXPECT_EQ(r.truncated, c.truncated) << c.what;
    EXPECT_EQ(r.difficult, c.difficult) << c.what;
    // Comparing the four edges as one vector makes a failure print the whole box at once.
    EXPECT_EQ((std::vector<std::int64_t>{r.xmin, r.ymin, r.xmax, r.ymax}),
              (std::vector<std::int64_t>{c.xmin, c.ymin, c.xmax, c.ymax}))
        << c.what;
  }
}

// Object a is cut at exactly half, b is cut below half, and c lies wholly inside, so the flags can
// be told apart in one document.
TEST(VisibilityClipTest, MarksTruncatedWhereItExistsAndDifficultAlways) {
  Document doc = Document::parse(
      "<annotation><object><name>a</name><truncated>0</truncated>"
      "<difficult>0</difficult><bndbox><xmin>90</xmin><ymin>10</ymin>"
      "<xmax>110</xmax><ymax>20</ymax></bndbox></object>"
      "<object><name>b</name><bndbox><xmin>89</xmin><ymin>10</ymin>"
      "<xmax>109</xmax><ymax>20</ymax></bndbox></object>"
      "<object><name>c</name><truncated>0</truncated><bndbox><xmin>120</xmin>"
      "<ymin>10</ymin><xmax>140</xmax><ymax>20</ymax></bndbox></object>"
      "</annotation>",
      "t.xml");
  const BoxSet boxes(doc);
  // The boxes were read before the document is changed, and apply() matches results to objects by
  // order. Clipping and applying to the document that was read is allowed, as here.
  EXPECT_EQ(boxes.apply(doc, boxes.clip(kVisTile, kHalfDifficult)), 3u);
  // Object a has its <truncated> set to 1. Object b was cut too but has no such element and gets
  // none, while the <difficult> it lacks is added after its box. Object c keeps its 0.
  EXPECT_EQ(doc.serialize(),
            "<annotation><object><name>a</name><truncated>1</truncated>"
            "<difficult>0</difficult><bndbox updated=\"yes\"><xmin>0</xmin>"
            "<ymin>10</ymin><xmax>10</xmax><ymax>20</ymax></bndbox></object>"
            "<object><name>b</name><bndbox updated=\"yes\"><xmin>0</xmin>"
            "<ymin>10</ymin><xmax>9</xmax><ymax>20</ymax></bndbox>"
            "<difficult>1</difficult></object>"
            "<object><name>c</name><truncated>0</truncated><bndbox "
            "updated=\"yes\"><xmin>20</xmin><ymin>10</ymin><xmax>40</xmax>"
            "<ymax>20</ymax></bndbox></object></annotation>");
}

// Two readers have to agree: BoxSet, which works on the parsed tree, and voc_class_names(), which
// scans. A change to the rule for names in one of them has to be made in the other.
TEST(VocClassNamesTest, AreTheNamesBoxSetReadsFromTheTree) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  };
  // Names are stripped, and an object whose name is blank or absent adds nothing. In the encoding
  // cases the single byte e9 becomes the two bytes c3 a9 and 80 becomes e2 82 ac, so names come
  // out as UTF-8 whatever the file declares.
  const Case cases[] = {
      {"<annotation><object><name>dog</name></object><object><name> cat\n"
       "</name></object><object><name> </name></object><object/>"
       "</annotation>",
       {"dog", "cat"}},
      // Only each root object's first <name>, not its parts' nor a later
      // one; its text ends at its first child element.
      {"<a><object><part><name>hand</name></part><name>person</name>"
       "<name>other</name></object><object><name>do<b/>g</name></object>"
       "<name>root</name><group><object><name>deep</name></object></group>"
       "</a>",
       {"person", "do"}},
      // CDATA, entities and comments inside the text, as the tree has it.
      {"<!DOCTYPE a [<!ENTITY e 'o'>]><a><object><name><![CDATA[d]]>&e;"
       "<!-- x -->g</name></object></a>",
       {"dog"}},
      // Elements in a namespace are not the tags.
      {"<a xmlns:v='urn:x'><v:object><name>a</name></v:object><object>"
       "<v:name>b</v:name><name>c</name></object></a>",
       {"c"}},
      {"<a xmlns='urn:x'><object><name>a</name></object></a>", {}},
      {"<object><name>a</name></object>", {}},
      // Declared encodings, expat's own and the host's codecs.
      {"<?xml version='1.0' encoding='ISO-8859-1'?><a><object><name>caf\xe9"
       "</name></object></a>",
       {"caf\xc3\xa9"}},
      {"<?xml version='1.0' encoding='windows-1252'?><a><object><name>\x80"
       "</name></object></a>",
       {"\xe2\x82\xac"}},
  };
  testing::TempDir tmp;
  for (const Case& c : cases) {
    const std::string path = tmp.write("a.xml", c.text);
    const BoxSet boxes(Document::parse_file(path));
    std::vector<std::string> from_tree;
    for (std::size_t k = 0; k < boxes.size(); ++k) {
      // BoxSet keeps a nameless object with an empty class name, whereas the scan leaves it out,
      // so the empty ones are skipped before comparing.
      if (!boxes.object(k).class_name.empty()) {
        from_tree.push_back(boxes.object(k).class_name);
      }
    }
    // Both readers are held against the written list and not just against each other, so a mistake
    // they share would still show.
    EXPECT_EQ(from_tree, c.names) << c.text;
    EXPECT_EQ(voc_class_names(path), c.names) << c.text;
  }
}

// The texts break in different ways: a tag left open, an entity that is not declared, and an
// unknown encoding. The scan must report each one just as the full parser does.
TEST(VocClassNamesTest, FailsAsTheParserDoes) {
  testing::TempDir tmp;
  for (const char* text :
       {"<a><object><name>a</name></a>",
        "<!DOCTYPE a SYSTEM 'a.dtd'><a><object><name>&u;</name></object></a>",
        "<?xml version='1.0' encoding='klingon'?><a/>"}) {
    const std::string path = tmp.write("bad.xml", text);
    // The presets can match no real error text, which starts with a number. If neither call threw,
    // the two would be equal, and the EXPECT_NE below is what catches that.
    std::string want = "(none)", got = "(none)";
    try {
      Document::parse_file(path);
    } catch (const Error& e) {
      // Kind and message are joined into one string, so a single comparison covers both.
      want = std::to_string(static_cast<int>(e.kind())) + " " + e.what();
    }
    try {
      voc_class_names(path);
    } catch (const Error& e) {
      got = std::to_string(static_cast<int>(e.kind())) + " " + e.what();
    }
    EXPECT_NE(want, "(none)") << text;
    EXPECT_EQ(got, want) << text;
  }
  try {
    voc_class_names(tmp / "missing.xml");
    ADD_FAILURE();
  } catch (const OSError& e) {
    // A file that cannot be opened is an OSError carrying the path, not a parse error.
    EXPECT_EQ(e.path(), tmp / "missing.xml");
  }
}

// The elements are looked up at the root only and none is created: a <size> without <width> stays
// without, and a <filename> inside an object is left alone. An empty <filename/> or <width/> does
// receive its text.
TEST(SetTileFieldsTest, SizeAndFilenameDescribeTheTileAndNothingElseChanges) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"<annotation><folder>VOC</folder><filename>a.jpg</filename><path>/x/"
       "a.jpg</path><size><width>640</width><height>480</height><depth>3"
       "</depth></size></annotation>",
       "<annotation><folder>VOC</folder><filename>a-3.jpg</filename><path>/x/"
       "a.jpg</path><size><width>200</width><height>100</height><depth>3"
       "</depth></size></annotation>"},
      {"<annotation><size><depth>3</depth></size></annotation>",
       "<annotation><size><depth>3</depth></size></annotation>"},
      {"<annotation><object><filename>x</filename></object></annotation>",
       "<annotation><object><filename>x</filename></object></annotation>"},
      {"<annotation><filename/><size><width/></size></annotation>",
       "<annotation><filename>a-3.jpg</filename><size><width>200</width>"
       "</size></annotation>"},
  };
  for (const auto& c : cases) {
    Document doc = Document::parse(c.in, "t.xml");
    set_tile_fields(doc, 200, 100, "a-3.jpg");
    EXPECT_EQ(doc.serialize(), c.out) << c.in;
  }
}

}  // namespace
}  // namespace morvell
