#include "merge/merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "host/errors.h"

namespace morvell::merge {

void PrintTo(const Rect& r, std::ostream* os) {
  *os << "(" << r.x1 << ", " << r.y1 << ", " << r.x2 << ", " << r.y2 << ")";
}

namespace {

// A manifest of one sample with these tile rectangles (x1, y1, x2, y2).
Manifest manifest_of(int width, int height,
                     const std::vector<std::vector<int>>& rects) {
  std::string text =
      "# morvell 0.1.0\n"
      "tile,sample,x1,y1,x2,y2,width,height,source_width,source_height,"
      "boxes,empty\n";
  for (std::size_t k = 0; k < rects.size(); ++k) {
    const auto& r = rects[k];
    text += "s-" + std::to_string(k) + ",s," + std::to_string(r[0]) + "," +
            std::to_string(r[1]) + "," + std::to_string(r[2]) + "," +
            std::to_string(r[3]) + "," + std::to_string(r[2] - r[0]) + "," +
            std::to_string(r[3] - r[1]) + "," + std::to_string(width) + "," +
            std::to_string(height) + ",1,0\n";
  }
  return Manifest::parse(text, "m.csv");
}

struct In {
  std::uint32_t tile;
  std::int64_t cls;
  Rect box;  // tile pixels
  double score = 1.0;
};

struct Out {
  std::int64_t cls;
  Rect box;  // source pixels
  double score = 1.0;
};

struct Case {
  const char* what;
  int width, height;
  std::vector<std::vector<int>> tiles;
  std::vector<In> in;
  MergeOptions options;
  std::vector<Out> out;
};

MergeOptions opts(MergeMode mode, MatchMetric metric = MatchMetric::kIou,
                  double t = 0.5, bool agnostic = false) {
  MergeOptions o;
  o.mode = mode;
  o.metric = metric;
  o.threshold = t;
  o.class_agnostic = agnostic;
  return o;
}

MergeOptions seam_px(double px) {
  MergeOptions o;
  o.seam_tolerance = SeamTolerance{px, false};
  return o;
}

const std::vector<std::vector<int>> kWhole = {{0, 0, 100, 100}};
// Two tiles of a 100x50 picture overlapping by 40 px (x 30 to 70): the
// default tolerance there is 4 px.
const std::vector<std::vector<int>> kWide = {{0, 0, 70, 50}, {30, 0, 100, 50}};
// Two tiles of a 100x50 picture sharing the columns 40 to 60.
const std::vector<std::vector<int>> kPair = {{0, 0, 60, 50}, {40, 0, 100, 50}};
// Two tiles that only abut, at x = 50.
const std::vector<std::vector<int>> kAbut = {{0, 0, 50, 50}, {50, 0, 100, 50}};

const Case kCases[] = {
    {"different classes overlapping stay two",
     100,
     100,
     kWhole,
     {{0, 0, {10, 10, 50, 50}, 0.9}, {0, 1, {12, 10, 52, 50}, 0.8}},
     opts(MergeMode::kNms),
     {{0, {10, 10, 50, 50}, 0.9}, {1, {12, 10, 52, 50}, 0.8}}},
    {"class-agnostic, they are one, of the best box's class",
     100,
     100,
     kWhole,
     {{0, 0, {10, 10, 50, 50}, 0.8}, {0, 1, {12, 10, 52, 50}, 0.9}},
     opts(MergeMode::kNms, MatchMetric::kIou, 0.5, true),
     {{1, {12, 10, 52, 50}, 0.9}}},
    {"seam mode keeps classes apart too",
     100,
     100,
     kWhole,
     {{0, 0, {10, 10, 50, 50}}, {0, 1, {12, 10, 52, 50}}},
     opts(MergeMode::kSeam),
     {{0, {10, 10, 50, 50}}, {1, {12, 10, 52, 50}}}},
    // IoU of (0,0,30,10) and (10,0,40,10) is 20 / 40 = 0.5 exactly.
    {"IoU exactly at T matches",
     100,
     100,
     kWhole,
     {{0, 0, {0, 0, 30, 10}, 0.9}, {0, 0, {10, 0, 40, 10}, 0.8}},
     opts(MergeMode::kNms, MatchMetric::kIou, 0.5),
     {{0, {0, 0, 30, 10}, 0.9}}},
    {"IoU just below T does not",
     100,
     100,
     kWhole,
     {{0, 0, {0, 0, 30, 10}, 0.9}, {0, 0, {10, 0, 40, 10}, 0.8}},
     opts(MergeMode::kNms, MatchMetric::kIou, 0.5000001),
     {{0, {0, 0, 30, 10}, 0.9}, {0, {10, 0, 40, 10}, 0.8}}},
    // IoS of (0,0,10,10) and (5,0,25,10) is 50 / 100 = 0.5 exactly.
    {"IoS exactly at T merges (nmm grows to the union)",
     100,
     100,
     kWhole,
     {{0, 0, {5, 0, 25, 10}, 0.7}, {0, 0, {0, 0, 10, 10}, 0.6}},
     opts(MergeMode::kNmm, MatchMetric::kIos, 0.5),
     {{0, {0, 0, 25, 10}, 0.7}}},
    {"IoS just below T does not",
     100,
     100,
     kWhole,
     {{0, 0, {5, 0, 25, 10}, 0.7}, {0, 0, {0, 0, 10, 10}, 0.6}},
     opts(MergeMode::kNmm, MatchMetric::kIos, 0.51),
     {{0, {5, 0, 25, 10}, 0.7}, {0, {0, 0, 10, 10}, 0.6}}},
    {"a box without a score counts as 1",
     100,
     100,
     kWhole,
     {{0, 0, {10, 10, 50, 50}, 0.3}, {0, 0, {11, 10, 51, 50}}},
     opts(MergeMode::kNms),
     {{0, {11, 10, 51, 50}, 1.0}}},
    {"equal scores keep reading order",
     100,
     100,
     kWhole,
     {{0, 0, {10, 10, 50, 50}}, {0, 0, {11, 10, 51, 50}}},
     opts(MergeMode::kNms),
     {{0, {10, 10, 50, 50}}}},
    {"boxes that only touch never match",
     100,
     100,
     kWhole,
     {{0, 0, {10, 10, 50, 50}}, {0, 0, {50, 10, 90, 50}}},
     opts(MergeMode::kNmm, MatchMetric::kIos, 0.01),
     {{0, {10, 10, 50, 50}}, {0, {50, 10, 90, 50}}}},
    {"none moves and clips only",
     90,
     50,
     {{0, 0, 60, 50}, {40, 0, 100, 50}},
     {{1, 0, {30, 10, 60, 30}}, {1, 0, {52, 0, 60, 5}}, {0, 0, {1, 2, 3, 4}}},
     opts(MergeMode::kNone),
     {{0, {70, 10, 90, 30}}, {0, {1, 2, 3, 4}}}},
    {"seam: the two parts of a cut box are joined",
     100,
     50,
     kPair,
     {{0, 0, {30, 10, 60, 30}, 0.6}, {1, 0, {0, 10, 30, 30}, 0.8}},
     opts(MergeMode::kSeam),
     {{0, {30, 10, 70, 30}, 0.8}}},
    {"seam: parts of tiles that only abut are joined along the edge",
     100,
     50,
     kAbut,
     {{0, 0, {30, 10, 50, 30}}, {1, 0, {0, 10, 20, 30}}},
     opts(MergeMode::kSeam),
     {{0, {30, 10, 70, 30}}}},
    {"seam: parts that disagree along the edge stay apart",
     100,
     50,
     kAbut,
     {{0, 0, {30, 10, 50, 30}}, {1, 0, {0, 25, 20, 45}}},
     opts(MergeMode::kSeam),
     {{0, {30, 10, 50, 30}}, {0, {50, 25, 70, 45}}}},
    {"seam: parts of different classes are not joined",
     100,
     50,
     kPair,
     {{0, 0, {30, 10, 60, 30}}, {1, 1, {0, 10, 30, 30}}},
     opts(MergeMode::kSeam),
     {{0, {30, 10, 60, 30}}, {1, {40, 10, 70, 30}}}},
    {"seam: a box whole in both tiles is one",
     100,
     50,
     kPair,
     {{0, 0, {42, 10, 58, 30}}, {1, 0, {2, 10, 18, 30}}},
     opts(MergeMode::kSeam),
     {{0, {42, 10, 58, 30}}}},
    {"seam: a part held by a complete box is dropped",
     100,
     50,
     kPair,
     {{0, 0, {50, 10, 60, 30}}, {1, 0, {10, 10, 40, 30}}},
     opts(MergeMode::kSeam),
     {{0, {50, 10, 80, 30}}}},
    {"seam: a part three tiles long is joined transitively",
     140,
     20,
     {{0, 0, 60, 20}, {40, 0, 100, 20}, {80, 0, 140, 20}},
     {{0, 0, {30, 5, 60, 15}}, {1, 0, {0, 5, 60, 15}}, {2, 0, {0, 5, 30, 15}}},
     opts(MergeMode::kSeam),
     {{0, {30, 5, 110, 15}}}},
    // Two objects of a class, both cut by the seam, overlapping: on the
    // shared columns 40..60 they overlap at IoU 200 / 600.
    {"seam: distinct overlapping objects are not joined",
     100,
     50,
     kPair,
     {{0, 0, {30, 10, 60, 30}},
      {0, 0, {35, 20, 60, 40}},
      {1, 0, {0, 10, 30, 30}},
      {1, 0, {0, 20, 35, 40}}},
     opts(MergeMode::kSeam),
     {{0, {30, 10, 70, 30}}, {0, {35, 20, 75, 40}}}},
    {"nmm fuses the same distinct objects",
     100,
     50,
     kPair,
     {{0, 0, {30, 10, 60, 30}},
      {0, 0, {35, 20, 60, 40}},
      {1, 0, {0, 10, 30, 30}},
      {1, 0, {0, 20, 35, 40}}},
     opts(MergeMode::kNmm, MatchMetric::kIos),
     {{0, {30, 10, 70, 40}}, {0, {40, 20, 75, 40}}}},
    // Tiles 0 and 3 of a 2x2 layout share the square (40,40)-(60,60) only;
    // each shows a different object that fills it.
    {"seam: parts of tiles that share a corner only are not joined",
     100,
     100,
     {{0, 0, 60, 60}, {40, 0, 100, 60}, {0, 40, 60, 100}, {40, 40, 100, 100}},
     {{0, 0, {10, 10, 60, 60}}, {3, 0, {0, 0, 55, 55}}},
     opts(MergeMode::kSeam),
     {{0, {10, 10, 60, 60}}, {0, {40, 40, 95, 95}}}},
    // Two objects of a class across the seam of abutting tiles, at IoU
    // 560 / 1280: their extents along the edge, 10..30 and 16..36, match
    // at 14 / 26, so each part also agrees with the other object's part.
    {"seam: abutting tiles, each part joins its best counterpart only",
     100,
     50,
     kAbut,
     {{0, 0, {30, 10, 50, 30}},
      {0, 0, {26, 16, 50, 36}},
      {1, 0, {0, 10, 20, 30}},
      {1, 0, {0, 16, 28, 36}}},
     opts(MergeMode::kSeam),
     {{0, {30, 10, 70, 30}}, {0, {26, 16, 78, 36}}}},
    // The same across tiles that overlap by half (x 30..60): the parts cut
    // to it match at 14 / 26; the objects' IoU is 700 / 1540.
    {"seam: tiles overlapping by half, each part joins its best counterpart",
     90,
     50,
     {{0, 0, 60, 50}, {30, 0, 90, 50}},
     {{0, 0, {20, 10, 60, 30}},
      {0, 0, {16, 16, 60, 36}},
      {1, 0, {0, 10, 40, 30}},
      {1, 0, {0, 16, 48, 36}}},
     opts(MergeMode::kSeam),
     {{0, {20, 10, 70, 30}}, {0, {16, 16, 78, 36}}}},
    {"seam: the best counterpart still free is taken",
     100,
     50,
     kAbut,
     // Along the edge, part 0 agrees with part 2 at 1 and with part 3 at
     // 0.75; part 1 agrees with part 2 at 0.9, but part 2 is taken, and
     // with part 3 at 0.82.
     {{0, 0, {30, 10, 50, 30}},
      {0, 0, {30, 12, 50, 30}},
      {1, 0, {0, 10, 20, 30}},
      {1, 0, {0, 12, 20, 34}}},
     opts(MergeMode::kSeam),
     {{0, {30, 10, 70, 30}}, {0, {30, 12, 70, 34}}}},
    {"seam: an object cut by two seams comes back as one from four tiles",
     100,
     100,
     {{0, 0, 50, 50}, {50, 0, 100, 50}, {0, 50, 50, 100}, {50, 50, 100, 100}},
     {{0, 0, {30, 30, 50, 50}},
      {1, 0, {0, 30, 20, 50}},
      {2, 0, {30, 0, 50, 20}},
      {3, 0, {0, 0, 20, 20}}},
     opts(MergeMode::kSeam),
     {{0, {30, 30, 70, 70}}}},
    // Two objects of a class at a corner of four abutting tiles, at IoU
    // 1088 / 2448; along each edge their parts match at 0.6 or more.
    {"seam: two objects cut by two seams come back as two",
     100,
     100,
     {{0, 0, 50, 50}, {50, 0, 100, 50}, {0, 50, 50, 100}, {50, 50, 100, 100}},
     {{0, 0, {30, 30, 50, 50}},
      {0, 0, {36, 38, 50, 50}},
      {1, 0, {0, 30, 20, 50}},
      {1, 0, {0, 38, 30, 50}},
      {2, 0, {30, 0, 50, 20}},
      {2, 0, {36, 0, 50, 32}},
      {3, 0, {0, 0, 20, 20}},
      {3, 0, {0, 0, 30, 32}}},
     opts(MergeMode::kSeam),
     {{0, {30, 30, 70, 70}}, {0, {36, 38, 80, 82}}}},
    // The same with tiles overlapping by 20 px.
    {"seam: two objects cut by two seams of overlapping tiles are two",
     100,
     100,
     {{0, 0, 60, 60}, {40, 0, 100, 60}, {0, 40, 60, 100}, {40, 40, 100, 100}},
     {{0, 0, {30, 30, 60, 60}},
      {0, 0, {36, 38, 60, 60}},
      {1, 0, {0, 30, 30, 60}},
      {1, 0, {0, 38, 40, 60}},
      {2, 0, {30, 0, 60, 30}},
      {2, 0, {36, 0, 60, 42}},
      {3, 0, {0, 0, 30, 30}},
      {3, 0, {0, 0, 40, 42}}},
     opts(MergeMode::kSeam),
     {{0, {30, 30, 70, 70}}, {0, {36, 38, 80, 82}}}},
    // A detector's cut edges 3 px inside their tiles: within 10% of the
    // 40 px overlap, the two are parts of one object and joined.
    {"seam: parts whose cut edges fall short of the seam are joined",
     100,
     50,
     kWide,
     {{0, 0, {30, 10, 67, 30}, 0.9}, {1, 0, {3, 12, 40, 31}, 0.8}},
     opts(MergeMode::kSeam),
     {{0, {30, 10, 70, 31}, 0.9}}},
    // With a tolerance of 1 px they count as complete and nms keeps one.
    {"seam: a tolerance of 1 px takes them for whole boxes",
     100,
     50,
     kWide,
     {{0, 0, {30, 10, 67, 30}, 0.9}, {1, 0, {3, 12, 40, 31}, 0.8}},
     seam_px(1),
     {{0, {30, 10, 67, 30}, 0.9}}},
    // At abutting tiles the overlap is 0 and the default is 1 px; a
    // tolerance in pixels still joins parts that each end short of the line.
    {"seam: abutting tiles, parts short of the line stay two by default",
     100,
     50,
     kAbut,
     {{0, 0, {30, 10, 47, 30}}, {1, 0, {2, 11, 20, 31}}},
     opts(MergeMode::kSeam),
     {{0, {30, 10, 47, 30}}, {0, {52, 11, 70, 31}}}},
    {"seam: abutting tiles, parts short of the line joined at 3 px",
     100,
     50,
     kAbut,
     {{0, 0, {30, 10, 47, 30}}, {1, 0, {2, 11, 20, 31}}},
     seam_px(3),
     {{0, {30, 10, 70, 31}}}},
    // Tiles overlapping by 4 px (x 48 to 52): parts that span that band
    // to within 3 px agree by their extents along the seam (10..30 and
    // 11..31, at 19 / 21), however little they share across it.
    {"seam: parts cut by the seam agree along it",
     100,
     50,
     {{0, 0, 52, 50}, {48, 0, 100, 50}},
     {{0, 0, {20, 10, 50, 30}}, {1, 0, {2, 11, 30, 31}}},
     seam_px(3),
     {{0, {20, 10, 78, 31}}}},
    // Pieces at the two ends of a 40 px band (x 62..68 and 32..38) are
    // not one object's: the one at tile 0's edge would reach on into tile
    // 1, not be cut at its edge.
    {"seam: parts that do not span the shared band stay apart",
     100,
     50,
     kWide,
     {{0, 0, {62, 10, 68, 30}}, {1, 0, {2, 11, 8, 31}}},
     seam_px(3),
     {{0, {62, 10, 68, 30}}, {0, {32, 11, 38, 31}}}},
    // A whole box 3 px from the seam is a part; its copy in the other tile,
    // moved by the detector (held for 0.88 of its area only), is complete
    // and matches it: one box, the complete one.
    {"seam: a part that matches a complete box of another tile is a copy",
     100,
     50,
     kWide,
     {{0, 0, {40, 10, 67, 30}}, {1, 0, {8, 11, 35, 31}}},
     opts(MergeMode::kSeam),
     {{0, {38, 11, 65, 31}}}},
    {"seam: the picture's border is no seam",
     100,
     50,
     kPair,
     {{0, 0, {0, 0, 20, 50}}, {1, 0, {40, 0, 60, 50}}},
     opts(MergeMode::kSeam),
     {{0, {0, 0, 20, 50}}, {0, {80, 0, 100, 50}}}},
};

TEST(MergeTest, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const Manifest m = manifest_of(c.width, c.height, c.tiles);
    std::vector<Detection> in;
    for (const In& d : c.in) {
      Detection det;
      det.tile = d.tile;
      det.class_id = d.cls;
      det.box = d.box;
      det.score = d.score;
      in.push_back(det);
    }
    const auto merged = merge_detections(m, in, c.options);
    ASSERT_EQ(merged.size(), 1u);
    ASSERT_EQ(merged[0].size(), c.out.size());
    for (std::size_t k = 0; k < c.out.size(); ++k) {
      EXPECT_EQ(merged[0][k].class_id, c.out[k].cls) << k;
      EXPECT_EQ(merged[0][k].box, c.out[k].box) << k;
      EXPECT_EQ(merged[0][k].score, c.out[k].score) << k;
    }
  }
}

TEST(MergeTest, SamplesAreMergedApart) {
  const Manifest m = Manifest::parse(
      "# morvell 0.1.0\n"
      "tile,sample,x1,y1,x2,y2,width,height,source_width,source_height,"
      "boxes,empty\n"
      "a-0,a,0,0,50,50,50,50,50,50,1,0\n"
      "b-0,b,0,0,50,50,50,50,50,50,1,0\n"
      "c-0,c,0,0,50,50,50,50,50,50,0,1\n",
      "m.csv");
  std::vector<Detection> in(2);
  in[0].box = {10, 10, 20, 20};
  in[0].tile = 0;
  in[1].box = {10, 10, 20, 20};
  in[1].tile = 1;
  const auto merged = merge_detections(m, in, MergeOptions());
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].size(), 1u);
  EXPECT_EQ(merged[1].size(), 1u);
  EXPECT_EQ(merged[2].size(), 0u);
}

TEST(MergeTest, ThresholdOutOfRange) {
  const Manifest m = manifest_of(10, 10, {{0, 0, 10, 10}});
  for (double t : {0.0, -0.5, 1.5}) {
    MergeOptions o;
    o.threshold = t;
    EXPECT_THROW(merge_detections(m, {}, o), ValueError) << t;
  }
}

TEST(MergeTest, SeamToleranceOutOfRange) {
  const Manifest m = manifest_of(10, 10, {{0, 0, 10, 10}});
  for (const SeamTolerance& t :
       {SeamTolerance{-0.1, true}, SeamTolerance{1.5, true},
        SeamTolerance{-1, false}, SeamTolerance{2e6, false}}) {
    MergeOptions o;
    o.seam_tolerance = t;
    EXPECT_THROW(merge_detections(m, {}, o), ValueError) << t.value;
  }
}

// The greedy pass of nms (or, with nmm, its unions) by a full pairwise
// scan, in the merge's output order.
std::vector<Rect> pairwise_greedy(const std::vector<Detection>& in,
                                  const MergeOptions& o) {
  std::vector<std::size_t> order(in.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(
      order.begin(), order.end(),
      [&](std::size_t a, std::size_t b) { return in[a].score > in[b].score; });
  std::vector<bool> done(in.size(), false);
  std::vector<Rect> expected;
  for (std::size_t i : order) {
    if (done[i]) continue;
    done[i] = true;
    Rect box = in[i].box;
    for (std::size_t j : order) {
      if (!done[j] && (o.class_agnostic || in[j].class_id == in[i].class_id) &&
          match_metric(in[i].box, in[j].box, o.metric) >= o.threshold) {
        done[j] = true;
        if (o.mode == MergeMode::kNmm) {
          box = {std::min(box.x1, in[j].box.x1), std::min(box.y1, in[j].box.y1),
                 std::max(box.x2, in[j].box.x2),
                 std::max(box.y2, in[j].box.y2)};
        }
      }
    }
    expected.push_back(box);
  }
  return expected;
}

// Many boxes in one picture: the buckets must find every match a full
// pairwise scan finds.
TEST(MergeTest, BucketsFindWhatAPairwiseScanFinds) {
  const Manifest m = manifest_of(2000, 1500, {{0, 0, 2000, 1500}});
  std::vector<Detection> in;
  unsigned seed = 12345;
  auto next = [&seed](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int k = 0; k < 3000; ++k) {
    Detection d;
    const double w = 4 + next(k % 50 == 0 ? 600 : 60);
    const double h = 4 + next(k % 50 == 0 ? 400 : 60);
    const double x = next(2000 - static_cast<unsigned>(w));
    const double y = next(1500 - static_cast<unsigned>(h));
    d.box = {x, y, x + w, y + h};
    d.score = next(1000) / 1000.0;
    d.class_id = next(3);
    in.push_back(d);
  }
  MergeOptions o;
  o.mode = MergeMode::kNms;
  o.threshold = 0.3;
  const auto merged = merge_detections(m, in, o)[0];

  // The same greedy pass, pairwise.
  const std::vector<Rect> expected = pairwise_greedy(in, o);
  ASSERT_EQ(merged.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(merged[k].box, expected[k]) << k;
  }
}

// Boxes that crowd one place in the ways a grid of fixed cells could not
// tell apart: nms and nmm over them still give what a pairwise scan gives.
TEST(MergeTest, CrowdedBoxesMergeAsAPairwiseScanDoes) {
  enum class Crowd { kStrips, kOneSpot, kNested, kCrossing };
  struct CrowdCase {
    const char* what;
    Crowd crowd;
    int classes;  // classes drawn at random; 0: a class per box
  };
  const CrowdCase kCrowds[] = {
      {"thin strips side by side, some overlapping", Crowd::kStrips, 1},
      {"boxes on one spot, a class each", Crowd::kOneSpot, 0},
      {"boxes on one spot, three classes", Crowd::kOneSpot, 3},
      {"boxes around one centre, nested", Crowd::kNested, 2},
      {"thin strips both ways, crossing", Crowd::kCrossing, 1},
  };
  const Manifest m = manifest_of(1000, 1000, {{0, 0, 1000, 1000}});
  std::mt19937 rng(99);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (const CrowdCase& c : kCrowds) {
    std::vector<Detection> in;
    const int count = 2000;
    for (int k = 0; k < count; ++k) {
      Detection d;
      const double at = 990.0 * k / count + unit(rng);
      switch (c.crowd) {
        case Crowd::kStrips:
          d.box = {at, 0, at + 0.3 + unit(rng), 1000};
          break;
        case Crowd::kOneSpot: {
          const double x = 400 + 4 * unit(rng), y = 300 + 4 * unit(rng);
          d.box = {x, y, x + 60 + 4 * unit(rng), y + 40 + 4 * unit(rng)};
          break;
        }
        case Crowd::kNested: {
          const double r = 1 + 498 * unit(rng);
          d.box = {500 - r, 500 - r, 500 + r, 500 + r};
          break;
        }
        case Crowd::kCrossing:
          d.box = k % 2 == 0 ? Rect{at, 0, at + 0.5, 1000}
                             : Rect{0, at, 1000, at + 0.5};
          break;
      }
      d.score = std::floor(100 * unit(rng)) / 100;  // ties too
      d.class_id = c.classes == 0 ? k : static_cast<int>(rng() % c.classes);
      in.push_back(d);
    }
    for (const MergeMode mode : {MergeMode::kNms, MergeMode::kNmm}) {
      for (const bool agnostic : {false, true}) {
        for (const MatchMetric metric :
             {MatchMetric::kIou, MatchMetric::kIos}) {
          SCOPED_TRACE(std::string(c.what) +
                       (mode == MergeMode::kNms ? ", nms" : ", nmm") +
                       (agnostic ? ", class-agnostic" : "") +
                       (metric == MatchMetric::kIou ? ", iou" : ", ios"));
          const MergeOptions o = opts(mode, metric, 0.5, agnostic);
          const auto merged = merge_detections(m, in, o)[0];
          const std::vector<Rect> expected = pairwise_greedy(in, o);
          ASSERT_EQ(merged.size(), expected.size());
          for (std::size_t k = 0; k < expected.size(); ++k) {
            ASSERT_EQ(merged[k].box, expected[k]) << k;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace morvell::merge
