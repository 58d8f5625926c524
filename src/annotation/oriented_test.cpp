/*
 * Feeds small label texts to the DOTA and YOLO-OBB readers and checks what comes back against
 * values worked out by hand. The clipping tests run the whole path: text is read into a box set,
 * the set is clipped to a tile under a keep rule, and the results become four corners or label
 * lines. The other tests stop after reading, covering reordered and clipped corners, class names
 * and exact error messages. Areas are summed by a separate shoelace function, so that a mistake in
 * the library's own area code cannot hide itself.
 */
#include "annotation/oriented.h"

#include <gtest/gtest.h>

#include <cmath>

#include "host/errors.h"

namespace morvell {
namespace {

// The area by the shoelace formula, apart from polygon_area().
double shoelace(const Polygon& p) {
  double s = 0;
  const std::size_t n = p.size() / 2;
  for (std::size_t k = 0; k < n; ++k) {
    // The last corner pairs with the first, which closes the outline; without the wrap the closing
    // edge would be lost.
    const std::size_t j = (k + 1) % n;
    s += p[2 * k] * p[2 * j + 1] - p[2 * j] * p[2 * k + 1];
  }
  // The sum is negative for one winding and positive for the other, so the sign is dropped and
  // corner order does not matter.
  return std::abs(s) / 2;
}

// A diamond (a square turned 45 degrees) centred on (cx, cy), its corners
// `r` from the centre: its area is 2 r^2.
std::string diamond(double cx, double cy, double r, const char* tail) {
  char line[200];
  // Corners run top, right, bottom, left (y down). Six decimals keep a centre such as 200.001
  // distinct from 200, which the cases just below the threshold depend on.
  std::snprintf(line, sizeof line,
                "%.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %s\n", cx, cy - r,
                cx + r, cy, cx, cy + r, cx - r, cy, tail);
  return line;
}

// Oriented objects on the tile [100, 200) x [100, 200) of a 1000 x 1000
// picture, against areas worked out by hand.
TEST(OrientedTest, ClippedAgainstExactAreas) {
  const TilePosition tile{100, 100, 200, 200};
  // Worked areas: a diamond with r = 40 has 3200, so centred on the tile's edge it keeps 1600, and
  // on its corner 800. Centred at x = 200.001, the part inside is a triangle of 39.999 squared,
  // about 1599.92, a visibility just under 0.5. With r = 120 the tile's corners lie 50 + 50 = 100
  // from the centre along the axes, so the tile is covered: 10000 of 28800, about 0.347, passes
  // 0.3. The diamond at (220, 220) has bounds from 190, but the tile's corner is 20 + 20 = 40
  // away, beyond its r of 30.
  const struct {
    const char* what;
    std::string line;
    KeepRule rule;
    Outcome outcome;
    double inside;  // the kept part's area
    // Compared for kept objects only, like the area above.
    bool difficult;
  } cases[] = {
      {"inside the tile",
       diamond(150, 150, 40, "plane 0"),
       {0.7, false},
       Outcome::kKept,
       3200,
       false},
      {"across an edge, half in",
       diamond(200, 150, 40, "plane 0"),
       {0.5, false},
       Outcome::kKept,
       1600,
       false},
      {"across an edge, just below V",
       diamond(200.001, 150, 40, "plane 0"),
       {0.5, false},
       Outcome::kRemovedByVisibility,
       0,
       false},
      {"just below V, kept difficult",
       diamond(200.001, 150, 40, "plane 0"),
       {0.5, true},
       Outcome::kKept,
       1600 - 0.001 * 80 + 0.001 * 0.001,
       true},
      {"across a corner, a quarter in",
       diamond(200, 200, 40, "plane 0"),
       {0.25, false},
       Outcome::kKept,
       800,
       false},
      {"across a corner, below V",
       diamond(200, 200, 40, "plane 0"),
       {0.3, true},
       Outcome::kKept,
       800,
       true},
      {"covering the tile",
       diamond(150, 150, 120, "plane 0"),
       {0.3, false},
       Outcome::kKept,
       10000,
       false},
      {"outside, bounds apart",
       diamond(400, 150, 40, "plane 0"),
       {0.5, true},
       Outcome::kRemovedByOverlap,
       0,
       false},
      {"outside, bounds meeting the tile",
       diamond(220, 220, 30, "plane 0"),
       {0.01, true},
       Outcome::kRemovedBySize,
       0,
       false},
      {"degenerate: no area",
       "110 110 150 150 190 190 130 130 plane 0\n",
       {0.5, true},
       Outcome::kRemovedBySize,
       0,
       false},
      {"default rule, inside", diamond(150, 150, 40, "plane 0"), KeepRule(),
       Outcome::kKept, 3200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DotaLabels labels =
        read_dota_labels(c.line, "t.txt", 1000, 1000, nullptr);
    ASSERT_EQ(labels.boxes.size(), 1u);
    const std::vector<ClipResult> r = labels.boxes.clip(tile, c.rule);
    EXPECT_EQ(r[0].outcome, c.outcome);
    // A removed object has no part to measure, so its area and difficult entries in the table are
    // not compared.
    if (c.outcome != Outcome::kKept) continue;
    EXPECT_EQ(r[0].difficult, c.difficult);
    double inside = 0;
    for (const Polygon& p : r[0].polygons) {
      inside += shoelace(p);
      for (std::size_t k = 0; k < p.size(); ++k) {
        // Parts are in tile coordinates, so a 100-pixel tile bounds both x and y by 0 and 100.
        EXPECT_GE(p[k], 0);
        EXPECT_LE(p[k], 100);
      }
    }
    // The tolerance is far below the 0.08 that separates the 200.001 case from an exact half.
    EXPECT_NEAR(inside, c.inside, 1e-6);
    // The four corners written hold the part.
    const Polygon corners = kept_corners(r[0]);
    ASSERT_EQ(corners.size(), 8u);
    // The slack allows for minAreaRect working in single precision, which can make the rectangle a
    // hair smaller than the part.
    EXPECT_GE(shoelace(corners), inside - 1e-3);
  }
}

TEST(OrientedTest, DotaTileLabels) {
  const std::string text = "imagesource:GoogleEarth\ngsd:0.146\n" +
                           diamond(150, 150, 40, "plane 1") +
                           diamond(200, 150, 40, "large-vehicle 0") +
                           "100 100 300 100 300 110 100 110 ship 0\n";
  const DotaLabels labels =
      read_dota_labels(text, "t.txt", 1000, 1000, nullptr);
  EXPECT_EQ(labels.header, "imagesource:GoogleEarth\ngsd:0.146\n");
  // At a threshold of 0.7 the two half-visible objects (1600 of 3200, and 1000 of 2000) fall
  // short, and the true flag keeps them as difficult instead of dropping them.
  const std::vector<ClipResult> r =
      labels.boxes.clip(TilePosition{100, 100, 200, 200}, KeepRule{0.7, true});
  // The first whole (its own mark); the second half in (difficult 2), a
  // triangle that gets the rectangle around it; the third half in, a
  // rectangle cut to a rectangle.
  EXPECT_EQ(dota_tile_label(labels.header, labels.boxes, r),
            "imagesource:GoogleEarth\ngsd:0.146\n"
            "50 10 90 50 50 90 10 50 plane 1\n"
            "60 90 60 10 100 10 100 90 large-vehicle 2\n"
            "0 0 100 0 100 10 0 10 ship 2\n");
}

TEST(OrientedTest, ReadAsThePictureHoldsThem) {
  // A bow-tie is its hull; corners past the picture are clipped to it.
  const DotaLabels bow =
      read_dota_labels("0 0 10 10 10 0 0 10 a 0\n-5 -5 20 -5 20 20 -5 20 b 0\n",
                       "t.txt", 10, 10, nullptr);
  // Edges 0-1 and 2-3 cross here, so the second and third corners are swapped: (10, 10), (10, 0)
  // becomes (10, 0), (10, 10).
  EXPECT_EQ(bow.boxes.object(0).polygons[0],
            (Polygon{0, 0, 10, 0, 10, 10, 0, 10}));
  // Compared by area, which leaves the starting corner of the clipped outline open; the 25 x 25
  // square is cut to the 10 x 10 picture.
  EXPECT_DOUBLE_EQ(shoelace(bow.boxes.object(1).polygons[0]), 100);
  EXPECT_EQ(bow.boxes.object(1).box.xmin, 0);
  EXPECT_EQ(bow.boxes.object(1).box.xmax, 10);
  const ClassList classes({"car", "ship"}, "--classes c.txt");
  const BoxSet obb = read_yolo_obb_labels("1 0.1 0.1 0.5 0.1 0.5 0.3 0.1 0.3\n",
                                          "t.txt", 640, 480, classes);
  EXPECT_EQ(obb.object(0).class_name, "ship");
  // x is scaled by 640 and y by 480: 0.1 gives 64 and 48, 0.5 gives 320, 0.3 gives 144.
  EXPECT_EQ(obb.object(0).polygons[0],
            (Polygon{64, 48, 320, 48, 320, 144, 64, 144}));
  // Writing the pixels back with the same size must restore the fractions that were read.
  EXPECT_EQ(yolo_obb_line(1, obb.object(0).polygons[0], 640, 480),
            "1 0.100000 0.100000 0.500000 0.100000 0.500000 0.300000 "
            "0.100000 0.300000\n");
}

TEST(OrientedTest, DatasetClassNamesAreThoseOfTheObjects) {
  // A header line may hold ten fields; it holds no object.
  const std::string text =
      "imagesource:a b c d e f g h header 0\n"
      "1 2 3 4 5 6 7 8 car 0\n"
      "1 2 3 4 5 6 7 8 ship\n"
      "1 2 3 4 5 6 7 8 car 1\n";
  // Names are repeated once per object, not made unique, and the nine-field ship line is passed
  // over rather than raising an error.
  EXPECT_EQ(dota_class_names(text), (std::vector<std::string>{"car", "car"}));
  // The text is cut before the ship line, because this reader rejects a wrong count of fields.
  const DotaLabels labels =
      read_dota_labels(text.substr(0, text.find("1 2 3 4 5 6 7 8 ship")),
                       "t.txt", 10, 10, nullptr);
  ASSERT_EQ(labels.boxes.size(), 1u);
  EXPECT_EQ(labels.boxes.object(0).class_name, "car");
}

TEST(OrientedTest, BadLabelsNameTheFileAndLine) {
  const ClassList classes({"car", "ship"}, "--classes c.txt");
  // Line numbers count header and blank lines too, as the gsd cases show. The value 1e307 is
  // finite as written but overflows once multiplied by the picture's 100 pixels, hence its own
  // message.
  const struct {
    bool dota;
    bool known;  // DOTA: classes given
    std::string text;
    std::string message;
  } cases[] = {
      {true, false, "gsd:0.5\n1 2 3 4 5 6 7 8 car\n",
       "t.txt line 2: 9 fields, expected 10 (x1 y1 x2 y2 x3 y3 x4 y4 class "
       "difficult)"},
      {true, false, "1 2 nan 4 5 6 7 8 car 0\n",
       "t.txt line 1: coordinate 3 'nan' is not a finite number"},
      {true, false, "1 2 3 4 5 6 7 inf car 0\n",
       "t.txt line 1: coordinate 8 'inf' is not a finite number"},
      {true, false, "1 2 3 4 5 6 7 x car 0\n",
       "t.txt line 1: coordinate 8 'x' is not a finite number"},
      {true, true, "1 2 3 4 5 6 7 8 boat 0\n",
       "t.txt line 1: class 'boat' is not among the classes (--classes c.txt)"},
      {true, false, "1 2 3 4 5 6 7 8 car 0\n\ngsd:0.5\n",
       "t.txt line 3: header line 'gsd:0.5' after the first object"},
      {true, false, "1 2 3 4 5 6 7 8 car 3\n",
       "t.txt line 1: difficult '3' is not 0, 1 or 2"},
      {false, false, "0 0.5 0.5 0.1 0.1\n",
       "t.txt line 1: 5 fields, expected 9 (class x1 y1 x2 y2 x3 y3 x4 y4)"},
      {false, false, "0 0.1 0.1 0.5 0.1 0.5 0.3 0.1 NaN\n",
       "t.txt line 1: coordinate 8 'NaN' is not a finite number"},
      {false, false, "0 0.1 0.1 0.5 0.1 0.5 0.3 0.1 1e307\n",
       "t.txt line 1: coordinate 8 '1e307' is beyond the largest number in "
       "pixels"},
      {false, false, "2 0.1 0.1 0.5 0.1 0.5 0.3 0.1 0.3\n",
       "t.txt line 1: class id 2 is out of range: 2 classes (--classes c.txt)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      if (c.dota) {
        read_dota_labels(c.text, "t.txt", 100, 100,
                         c.known ? &classes : nullptr);
      } else {
        read_yolo_obb_labels(c.text, "t.txt", 100, 100, classes);
      }
      // Reached only when the reader accepted the bad text; without it such a case would pass
      // silently.
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace morvell
