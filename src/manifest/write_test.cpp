/*
 * Checks the manifest writer in two ways: against exact text, and by reading its output back with
 * Manifest::parse. The text checks pin the quoting, the head and the rows of both formats. The
 * round trips join head and rows as a caller would and compare the tiles read with the rows given.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/version.h"
#include "manifest/manifest.h"

namespace morvell {
namespace {

TEST(ManifestWriteTest, CsvFieldsAreQuotedOnlyWhereTheyMustBe) {
  // An empty field stays empty; it does not become a pair of quotes.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"000123-4", "000123-4"},
      {"a b", "a b"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_field(c.in), c.out) << c.in;
}

TEST(ManifestWriteTest, TheHeadAndTheRows) {
  EXPECT_EQ(manifest_head({"mode size", "--tile-size 320"}),
            "# morvell " + std::string(kVersion) +
                "\n# mode size\n# --tile-size 320\n" + kManifestHeader + "\n");
  // The row holds no width or height: 10 and 20 come from 15 - 5 and 26 - 6.
  EXPECT_EQ(manifest_row({"b,c-5", "b,c", {5, 6, 15, 26}, 30, 40, 0, true}),
            "\"b,c-5\",\"b,c\",5,6,15,26,10,20,30,40,0,1\n");
}

// What the writer writes, the reader reads back as it was given, whatever
// the names hold that CSV has to quote.
TEST(ManifestWriteTest, TheReaderReadsWhatTheWriterWrites) {
  // The pad tile runs past its 30x40 source, to x2 = 40 and y2 = 60, which is allowed because it
  // starts inside. The carriage return inside a name has to survive, unlike one that ends a line.
  const std::vector<ManifestRow> rows = {
      {"a-0", "a", {0, 0, 10, 20}, 30, 40, 2, false},
      {"a-1", "a", {20, 20, 40, 60}, 30, 40, 0, true},  // a pad tile
      {"b,c-5", "b,c", {5, 6, 15, 26}, 30, 40, 1, false},
      {"say \"hi\"-0", "say \"hi\"", {0, 0, 8, 8}, 8, 8, 3, false},
      {"sub/d e-0", "sub/d e", {0, 0, 8, 8}, 9, 9, 0, false},
      {"cr\rin-0", "cr\rin", {1, 1, 5, 5}, 9, 9, 0, false},
  };
  std::string text = manifest_head({"mode grid, splits 2", "--shard 1/2"});
  for (const ManifestRow& row : rows) text += manifest_row(row);
  const Manifest m = Manifest::parse(text, "m.csv");
  EXPECT_EQ(m.version(), kVersion);
  // The loop indexes tiles() by the row's place, so a wrong count has to stop the test here.
  ASSERT_EQ(m.tiles().size(), rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const ManifestRow& r = rows[k];
    const ManifestTile& t = m.tiles()[k];
    SCOPED_TRACE(r.tile);
    EXPECT_EQ(t.name, r.tile);
    EXPECT_EQ(t.sample, r.sample);
    EXPECT_EQ(TilePosition({t.x1, t.y1, t.x2, t.y2}), r.position);
    EXPECT_EQ(t.width, r.position.x2 - r.position.x1);
    EXPECT_EQ(t.height, r.position.y2 - r.position.y1);
    EXPECT_EQ(t.source_width, r.source_width);
    EXPECT_EQ(t.source_height, r.source_height);
    EXPECT_EQ(t.boxes, static_cast<std::int64_t>(r.boxes));
    EXPECT_EQ(t.empty, r.empty);
    // Checked through sample_index, since a-0 and a-1 share one sample and its place is not k.
    EXPECT_EQ(m.samples()[t.sample_index].name, r.sample);
  }
}

TEST(ManifestWriteTest, Format2WritesTheScale) {
  const std::string head = manifest_head({"--scales 0.5,1"}, true);
  // Skips the first line, which changes with kVersion.
  EXPECT_EQ(head.substr(head.find('\n') + 1),
            "# manifest 2\n# --scales 0.5,1\n" +
                std::string(kScaledManifestHeader) + "\n");
  const ManifestRow row{"a-s0.5-0", "a", {0, 0, 50, 40}, 200,
                        100,        1,   false,          0.5};
  EXPECT_EQ(manifest_row(row, true),
            "a-s0.5-0,a,0,0,50,40,50,40,200,100,1,0,0.5\n");
  // Without `scaled` the same row loses its scale field and nothing else.
  EXPECT_EQ(manifest_row(row), "a-s0.5-0,a,0,0,50,40,50,40,200,100,1,0\n");
  const Manifest m = Manifest::parse(head + manifest_row(row, true), "m");
  EXPECT_EQ(m.tiles()[0].scale, 0.5);
  // 200 wide at scale 0.5.
  EXPECT_EQ(m.tiles()[0].picture_width, 100);
}

}  // namespace
}  // namespace morvell
