/*
 * Checks the GeoJSON reader and the CRS comparison with documents built as strings. The helpers
 * work the other way round from the reader: they take pixel points through a frame's transform
 * into map positions, so a polygon read back has to match the pixels it began from. One test
 * compares whole error messages, path included, for broken files; the others cover heights and
 * empty collections, a transform with no inverse, and pairs of CRS names.
 */
#include "annotation/geojson.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/errors.h"

namespace morvell {
namespace {

// 0.5 m pixels, north up, from (500000, 4000000).
const MapFrame kNorthUp{{500000, 0.5, 0, 4000000, 0, -0.5}, "EPSG:32633"};
// Rotated and sheared: every term of the transform is used.
const MapFrame kSheared{{1000, 2, 0.75, 5000, 0.5, -3}, "EPSG:32633"};

// Seventeen significant digits bring a double back unchanged when parsed, so the text adds no
// error of its own to the 1e-6 comparisons. The longest such number takes 24 characters and fits
// the buffer.
std::string number(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// The map position of pixel corner (col, row) through the frame's
// transform, as GeoJSON writes it.
std::string position(const MapFrame& f, double col, double row) {
  // For kNorthUp, pixel (20, 20) gives 500000 + 20 * 0.5 = 500010 and 4000000 - 20 * 0.5 =
  // 3999990. For kSheared it gives 1000 + 40 + 15 = 1055 and 5000 + 10 - 60 = 4950.
  const auto& t = f.transform;
  return "[" + number(t[0] + col * t[1] + row * t[2]) + ", " +
         number(t[3] + col * t[4] + row * t[5]) + "]";
}

// A closed ring of the pixel points, in map coordinates.
std::string ring(const MapFrame& f, const Polygon& pixels) {
  std::string out = "[";
  // The loop runs one step past the end and wraps: with the 8 numbers of kSquare, k = 8 becomes at
  // = 0, so five positions come out, the last equal to the first. The polygon must not be empty,
  // as its size is the divisor of the remainder.
  for (std::size_t k = 0; k <= pixels.size(); k += 2) {
    const std::size_t at = k % pixels.size();
    out += (k ? ", " : "") + position(f, pixels[at], pixels[at + 1]);
  }
  return out + "]";
}

// `properties` and `coordinates` go in as raw JSON, so a test can pass any value there; `type`
// gets its quotes here.
std::string feature(const std::string& properties, const std::string& type,
                    const std::string& coordinates) {
  return "{\"type\": \"Feature\", \"properties\": " + properties +
         ", \"geometry\": {\"type\": \"" + type +
         "\", \"coordinates\": " + coordinates + "}}";
}

// The features are raw JSON too, well formed or not. An empty `crs` leaves the member out, which
// the reader takes as the raster's CRS.
std::string collection(const std::vector<std::string>& features,
                       const std::string& crs = "") {
  std::string out = "{\"type\": \"FeatureCollection\", ";
  if (!crs.empty()) {
    out += "\"crs\": {\"type\": \"name\", \"properties\": {\"name\": \"" + crs +
           "\"}}, ";
  }
  out += "\"features\": [";
  for (std::size_t k = 0; k < features.size(); ++k) {
    out += (k ? ", " : "") + features[k];
  }
  return out + "]}";
}

// Open rings of x, y pairs in pixels, the form in which the reader returns them. kHole lies inside
// kSquare.
const Polygon kSquare{20, 20, 40, 20, 40, 40, 20, 40};
const Polygon kTriangle{100, 10, 150, 60, 90, 50};
const Polygon kHole{25, 25, 30, 25, 30, 30};

void expect_near(const Polygon& got, const Polygon& want) {
  // A failed ASSERT leaves this helper alone, not the calling test; it also keeps the loop from
  // reading past the end of `want`.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_NEAR(got[k], want[k], 1e-6) << "coordinate " << k;
  }
}

TEST(GeojsonTest, PolygonsBecomePixelsThroughTheInverseTransform) {
  struct Case {
    const char* what;
    const MapFrame* frame;
    std::string crs, property;
  };
  const Case cases[] = {
      {"north up, no crs", &kNorthUp, "", "class"},
      {"sheared, the raster's CRS as an EPSG URN", &kSheared,
       "urn:ogc:def:crs:EPSG::32633", "class"},
      {"north up, another property", &kNorthUp, "EPSG:32633", "kind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const MapFrame& f = *c.frame;
    const std::string props = "{\"" + c.property + "\": \"car\", \"x\": 1}";
    const std::string text = collection(
        {feature(props, "Polygon",
                 "[" + ring(f, kSquare) + ", " + ring(f, kHole) + "]"),
         feature("{\"" + c.property + "\": 7}", "MultiPolygon",
                 "[[" + ring(f, kTriangle) + "], [" + ring(f, kSquare) + "]]")},
        c.crs);
    const BoxSet boxes =
        read_geojson_labels(text, "a.geojson", c.property, f, 200, 100);
    ASSERT_EQ(boxes.size(), 2u);
    const BoxSet::Object& car = boxes.object(0);
    EXPECT_EQ(car.class_name, "car");
    EXPECT_EQ(car.label, "$.features[0]");
    ASSERT_EQ(car.polygons.size(), 1u);  // the hole is not kept
    expect_near(car.polygons[0], kSquare);
    EXPECT_NEAR(car.box.xmin, 20, 1e-6);
    EXPECT_NEAR(car.box.ymax, 40, 1e-6);
    const BoxSet::Object& seven = boxes.object(1);
    // The class was the JSON number 7; it comes back as text.
    EXPECT_EQ(seven.class_name, "7");
    ASSERT_EQ(seven.polygons.size(), 2u);
    expect_near(seven.polygons[0], kTriangle);
    expect_near(seven.polygons[1], kSquare);
    // One box spans both polygons: xmin 20 comes from the square, and ymin 10, xmax 150 and ymax
    // 60 from the triangle.
    EXPECT_NEAR(seven.box.xmin, 20, 1e-6);
    EXPECT_NEAR(seven.box.ymin, 10, 1e-6);
    EXPECT_NEAR(seven.box.xmax, 150, 1e-6);
    EXPECT_NEAR(seven.box.ymax, 60, 1e-6);
    EXPECT_EQ(geojson_class_names(text, "a.geojson", c.property),
              (std::vector<std::string>{"car", "7"}));
  }
}

TEST(GeojsonTest, AHeightIsPassedOverAndAnEmptyCollectionHasNoObjects) {
  // Three points and the closing one, each with a third value. The heights differ from point to
  // point, and the reader's closing test looks at x and y alone.
  const std::string text = collection(
      {feature("{\"class\": \"a\"}", "Polygon",
               "[[[500010, 3999990, 12.5], [500020, 3999990, 3], [500020, "
               "3999980, 1], [500010, 3999990, 12.5]]]")});
  const BoxSet boxes =
      read_geojson_labels(text, "a.geojson", "class", kNorthUp, 100, 100);
  ASSERT_EQ(boxes.size(), 1u);
  // The first point has column (500010 - 500000) / 0.5 = 20 and row (4000000 - 3999990) / 0.5 =
  // 20; the closing position is gone.
  expect_near(boxes.object(0).polygons[0], {20, 20, 40, 20, 40, 40});
  EXPECT_EQ(read_geojson_labels(collection({}), "a.geojson", "class", kNorthUp,
                                100, 100)
                .size(),
            0u);
}

TEST(GeojsonTest, BrokenFilesAreRefusedNamingThePlace) {
  const std::string square = "[" + ring(kNorthUp, kSquare) + "]";
  const std::string good = feature("{\"class\": \"a\"}", "Polygon", square);
  // Wraps a raw geometry in an otherwise good feature, so the geometry is the one cause of the
  // refusal.
  const auto one = [](const std::string& geometry) {
    return collection(
        {"{\"type\": \"Feature\", \"properties\": {\"class\": "
         "\"a\"}, \"geometry\": " +
         geometry + "}"});
  };
  // The messages are compared whole, so each case fixes the path, the wording and which check
  // comes first. In the first, the text is 43 bytes long and the fault is placed at byte 44, one
  // past its end. For the MultiPolygon with a short second polygon, the path ends in
  // coordinates[1][0]: polygon 1, ring 0.
  const struct {
    std::string text, message;
  } cases[] = {
      {"{\"type\": \"FeatureCollection\", \"features\": [",
       "a.geojson: invalid JSON at byte 44: parse error at line 1, column 44: "
       "syntax error while parsing value - unexpected end of input; expected "
       "'[', '{', or a literal"},
      {"[1]", "a.geojson: $: is not a GeoJSON object"},
      {"{\"type\": \"Feature\"}",
       "a.geojson: $.type: 'Feature' is not \"FeatureCollection\""},
      {"{\"type\": \"FeatureCollection\"}",
       "a.geojson: $: has no \"features\""},
      {collection({good, "{\"type\": \"Feature\", \"geometry\": null}"}),
       "a.geojson: $.features[1]: has no \"class\" property, which names its "
       "class (--class-property)"},
      {collection({feature("{\"class\": null}", "Polygon", square)}),
       "a.geojson: $.features[0]: has no \"class\" property, which names its "
       "class (--class-property)"},
      {collection({feature("{\"class\": 1.5}", "Polygon", square)}),
       "a.geojson: $.features[0].properties.class: is not a class name or a "
       "whole number: 1.5"},
      {collection({feature("{\"class\": \"\"}", "Polygon", square)}),
       "a.geojson: $.features[0].properties.class: is an empty class name"},
      {collection({"{\"type\": \"Point\"}"}),
       "a.geojson: $.features[0].type: 'Point' is not \"Feature\""},
      {one("null"),
       "a.geojson: $.features[0].geometry: is null: a feature needs a Polygon "
       "or a MultiPolygon"},
      {one("{\"type\": \"Point\", \"coordinates\": [500010, 3999990]}"),
       "a.geojson: $.features[0].geometry.type: 'Point' is not \"Polygon\" or "
       "\"MultiPolygon\""},
      {one("{\"type\": \"Polygon\"}"),
       "a.geojson: $.features[0].geometry: has no \"coordinates\""},
      {one("{\"type\": \"Polygon\", \"coordinates\": []}"),
       "a.geojson: $.features[0].geometry.coordinates: is empty: a polygon "
       "needs its outer ring"},
      {one("{\"type\": \"MultiPolygon\", \"coordinates\": []}"),
       "a.geojson: $.features[0].geometry.coordinates: is empty"},
      {one("{\"type\": \"Polygon\", \"coordinates\": [[[500010, 3999990], "
           "[500020, 3999990], [500010, 3999990]]]}"),
       "a.geojson: $.features[0].geometry.coordinates[0]: is not a ring: it "
       "has 3 positions, and a ring needs 4 or more, the last the first"},
      {one("{\"type\": \"Polygon\", \"coordinates\": [[[500010, 3999990], "
           "[500020, 3999990], [500020, 3999980], [500010, 3999980]]]}"),
       "a.geojson: $.features[0].geometry.coordinates[0]: is not a closed "
       "ring: its last position is not its first"},
      {one("{\"type\": \"Polygon\", \"coordinates\": [[[500010, 3999990], "
           "[500020, 3999990], [500030, 3999990], [500010, 3999990]]]}"),
       "a.geojson: $.features[0].geometry.coordinates[0]: encloses no area"},
      {one("{\"type\": \"Polygon\", \"coordinates\": [[[500010, 3999990], "
           "[500020], [500030, 3999980], [500010, 3999990]]]}"),
       "a.geojson: $.features[0].geometry.coordinates[0][1]: is not a "
       "position [x, y]"},
      {one("{\"type\": \"Polygon\", \"coordinates\": [[[500010, 3999990], "
           "[500020, \"n\"], [500030, 3999980], [500010, 3999990]]]}"),
       "a.geojson: $.features[0].geometry.coordinates[0][1][1]: is not a "
       "number: \"n\""},
      {one("{\"type\": \"MultiPolygon\", \"coordinates\": [" + square +
           ", [[[500010, 3999990], [500020, 3999990], [500010, "
           "3999990]]]]}"),
       "a.geojson: $.features[0].geometry.coordinates[1][0]: is not a ring: "
       "it has 3 positions, and a ring needs 4 or more, the last the first"},
      // 2e308 pixels: beyond the largest double.
      {one("{\"type\": \"Polygon\", \"coordinates\": [[[500010, 3999990], "
           "[1e308, 3999990], [500030, 3999980], [500010, 3999990]]]}"),
       "a.geojson: $.features[0].geometry.coordinates[0][1]: has no pixel "
       "within the largest number: [1e+308,3999990]"},
      // Pixels 220..240 of a 100 x 100 raster.
      {collection({feature(
           "{\"class\": \"a\"}", "Polygon",
           "[" + ring(kNorthUp, {220, 20, 240, 20, 240, 40, 220, 40}) + "]")}),
       "a.geojson: $.features[0]: lies wholly outside the raster's 100 x 100 "
       "pixels"},
      {collection({good}, "EPSG:4326"),
       "a.geojson: $.crs: 'EPSG:4326' is not the raster's CRS (labels are not "
       "reprojected)"},
      {collection({good}, "/etc/passwd"),
       "a.geojson: $.crs: '/etc/passwd' is not a CRS that GDAL reads without "
       "a file or the network"},
      {"{\"type\": \"FeatureCollection\", \"crs\": {\"type\": \"link\"}, "
       "\"features\": []}",
       "a.geojson: $.crs: is not {\"type\": \"name\", \"properties\": "
       "{\"name\": ...}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      // The raster has 100 x 100 pixels of 0.5 m, so it covers x from 500000 to 500050 and y from
      // 3999950 to 4000000.
      read_geojson_labels(c.text, "a.geojson", "class", kNorthUp, 100, 100);
      // Reached when nothing was thrown; it records the failure and the loop goes on to the next
      // case.
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(GeojsonTest, ATransformWithoutInverseIsRefused) {
  // The determinant is 1 * 4 - 2 * 2 = 0: the pixels fall on one line of the map, so no inverse
  // exists.
  const MapFrame flat{{0, 1, 2, 0, 2, 4}, "EPSG:32633"};
  try {
    // The collection is empty, so the refusal cannot come from a feature.
    read_geojson_labels(collection({}), "a.geojson", "class", flat, 10, 10);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "a.geojson: the raster's geotransform cannot be inverted: its "
              "map coordinates have no pixels");
  }
}

TEST(GeojsonTest, CrsNamesAreComparedAsCrses) {
  // match_crs reads the raster's side the way it reads the name, so a short EPSG code can stand
  // here for the WKT. CRS84 and EPSG:4326 differ in axis order and still count as the same. A name
  // that cannot be read gives kUnread, not kOther, since the reader words those two errors
  // differently.
  const struct {
    const char* name;
    const char* raster;
    CrsMatch want;
  } cases[] = {
      {"urn:ogc:def:crs:EPSG::32633", "EPSG:32633", CrsMatch::kSame},
      {"EPSG:32633", "EPSG:32633", CrsMatch::kSame},
      {"urn:ogc:def:crs:OGC:1.3:CRS84", "EPSG:4326", CrsMatch::kSame},
      {"EPSG:32634", "EPSG:32633", CrsMatch::kOther},
      {"EPSG:4326", "EPSG:32633", CrsMatch::kOther},
      {"no such crs", "EPSG:32633", CrsMatch::kUnread},
      {"/etc/passwd", "EPSG:32633", CrsMatch::kUnread},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_crs(c.name, c.raster), c.want) << c.name;
  }
}

}  // namespace
}  // namespace morvell
