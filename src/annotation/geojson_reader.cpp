/*
 * Turns a GeoJSON FeatureCollection in map coordinates into class names, polygons and bounding
 * boxes in raster pixels. Both entry points parse the text and walk the features the same way; the
 * label reader also inverts the geotransform and checks the CRS before the walk, while the class
 * listing reads neither CRS nor geometry. Values are reached through Fields, which point back to
 * their parents so that a failure can name its JSON path. Parser, source and parent Fields
 * therefore have to stay alive while a child is in use.
 */
#include <simdjson.h>

#include <algorithm>
#include <cmath>

#include "annotation/geojson.h"
#include "annotation/json_error.h"
#include "annotation/json_field.h"
#include "annotation/polygon.h"
#include "host/errors.h"

namespace morvell {

namespace {

using simdjson::dom::element;

// The document of `text`, or ValueError for JSON that does not parse.
element parse(simdjson::dom::parser& parser, std::string_view text,
              const std::string& source) {
  // simdjson needs spare bytes after the text, so padded_string copies it. The copy may go once
  // parsing ends, but the element refers to memory of `parser`: the caller's parser must outlive
  // the element and must not parse another text meanwhile.
  element root;
  if (const auto error =
          parser.parse(simdjson::padded_string(text)).get(root)) {
    throw_invalid_json(text, source, simdjson::error_message(error),
                       OtherCause::kLeftOut);
  }
  return root;
}

// The object's "type", which must be `want`.
void expect_type(const Field& f, const char* want) {
  const Field type = f.at("type");
  const std::string_view got = type.text();
  if (got != want) {
    type.fail(python_repr(std::string(got)) + " is not \"" + want + "\"");
  }
}

// Calls visit(feature) for each feature of the collection `top`.
template <typename Visit>
void for_each_feature(const Field& top, Visit&& visit) {
  if (!top.value().is_object()) top.fail("is not a GeoJSON object");
  expect_type(top, "FeatureCollection");
  const Field features = top.at("features");
  for_each_item(features, [&](const Field& f) {
    if (!f.value().is_object()) f.fail("is not an object");
    expect_type(f, "Feature");
    visit(f);
  });
}

// The class a feature's property `key` names.
std::string class_of(const Field& feature, const std::string& key) {
  // In simdjson a true error code means failure, so one chain takes in a missing member,
  // properties that are null or no object, and a null class.
  element properties, value;
  if (!feature.has("properties") ||
      feature.value()["properties"].get(properties) ||
      !properties.is_object() || properties[key].get(value) ||
      value.is_null()) {
    feature.fail("has no \"" + key +
                 "\" property, which names its class "
                 "(--class-property)");
  }
  // These two Fields serve the messages: f points to props and to the characters of `key`, and its
  // path reads like $.features[0].properties.class.
  const Field props(&feature, "properties", 0, properties);
  const Field f(&props, key.c_str(), 0, value);
  std::int64_t id;
  // No error means an integer: 7 and "7" both name class 7, while 1.5 fails here and again as a
  // string.
  if (!value.get_int64().get(id)) return std::to_string(id);
  std::string_view name;
  if (value.get_string().get(name)) {
    f.fail("is not a class name or a whole number: " +
           simdjson::to_string(value));
  }
  if (name.empty()) f.fail("is an empty class name");
  return std::string(name);
}

// A ring of map positions as a polygon in pixels, its closing position
// left out.
Polygon pixel_ring(const Field& ring, const std::array<double, 6>& inverse) {
  Polygon pixels;
  std::size_t count = 0;
  double first[2] = {0, 0}, last[2] = {0, 0};
  for_each_item(ring, [&](const Field& position) {
    double xy[2];
    std::size_t n = 0;
    for_each_item(position, [&](const Field& v) {
      // Values past the second are counted but not read, so a height is not even tested for being
      // a number.
      if (n < 2) xy[n] = v.number();
      ++n;
    });
    if (n < 2) position.fail("is not a position [x, y]");
    if (count == 0) std::copy(xy, xy + 2, first);
    std::copy(xy, xy + 2, last);
    ++count;
    // GDAL's order of terms: offset, x factor, y factor. With 0.5 m pixels from x = 500000, the
    // position x = 500010 becomes column 20.
    const double col = inverse[0] + xy[0] * inverse[1] + xy[1] * inverse[2];
    const double row = inverse[3] + xy[0] * inverse[4] + xy[1] * inverse[5];
    // Finite map values can still overflow: 1e308 m at 0.5 m a pixel is 2e308, past the largest
    // double.
    if (!std::isfinite(col) || !std::isfinite(row)) {
      position.fail("has no pixel within the largest number: " +
                    simdjson::to_string(position.value()));
    }
    pixels.push_back(col);
    pixels.push_back(row);
  });
  // This goes before the closing test: an empty ring would pass that one, as first and last both
  // start at zero, and the resize below needs a position to take off.
  if (count < 4) {
    ring.fail("is not a ring: it has " + std::to_string(count) +
              " positions, and a ring needs 4 or more, the last the first");
  }
  if (first[0] != last[0] || first[1] != last[1]) {
    ring.fail("is not a closed ring: its last position is not its first");
  }
  // Two numbers go for the closing position: four positions give 8 numbers and leave 6, a
  // triangle.
  pixels.resize(pixels.size() - 2);
  return pixels;
}

// A Polygon's coordinates: its outer ring in pixels, its holes checked.
Polygon outer_ring(const Field& rings, const std::array<double, 6>& inverse) {
  Polygon outer;
  bool first = true;
  for_each_item(rings, [&](const Field& ring) {
    Polygon p = pixel_ring(ring, inverse);
    // Holes have passed pixel_ring by now, so a malformed one is refused, but their points are
    // dropped.
    if (!first) return;
    first = false;
    // Written as a negation so that a NaN area is refused as well.
    if (!(polygon_area(p) > 0)) ring.fail("encloses no area");
    outer = std::move(p);
  });
  if (first) rings.fail("is empty: a polygon needs its outer ring");
  return outer;
}

// A feature's geometry as polygons in pixels.
std::vector<Polygon> pixel_polygons(const Field& feature,
                                    const std::array<double, 6>& inverse) {
  const Field geometry = feature.at("geometry");
  if (geometry.value().is_null()) {
    geometry.fail("is null: a feature needs a Polygon or a MultiPolygon");
  }
  if (!geometry.value().is_object()) geometry.fail("is not an object");
  const Field type = geometry.at("type");
  const std::string_view kind = type.text();
  const Field coordinates = geometry.at("coordinates");
  std::vector<Polygon> polygons;
  if (kind == "Polygon") {
    polygons.push_back(outer_ring(coordinates, inverse));
  } else if (kind == "MultiPolygon") {
    for_each_item(coordinates, [&](const Field& rings) {
      polygons.push_back(outer_ring(rings, inverse));
    });
    if (polygons.empty()) coordinates.fail("is empty");
  } else {
    type.fail(python_repr(std::string(kind)) +
              " is not \"Polygon\" or \"MultiPolygon\"");
  }
  return polygons;
}

// The file's "crs" member, where it has one, must name the raster's CRS.
void check_crs(const Field& top, const std::string& raster_crs) {
  if (!top.has("crs")) return;
  const Field crs = top.at("crs");
  if (crs.value().is_null()) return;  // no CRS said: the raster's
  element name_v;
  std::string_view type, name;
  // A failed lookup of properties carries its error into the lookup of name, so a gap at either
  // level ends in this one refusal.
  if (!crs.value().is_object() || crs.value()["type"].get_string().get(type) ||
      type != "name" || crs.value()["properties"]["name"].get(name_v) ||
      name_v.get_string().get(name)) {
    crs.fail("is not {\"type\": \"name\", \"properties\": {\"name\": ...}}");
  }
  switch (match_crs(std::string(name), raster_crs)) {
    case CrsMatch::kSame:
      return;
    case CrsMatch::kOther:
      crs.fail(python_repr(std::string(name)) +
               " is not the raster's CRS (labels are not reprojected)");
    case CrsMatch::kUnread:
      crs.fail(python_repr(std::string(name)) +
               " is not a CRS that GDAL reads without a file or the network");
  }
}

}  // namespace

BoxSet read_geojson_labels(std::string_view text, const std::string& source,
                           const std::string& class_property,
                           const MapFrame& frame, std::int64_t width,
                           std::int64_t height) {
  simdjson::dom::parser parser;
  const Field top(source, parse(parser, text, source));
  std::array<double, 6> inverse{};
  if (!invert_transform(frame.transform, &inverse)) {
    throw ValueError(source +
                     ": the raster's geotransform cannot be inverted: its "
                     "map coordinates have no pixels");
  }
  // Before the features: in another CRS they would lie anywhere.
  if (!top.value().is_object()) top.fail("is not a GeoJSON object");
  check_crs(top, frame.crs);
  std::vector<BoxSet::Object> objects;
  for_each_feature(top, [&](const Field& f) {
    BoxSet::Object o;
    o.class_name = class_of(f, class_property);
    o.polygons = pixel_polygons(f, inverse);
    // An inside-out box: the first vertex replaces all four sides.
    o.box = Box{HUGE_VAL, HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (const Polygon& p : o.polygons) {
      for (std::size_t k = 0; k + 1 < p.size(); k += 2) {
        o.box.xmin = std::min(o.box.xmin, p[k]);
        o.box.xmax = std::max(o.box.xmax, p[k]);
        o.box.ymin = std::min(o.box.ymin, p[k + 1]);
        o.box.ymax = std::max(o.box.ymax, p[k + 1]);
      }
    }
    // A box that merely touches an edge, with xmax 0 or xmin equal to the width, counts as
    // outside. One that overlaps in part is kept with its polygons and box unclipped.
    if (!(o.box.xmax > 0 && o.box.ymax > 0 &&
          o.box.xmin < static_cast<double>(width) &&
          o.box.ymin < static_cast<double>(height))) {
      f.fail("lies wholly outside the raster's " + std::to_string(width) +
             " x " + std::to_string(height) + " pixels");
    }
    o.label = f.path();
    objects.push_back(std::move(o));
  });
  return BoxSet(source, std::move(objects));
}

// One name per feature in file order, repeats kept.
std::vector<std::string> geojson_class_names(
    std::string_view text, const std::string& source,
    const std::string& class_property) {
  simdjson::dom::parser parser;
  const Field top(source, parse(parser, text, source));
  std::vector<std::string> names;
  for_each_feature(top, [&](const Field& f) {
    names.push_back(class_of(f, class_property));
  });
  return names;
}

}  // namespace morvell
