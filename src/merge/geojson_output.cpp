/*
 * Writes merged detections as GeoJSON, one file per sample, in map coordinates. write_geojson
 * first checks that every sample has a geotransform, then has geojson_text build each sample's
 * text and puts it in place through AtomicWrites. The text is joined by hand, so strings have to
 * pass through json_string and doubles through number_text to stay valid and exact.
 */
#include "merge/geojson_output.h"

#include <ogr_srs_api.h>

#include <array>
#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>

#include "host/errors.h"
#include "host/paths.h"

namespace morvell::merge {

namespace {

// The shortest text that reads back as the same double.
std::string number_text(double v) {
  // The longest shortest form of a double has 24 characters, so 32 are enough. to_chars writes no
  // terminating zero; r.ptr marks the end.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Quotes and escapes the text. Bytes that are not valid UTF-8 become the replacement character,
// where dump() would throw by default.
std::string json_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false,
                                   nlohmann::json::error_handler_t::replace);
}

// Lets a unique_ptr release the GDAL handle on every return path of crs_name.
struct SrsFree {
  void operator()(OGRSpatialReferenceH s) const {
    OSRDestroySpatialReference(s);
  }
};

// The name the "crs" member gives a CRS: its EPSG URN where it has an EPSG
// code, else the WKT as the manifest holds it.
std::string crs_name(const std::string& wkt) {
  std::unique_ptr<void, SrsFree> srs(OSRNewSpatialReference(nullptr));
  if (srs && OSRSetFromUserInput(srs.get(), wkt.c_str()) == OGRERR_NONE) {
    // A projected CRS contains a geographic one with a code of its own, so the node is named to
    // avoid getting the base's code.
    const char* target = OSRIsProjected(srs.get()) ? "PROJCS" : "GEOGCS";
    const char* authority = OSRGetAuthorityName(srs.get(), target);
    const char* code = OSRGetAuthorityCode(srs.get(), target);
    if (authority == nullptr) {
      authority = OSRGetAuthorityName(srs.get(), nullptr);
      code = OSRGetAuthorityCode(srs.get(), nullptr);
    }
    // Both pointers are tested first, as building a std::string from null is undefined. EPSG code
    // 32633 gives "urn:ogc:def:crs:EPSG::32633".
    if (authority != nullptr && code != nullptr &&
        std::string(authority) == "EPSG") {
      return std::string("urn:ogc:def:crs:EPSG::") + code;
    }
  }
  return wkt;
}

// Returns JSON: a quoted name, or a bare number when the format has no names or the id is outside
// them.
std::string class_value(const DetectionSet& set, std::int64_t id) {
  // VOC and DOTA detections name their classes; YOLO's and COCO's are ids.
  if ((set.format == Format::kVoc || set.format == Format::kDota) && id >= 0 &&
      static_cast<std::size_t>(id) < set.names.size()) {
    return json_string(set.names[static_cast<std::size_t>(id)]);
  }
  return std::to_string(id);
}

}  // namespace

// The sample must have a geotransform, which is dereferenced unchecked; write_geojson makes sure
// of it.
std::string geojson_text(const ManifestSample& sample, const DetectionSet& set,
                         const std::vector<MergedDetection>& detections) {
  const std::array<double, 6>& t = *sample.geotransform;
  std::string out =
      "{\"type\": \"FeatureCollection\", \"crs\": {\"type\": \"name\", "
      "\"properties\": {\"name\": " +
      json_string(crs_name(sample.crs)) + "}}, \"features\": [";
  bool first = true;
  for (const MergedDetection& d : detections) {
    const Rect& b = d.box;
    std::array<std::array<double, 2>, 4> ring;
    // An oriented detection is its own four corners; a box, its corners.
    double corners[4][2] = {
        {b.x1, b.y1}, {b.x1, b.y2}, {b.x2, b.y2}, {b.x2, b.y1}};
    if (d.oriented) {
      for (int k = 0; k < 4; ++k) {
        corners[k][0] = d.corners[2 * k];
        corners[k][1] = d.corners[2 * k + 1];
      }
    }
    for (int k = 0; k < 4; ++k) {
      const double c = corners[k][0], r = corners[k][1];
      // With t = {500000, 0.5, 0, 4000000, 0, -0.5}, column 10 and row 20 land at x 500005, y
      // 3999990.
      ring[k] = {t[0] + c * t[1] + r * t[2], t[3] + c * t[4] + r * t[5]};
    }
    // Counterclockwise on the map (a geotransform whose y runs down the
    // picture turns the picture's order over).
    double area = 0;
    // Sums the shoelace terms to twice the signed area, positive for a counterclockwise ring.
    for (int k = 0; k < 4; ++k) {
      const auto& p = ring[k];
      const auto& q = ring[(k + 1) % 4];
      area += p[0] * q[1] - q[0] * p[1];
    }
    // Swapping the second and fourth corners reverses the direction and keeps the first corner
    // first.
    if (area < 0) std::swap(ring[1], ring[3]);
    out += first ? "\n" : ",\n";
    first = false;
    out += "{\"type\": \"Feature\", \"properties\": {\"class\": " +
           class_value(set, d.class_id) +
           ", \"score\": " + number_text(d.score) +
           "}, \"geometry\": {\"type\": \"Polygon\", \"coordinates\": [[";
    // Runs to 4 so that k % 4 repeats the first corner, closing the ring.
    for (int k = 0; k <= 4; ++k) {
      const auto& p = ring[k % 4];
      out += (k ? ", [" : "[") + number_text(p[0]) + ", " + number_text(p[1]) +
             "]";
    }
    out += "]]}}";
  }
  return out + (first ? "]}\n" : "\n]}\n");
}

void write_geojson(const std::string& out, const Manifest& manifest,
                   const DetectionSet& set,
                   const std::vector<std::vector<MergedDetection>>& merged) {
  // A pass of its own ahead of make_dirs, so one unplaced sample stops the run before any
  // directory or file is made.
  for (const ManifestSample& sample : manifest.samples()) {
    if (!sample.geotransform) {
      throw ValueError(manifest.source() + ": sample " +
                       python_repr(sample.name) +
                       " has no place on the map (no georef line): --to "
                       "geojson writes map coordinates, which need a "
                       "georeferenced picture (--to " +
                       format_name(set.format) + " writes pixels)");
    }
  }
  if (!path_is_directory(out)) make_dirs(out);
  AtomicWrites writes;
  for (std::size_t s = 0; s < merged.size(); ++s) {
    const ManifestSample& sample = manifest.samples()[s];
    const std::string path = path_join(out, sample.name + ".geojson");
    // A sample name may hold a '/': "sub/b" needs the directory sub under out. A slash at position
    // 0 means the root, which needs no making.
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 &&
        !path_is_directory(path.substr(0, slash))) {
      make_dirs(path.substr(0, slash));
    }
    const std::string staged =
        writes.stage(path, geojson_text(sample, set, merged[s]));
    // Committed one at a time, so an error on a later sample comes after earlier files were
    // committed.
    AtomicWrites::commit(staged, path);
  }
}

}  // namespace morvell::merge
