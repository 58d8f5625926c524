/*
 * Checks Manifest::parse by handing it whole manifests as strings. The good cases compare the
 * tiles and samples that come back, in both formats, with georef lines, and from text made by the
 * writer's own functions. The bad cases sit in one table that a single test walks, comparing the
 * exact text of the ValueError. Most inputs are a shared head with rows appended, so the line
 * numbers expected in tiles and messages depend on how many lines that head has.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "host/errors.h"
#include "manifest/manifest.h"

namespace morvell {
namespace {

const std::string kHead =
    "# morvell 0.1.0\n"
    "# --tile-size 320 --overlap 0.25\n"
    "tile,sample,x1,y1,x2,y2,width,height,source_width,source_height,boxes,"
    "empty\n";

TEST(ManifestTest, ReadsRowsAndSamples) {
  // The rows mix the line ends and quoting that have to parse: one ends in "\r\n", one has commas
  // inside quoted fields, and the last has no newline at all.
  const Manifest m =
      Manifest::parse(kHead +
                          "a-0,a,0,0,320,320,320,320,500,400,2,0\r\n"
                          "a-1,a,180,0,500,320,320,320,500,400,0,1\n"
                          "\"b,1-0\",\"b,1\",0,0,100,90,100,90,100,90,1,0\n"
                          "sub/c-3,sub/c,240,0,560,320,320,320,500,300,1,0",
                      "m.csv");
  EXPECT_EQ(m.version(), "0.1.0");
  // ASSERT rather than EXPECT, since the checks below index into both vectors.
  ASSERT_EQ(m.tiles().size(), 4u);
  ASSERT_EQ(m.samples().size(), 3u);
  const ManifestTile& t = m.tiles()[1];
  EXPECT_EQ(t.name, "a-1");
  EXPECT_EQ(t.x1, 180);
  EXPECT_EQ(t.x2, 500);
  EXPECT_EQ(t.source_width, 500);
  EXPECT_TRUE(t.empty);
  // Lines count from 1 over the whole text: three of head, then a-0 on 4 and a-1 on 5.
  EXPECT_EQ(t.line, 5u);
  EXPECT_EQ(m.tiles()[2].name, "b,1-0");
  EXPECT_EQ(m.samples()[1].name, "b,1");
  // A sample lists its tiles as indices into tiles(), in row order.
  EXPECT_EQ(m.samples()[0].tiles, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(m.samples()[2].width, 500);
  // find() takes a tile's name and gives its index in tiles(); an unknown name gives nullopt, not
  // an error.
  EXPECT_EQ(m.find("sub/c-3"), std::optional<std::size_t>(3));
  EXPECT_EQ(m.find("a-9"), std::nullopt);
}

// Rows as the writer writes them, georef lines and names that start with
// '#' among them, read back as the tiles written.
TEST(ManifestTest, ReadsWhatTheWriterWrites) {
  // csv_field() does not quote for '#', so this row's text begins "#1-0,#1,". Below the header row
  // the reader has to take it as a tile and not as a comment.
  ManifestRow hash{"#1-0", "#1", {0, 0, 10, 10}, 20, 20, 1, false};
  // The commas and quotes in the CRS force csv_field() to quote the field and double its quotes.
  hash.crs = "GEOGCRS[\"WGS 84\",ID[\"EPSG\",4326]]";
  hash.geotransform = {500000, 0.5, 0, 4100000, 0, -0.5};
  const ManifestRow second{"#1-1", "#1", {10, 0, 20, 10}, 20, 20, 0, true};
  // Harder than "#1-0": the row begins with "# ", just as the comment and georef lines do.
  const ManifestRow spaced{"# 2-0", "# 2", {0, 0, 5, 5}, 5, 5, 0, false};
  const ManifestRow plain{"c-0", "c", {0, 0, 5, 5}, 5, 5, 2, false};
  const std::string text = manifest_head({"--tile-size 10"}) +
                           manifest_georef_line(hash) + manifest_row(hash) +
                           manifest_row(second) + manifest_row(spaced) +
                           manifest_row(plain);
  const Manifest m = Manifest::parse(text, "m.csv");
  ASSERT_EQ(m.tiles().size(), 4u);
  EXPECT_EQ(m.tiles()[0].name, "#1-0");
  // Version line, one comment and the header make three lines, and the georef line is the fourth.
  // It takes a line number but adds no tile, so this tile still has index 0.
  EXPECT_EQ(m.tiles()[0].line, 5u);
  EXPECT_EQ(m.tiles()[1].x1, 10);
  EXPECT_TRUE(m.tiles()[1].empty);
  EXPECT_EQ(m.tiles()[2].sample, "# 2");
  EXPECT_EQ(m.tiles()[3].boxes, 2);
  ASSERT_EQ(m.samples().size(), 3u);
  EXPECT_EQ(m.samples()[0].tiles, (std::vector<std::size_t>{0, 1}));
}

TEST(ManifestTest, VersionLines) {
  // Major and minor have to match 0.1 while the last number is free, so 0.1.12 passes and 0.2.0
  // does not. A bare "0" lacks the parts to compare and is refused.
  EXPECT_TRUE(manifest_version_supported("0.1.0"));
  EXPECT_TRUE(manifest_version_supported("0.1.12"));
  EXPECT_FALSE(manifest_version_supported("0.2.0"));
  EXPECT_FALSE(manifest_version_supported("1.1.0"));
  EXPECT_FALSE(manifest_version_supported("0"));
  const std::string row = "a-0,a,0,0,10,10,10,10,10,10,0,0\n";
  const std::string header =
      "tile,sample,x1,y1,x2,y2,width,height,source_width,source_height,"
      "boxes,empty\n";
  // The version may also come as a "version" comment, with ':' or '=', with or without a space
  // after '#', and below other comments.
  EXPECT_EQ(Manifest::parse("# version: 0.1.3\n" + header + row, "m").version(),
            "0.1.3");
  EXPECT_EQ(Manifest::parse("# recipe\n#version = 0.1.0\n" + header + row, "m")
                .version(),
            "0.1.0");
}

const std::string kScaledHead =
    "# morvell 0.1.0\n"
    "# manifest 2\n"
    "tile,sample,x1,y1,x2,y2,width,height,source_width,source_height,boxes,"
    "empty,scale\n";

TEST(ManifestTest, ReadsFormat2sScales) {
  // Tile coordinates are in the scaled picture, not in the source. At scale 1.5 the 500x400 source
  // becomes 750x600, which is why the second row may reach x2 = 750.
  const Manifest m =
      Manifest::parse(kScaledHead +
                          "a-s0.5-0,a,0,0,250,200,250,200,500,400,1,0,0.5\n"
                          "a-s1.5-1,a,430,0,750,320,320,320,500,400,0,0,1.5\n"
                          "a-s1-0,a,0,0,320,320,320,320,500,400,0,0,1\n",
                      "m.csv");
  EXPECT_EQ(m.format(), 2);
  ASSERT_EQ(m.tiles().size(), 3u);
  // Three scales of one source are still one sample.
  ASSERT_EQ(m.samples().size(), 1u);
  struct Want {
    double scale;
    std::int64_t picture_width, picture_height;
  };
  const Want want[] = {{0.5, 250, 200}, {1.5, 750, 600}, {1, 500, 400}};
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(m.tiles()[k].scale, want[k].scale);
    EXPECT_EQ(m.tiles()[k].picture_width, want[k].picture_width);
    EXPECT_EQ(m.tiles()[k].picture_height, want[k].picture_height);
    // The source size stays as written at every scale; only the picture size follows the scale.
    EXPECT_EQ(m.tiles()[k].source_width, 500);
  }
  // Format 1 has every tile at scale 1, in the source itself.
  const Manifest one =
      Manifest::parse(kHead + "a-0,a,0,0,320,320,320,320,500,400,2,0\n", "m");
  EXPECT_EQ(one.format(), 1);
  EXPECT_EQ(one.tiles()[0].scale, 1.0);
  EXPECT_EQ(one.tiles()[0].picture_width, 500);
}

// A manifest that has to be refused. `what` only labels a failure in the trace; `message` is the
// whole text of the error, file name and line included.
struct BadCase {
  const char* what;
  std::string text;
  const char* message;
};

const std::string kRowsHeader =
    "tile,sample,x1,y1,x2,y2,width,height,source_width,source_height,boxes,"
    "empty\n";

// The texts are joined from kHead, kScaledHead and kRowsHeader during static initialization, which
// follows the order of definition within a file, so those strings have to stay above this table.
// After kHead the first line is 4 and a second one 5, whether it is a tile, a georef line or
// blank. In the 64-bit width case, x2 - x1 is -2^63 - 1, which wraps to 2^63 - 1, the very width
// the row claims; a plain subtraction would accept it.
const BadCase kBad[] = {
    {"empty", "", "m.csv: no header row (an empty manifest)"},
    {"another version", "# morvell 0.2.0\n" + kRowsHeader,
     "m.csv:1: written by morvell 0.2.0, this morvell-merge (0.1.0) reads "
     "manifests of 0.1.x"},
    {"no version", "# recipe\n" + kRowsHeader,
     "m.csv:2: no version line (\"# morvell VERSION\") before the header row"},
    {"another header", "# morvell 0.1.0\ntile,sample,x,y\n",
     "m.csv:2: expected the header row "
     "\"tile,sample,x1,y1,x2,y2,width,height,source_width,source_height,"
     "boxes,empty\", found 'tile,sample,x,y'"},
    {"a short row", kHead + "a-0,a,0,0,10,10,10,10,10,10,0\n",
     "m.csv:4: expected 12 fields, found 11"},
    {"a blank line between rows",
     kHead + "a-0,a,0,0,10,10,10,10,10,10,0,0\n\na-1,a,0,0,10,10,10,10,10,10,"
             "0,0\n",
     "m.csv:5: expected 12 fields, found 1"},
    {"no number", kHead + "a-0,a,0,0,1O,10,10,10,10,10,0,0\n",
     "m.csv:4: x2 is not an integer: '1O'"},
    {"width disagrees", kHead + "a-0,a,0,0,10,10,11,10,10,10,0,0\n",
     "m.csv:4: the rectangle (0, 0, 10, 10) is not 11x10"},
    // x2 - x1 beyond 64 bits, which wraps round to the width.
    {"a rectangle of no 64-bit width",
     kHead + "a-0,a,1,0,-9223372036854775808,10,9223372036854775807,10,10,10,"
             "0,0\n",
     "m.csv:4: the rectangle (1, 0, -9223372036854775808, 10) is not "
     "9223372036854775807x10"},
    {"a rectangle of no 64-bit height",
     kHead + "a-0,a,0,-1,10,9223372036854775807,10,9223372036854775807,10,10,"
             "0,0\n",
     "m.csv:4: the rectangle (0, -1, 10, 9223372036854775807) is not "
     "10x9223372036854775807"},
    {"no pixels", kHead + "a-0,a,0,0,0,10,0,10,10,10,0,0\n",
     "m.csv:4: a tile of 0x10 pixels"},
    {"outside", kHead + "a-0,a,10,0,20,10,10,10,10,10,0,0\n",
     "m.csv:4: the tile starts outside its source picture"},
    {"empty flag", kHead + "a-0,a,0,0,10,10,10,10,10,10,0,2\n",
     "m.csv:4: empty is neither 0 nor 1: 2"},
    {"two sizes of a sample",
     kHead + "a-0,a,0,0,10,10,10,10,10,10,0,0\na-1,a,0,0,10,10,10,10,20,10,0,"
             "0\n",
     "m.csv:5: sample 'a' is 20x10 here but 10x10 on line 4"},
    {"a tile twice",
     kHead + "a-0,a,0,0,10,10,10,10,10,10,0,0\na-0,a,0,0,10,10,10,10,10,10,0,"
             "0\n",
     "m.csv:5: tile 'a-0' is already on line 4"},
    {"unterminated quote", kHead + "\"a-0,a,0,0,10,10,10,10,10,10,0,0\n",
     "m.csv:4: unterminated quote"},
    {"a sample out of the output",
     kHead + "x-0,../x,0,0,10,10,10,10,10,10,0,0\n",
     "m.csv:4: sample name '../x' is absolute or has a '..' component"},
    {"an absolute sample", kHead + "x-0,/tmp/x,0,0,10,10,10,10,10,10,0,0\n",
     "m.csv:4: sample name '/tmp/x' is absolute or has a '..' component"},
    {"a georef line short of its CRS",
     kHead + "# georef,a,0,1,0,0,0,-1\na-0,a,0,0,10,10,10,10,10,10,0,0\n",
     "m.csv:4: a georef line has 9 fields (georef, sample, six numbers of "
     "the geotransform, the CRS), not 8"},
    {"a georef number that is none",
     kHead + "# georef,a,0,1,0,0,0,x,EPSG:32633\n",
     "m.csv:4: georef T5 is not a finite number: 'x'"},
    {"a georef line without a CRS", kHead + "# georef,a,0,1,0,0,0,-1,\n",
     "m.csv:4: a georef line without a CRS"},
    {"two georef lines of a sample",
     kHead + "# georef,a,0,1,0,0,0,-1,C\n# georef,a,5,1,0,0,0,-1,C\n",
     "m.csv:5: sample 'a' has another georef line on line 4"},
    {"a later format", "# morvell 0.1.0\n# manifest 3\n" + kRowsHeader,
     "m.csv:2: manifest format '3', this morvell-merge (0.1.0) reads formats "
     "1 to 2"},
    {"format 2 with format 1's header",
     "# morvell 0.1.0\n# manifest 2\n" + kRowsHeader,
     "m.csv:3: expected the header row "
     "\"tile,sample,x1,y1,x2,y2,width,height,source_width,source_height,"
     "boxes,empty,scale\" (manifest 2), found "
     "'tile,sample,x1,y1,x2,y2,width,height,source_width,source_height,"
     "boxes,empty'"},
    {"format 1 with a scale", kHead + "a-0,a,0,0,10,10,10,10,10,10,0,0,0.5\n",
     "m.csv:4: expected 12 fields, found 13"},
    {"format 2 without a scale",
     kScaledHead + "a-0,a,0,0,10,10,10,10,10,10,0,0\n",
     "m.csv:4: expected 13 fields, found 12"},
    {"a scale of 0", kScaledHead + "a-0,a,0,0,10,10,10,10,10,10,0,0,0\n",
     "m.csv:4: scale is not a number from 0 to 10: '0'"},
    {"a scale that is no number",
     kScaledHead + "a-0,a,0,0,10,10,10,10,10,10,0,0,x\n",
     "m.csv:4: scale is not a number from 0 to 10: 'x'"},
    // At scale 0.5 the 20x10 picture is 10x5: x1 = 10 lies past it.
    {"outside the scaled picture",
     kScaledHead + "a-0,a,10,0,20,10,10,10,20,10,0,0,0.5\n",
     "m.csv:4: the tile starts outside its source picture"},
};

// A georef line gives its sample a place on the map; other samples and
// other comments have none.
TEST(ManifestTest, GeorefLines) {
  // The georef line stands before any row of "b,1", so it has to be matched to the sample by name
  // once the rows are known.
  const Manifest m =
      Manifest::parse(kHead +
                          "# georef,\"b,1\",500000,0.25,0,4000000.5,0,-0.25,"
                          "\"PROJCRS[\"\"x\"\",1]\"\n"
                          "a-0,a,0,0,10,10,10,10,10,10,0,0\n"
                          "\"b,1-0\",\"b,1\",0,0,10,10,10,10,10,10,0,0\n",
                      "m.csv");
  ASSERT_EQ(m.samples().size(), 2u);
  // Sample "a" has no georef line, and its optional stays empty rather than holding zeros.
  EXPECT_FALSE(m.samples()[0].geotransform);
  ASSERT_TRUE(m.samples()[1].geotransform);
  // These numbers are exact in binary, so comparing the doubles with == holds.
  EXPECT_EQ(*m.samples()[1].geotransform,
            (std::array<double, 6>{500000, 0.25, 0, 4000000.5, 0, -0.25}));
  // The doubled quotes of the CSV field come back as single ones.
  EXPECT_EQ(m.samples()[1].crs, "PROJCRS[\"x\",1]");
}

TEST(ManifestTest, BadManifests) {
  for (const BadCase& c : kBad) {
    SCOPED_TRACE(c.what);
    // Only ValueError is caught. Another type of exception would end the test at this case, with
    // the later ones not run.
    try {
      Manifest::parse(c.text, "m.csv");
      // Reached only when parse() returned; without it a bad manifest that was accepted would pass
      // unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace morvell
