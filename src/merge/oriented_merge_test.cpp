// The merge of oriented detections: rotated objects cut by a seam joined
// back, NMM's union holding its group, detections clipped to the picture.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "annotation/convex.h"
#include "annotation/quadrilateral.h"
#include "merge/merge.h"

namespace morvell::merge {
namespace {

// A manifest of one sample of w x h with these tile rectangles.
Manifest manifest_of(int w, int h, const std::vector<std::vector<int>>& rects) {
  std::string text =
      "# morvell 0.1.0\n"
      "tile,sample,x1,y1,x2,y2,width,height,source_width,source_height,"
      "boxes,empty\n";
  for (std::size_t k = 0; k < rects.size(); ++k) {
    const auto& r = rects[k];
    text += "s-" + std::to_string(k) + ",s," + std::to_string(r[0]) + "," +
            std::to_string(r[1]) + "," + std::to_string(r[2]) + "," +
            std::to_string(r[3]) + "," + std::to_string(r[2] - r[0]) + "," +
            std::to_string(r[3] - r[1]) + "," + std::to_string(w) + "," +
            std::to_string(h) + ",1,0\n";
  }
  return Manifest::parse(text, "m.csv");
}

Polygon rotated(double cx, double cy, double w, double h, double degrees) {
  const double a = degrees * 3.14159265358979 / 180;
  const double c = std::cos(a), s = std::sin(a);
  Polygon out;
  for (const auto& [dx, dy] : {std::pair{-w / 2, -h / 2},
                               {w / 2, -h / 2},
                               {w / 2, h / 2},
                               {-w / 2, h / 2}}) {
    out.push_back(cx + dx * c - dy * s);
    out.push_back(cy + dx * s + dy * c);
  }
  return out;
}

// A detection of `corners` (source pixels) seen by tile `tile` of
// `manifest`: the part inside the tile, as four corners in tile pixels.
Detection seen(const Manifest& manifest, std::uint32_t tile,
               const Polygon& corners, double score) {
  const ManifestTile& t = manifest.tiles()[tile];
  const Polygon part = four_corners({clip_polygon(
      corners, double(t.x1), double(t.y1), double(t.x2), double(t.y2))});
  Detection d;
  d.oriented = true;
  d.tile = tile;
  d.score = score;
  for (std::size_t k = 0; k < 8; ++k) {
    d.corners[k] = part[k] - double(k % 2 == 0 ? t.x1 : t.y1);
  }
  d.box = {d.corners[0], d.corners[1], d.corners[0], d.corners[1]};
  for (std::size_t k = 2; k < 8; k += 2) {
    d.box.x1 = std::min(d.box.x1, d.corners[k]);
    d.box.x2 = std::max(d.box.x2, d.corners[k]);
    d.box.y1 = std::min(d.box.y1, d.corners[k + 1]);
    d.box.y2 = std::max(d.box.y2, d.corners[k + 1]);
  }
  return d;
}

double iou(const Polygon& a, const Polygon& b) {
  const double inter = convex_overlap_area(a, b);
  return inter / (polygon_area(a) + polygon_area(b) - inter);
}

Polygon corners_of(const MergedDetection& m) {
  return Polygon(m.corners.begin(), m.corners.end());
}

// A turned object across the seam of two tiles, seen cut by each: the seam
// merge gives it back as one, whether the tiles overlap or only abut, and
// at any angle.
TEST(OrientedMerge, SeamJoinsTheTwoPartsOfATurnedObject) {
  struct Tiling {
    const char* what;
    std::vector<std::vector<int>> tiles;
  };
  for (const Tiling& tiling :
       {Tiling{"overlapping", {{0, 0, 300, 300}, {200, 0, 500, 300}}},
        Tiling{"abutting", {{0, 0, 250, 300}, {250, 0, 500, 300}}}}) {
    const Manifest m = manifest_of(500, 300, tiling.tiles);
    for (double angle : {10.0, 35.0, 60.0, 120.0, 160.0}) {
      // Long enough that no tile holds it whole.
      const Polygon object = rotated(250, 150, 280, 40, angle);
      const std::vector<Detection> in = {seen(m, 0, object, 0.9),
                                         seen(m, 1, object, 0.8)};
      const auto out = merge_detections(m, in, MergeOptions{});
      SCOPED_TRACE(std::string(tiling.what) + " at " + std::to_string(angle));
      ASSERT_EQ(out[0].size(), 1u);
      EXPECT_TRUE(out[0][0].oriented);
      EXPECT_GE(iou(corners_of(out[0][0]), object), 0.95);
      EXPECT_EQ(out[0][0].score, 0.9);
    }
  }
}

// NMM's union is the minimum-area rectangle around its group: it holds
// every member; NMS keeps the best member's own corners.
TEST(OrientedMerge, NmmUnionHoldsItsGroupAndNmsKeepsTheBest) {
  const Manifest m = manifest_of(400, 400, {{0, 0, 400, 400}});
  const Polygon a = rotated(200, 200, 120, 50, 30);
  const Polygon b = rotated(206, 203, 110, 56, 36);
  const std::vector<Detection> in = {seen(m, 0, a, 0.6), seen(m, 0, b, 0.7)};
  MergeOptions options;
  options.mode = MergeMode::kNmm;
  const auto nmm = merge_detections(m, in, options);
  ASSERT_EQ(nmm[0].size(), 1u);
  const Polygon united = corners_of(nmm[0][0]);
  for (const Polygon& member : {a, b}) {
    EXPECT_NEAR(convex_overlap_area(member, united), polygon_area(member),
                1e-3 * polygon_area(member));
  }
  EXPECT_EQ(nmm[0][0].score, 0.7);
  options.mode = MergeMode::kNms;
  const auto nms = merge_detections(m, in, options);
  ASSERT_EQ(nms[0].size(), 1u);
  EXPECT_LT(iou(corners_of(nms[0][0]), b), 1 + 1e-9);
  EXPECT_GT(iou(corners_of(nms[0][0]), b), 1 - 1e-6);
}

// Two turned detections whose bounds match well but whose shapes do not:
// the exact metric keeps both where the bounds' metric would merge them.
TEST(OrientedMerge, MatchesByTheShapesNotTheirBounds) {
  const Manifest m = manifest_of(400, 400, {{0, 0, 400, 400}});
  // Two thin diagonals of one square, crossing: bounds IoU 1, shapes
  // meeting only near the centre.
  const Polygon a = rotated(200, 200, 200, 10, 45);
  const Polygon b = rotated(200, 200, 200, 10, -45);
  const std::vector<Detection> in = {seen(m, 0, a, 0.9), seen(m, 0, b, 0.8)};
  MergeOptions options;
  options.mode = MergeMode::kNms;
  EXPECT_EQ(merge_detections(m, in, options)[0].size(), 2u);
}

// A detection past the picture's edge is clipped to the picture as a
// polygon and written as the minimum-area rectangle around the part; one
// wholly outside is dropped.
TEST(OrientedMerge, DetectionsAreClippedToThePicture) {
  const Manifest m = manifest_of(200, 200, {{0, 0, 200, 200}});
  const Polygon across = rotated(195, 100, 60, 20, 30);
  Detection d = seen(m, 0, across, 0.9);
  Detection out = d;
  for (std::size_t k = 0; k < 8; k += 2) out.corners[k] += 400;
  out.box.x1 += 400;
  out.box.x2 += 400;
  // seen() clips to the tile: give back the corners past the picture.
  for (std::size_t k = 0; k < 8; ++k) d.corners[k] = across[k];
  MergeOptions options;
  options.mode = MergeMode::kNone;
  const auto merged = merge_detections(m, {d, out}, options);
  ASSERT_EQ(merged[0].size(), 1u);
  const Polygon inside = clip_polygon(across, 0, 0, 200, 200);
  EXPECT_NEAR(merged[0][0].box.x2, 200, 1e-9);
  EXPECT_NEAR(convex_overlap_area(inside, corners_of(merged[0][0])),
              polygon_area(inside), 1e-3 * polygon_area(inside));
}

}  // namespace
}  // namespace morvell::merge
