/*
 * Pins the VOC, YOLO and COCO output for one small manifest and one fixed list of merged
 * detections. The text functions are checked in memory, with COCO mostly parsed back as JSON; the
 * last test sends the same data through write_merged and reads files back. Detections pair with
 * samples by position, so manifest and list must change together.
 */
#include "merge/output.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "host/paths.h"
#include "test_support/temp_dir.h"

namespace morvell::merge {
namespace {

// The second sample's name holds a slash, which needs a subdirectory, and an ampersand, which XML
// must escape but a path keeps.
Manifest manifest() {
  return Manifest::parse(
      "# morvell 0.1.0\n"
      "tile,sample,x1,y1,x2,y2,width,height,source_width,source_height,"
      "boxes,empty\n"
      "a-0,a,0,0,200,100,200,100,200,100,1,0\n"
      "sub/b&c-0,sub/b&c,0,0,50,40,50,40,50,40,0,1\n",
      "m.csv");
}

// The numbers are exact in binary, so they compare without a tolerance. Class 1 with the lower
// score comes first, so sorting by class or score would show.
const std::vector<std::vector<MergedDetection>> kMerged = {
    {{{10, 20, 50.5, 60}, 0.875, 1}, {{0, 0, 200, 100}, 1.0, 0}},
    {},
};

TEST(OutputTest, VocText) {
  const Manifest m = manifest();
  EXPECT_EQ(voc_text(m.samples()[0], {"car", "a<b>"}, kMerged[0], {}),
            "<annotation>\n"
            "  <filename>a.jpg</filename>\n"
            "  <size>\n"
            "    <width>200</width>\n"
            "    <height>100</height>\n"
            "  </size>\n"
            "  <object>\n"
            "    <name>a&lt;b&gt;</name>\n"
            "    <score>0.875</score>\n"
            "    <bndbox>\n"
            "      <xmin>10</xmin>\n"
            "      <ymin>20</ymin>\n"
            "      <xmax>50.5</xmax>\n"
            "      <ymax>60</ymax>\n"
            "    </bndbox>\n"
            "  </object>\n"
            "  <object>\n"
            "    <name>car</name>\n"
            "    <score>1</score>\n"
            "    <bndbox>\n"
            "      <xmin>0</xmin>\n"
            "      <ymin>0</ymin>\n"
            "      <xmax>200</xmax>\n"
            "      <ymax>100</ymax>\n"
            "    </bndbox>\n"
            "  </object>\n"
            "</annotation>\n");
}

TEST(OutputTest, YoloTextIsNormalisedByTheSource) {
  const Manifest m = manifest();
  // First box: cx = (10 + 50.5) / 2 / 200 = 0.15125 and w = 40.5 / 200 = 0.2025; y values divide
  // by the height, 100.
  EXPECT_EQ(yolo_text(m.samples()[0], kMerged[0]),
            "1 0.151250 0.400000 0.202500 0.400000 0.875000\n"
            "0 0.500000 0.500000 1.000000 1.000000 1.000000\n");
  EXPECT_EQ(yolo_text(m.samples()[1], {}), "");
}

TEST(OutputTest, CocoTextParses) {
  const Manifest m = manifest();
  const auto doc = nlohmann::json::parse(coco_text(m, kMerged, {".png"}));
  ASSERT_TRUE(doc.is_array());
  // One entry per detection; the empty sample adds none.
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0]["file_name"], "a.png");
  EXPECT_EQ(doc[0]["category_id"], 1);
  // Width and height, not the far corner: 50.5 - 10 = 40.5.
  EXPECT_EQ(doc[0]["bbox"], nlohmann::json({10.0, 20.0, 40.5, 40.0}));
  EXPECT_EQ(doc[0]["score"], 0.875);
  EXPECT_EQ(coco_text(m, {{}, {}}, {}), "[]\n");
}

TEST(OutputTest, EverySampleGetsItsFile) {
  morvell::testing::TempDir dir;
  const Manifest m = manifest();
  DetectionSet set;
  set.names = {"car", "boat"};
  write_merged(Format::kVoc, dir / "out", m, set, kMerged, {});
  EXPECT_TRUE(path_exists(dir / "out/a.xml"));
  EXPECT_EQ(read_file(dir / "out/sub/b&c.xml"),
            "<annotation>\n  <filename>sub/b&amp;c.jpg</filename>\n  <size>\n"
            "    <width>50</width>\n    <height>40</height>\n  </size>\n"
            "</annotation>\n");
  write_merged(Format::kYolo, dir / "yolo", m, set, kMerged, {});
  EXPECT_EQ(read_file(dir / "yolo/sub/b&c.txt"), "");
  write_merged(Format::kCoco, dir / "r.json", m, set, kMerged, {});
  EXPECT_EQ(nlohmann::json::parse(read_file(dir / "r.json")).size(), 2u);
  EXPECT_EQ(list_dir(dir.path()).size(), 3u);  // no temporaries left
}

}  // namespace
}  // namespace morvell::merge
