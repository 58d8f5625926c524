// GeoJSON labels (--from geojson): labels/<stem>.geojson beside the raster
// images/<stem>.tif, a FeatureCollection of Polygon and MultiPolygon
// features in the raster's CRS, each of the class that one of its
// properties names (--class-property, "class" by default): a string, or a
// whole number taken as its decimal text.
//
// A feature's positions [x, y] (a third number, a height, is passed over)
// are map coordinates in the raster's data axis order, as its geotransform
// takes them; they become pixels through the inverse of that geotransform
// (north-up, rotated or sheared alike). A Polygon is its outer ring, its
// holes not kept; a MultiPolygon is the outer rings of its polygons, one
// object of several parts. An object's box is its parts' bounds, and tiles
// clip it as they clip any polygon (annotation/clip.h's polygon_clip()).
//
// The file's CRS: a "crs" member {"type": "name", "properties": {"name":
// N}}, N any name GDAL reads without a file or the network (an EPSG URN,
// "EPSG:32633", WKT), must be the raster's CRS (OGR's IsSame, the axis
// order of a geographic CRS aside); a file without "crs" is taken to be in
// the raster's CRS. Nothing is reprojected.
//
// Errors are ValueError naming the file and the JSON path: JSON that does
// not parse (its byte offset named, as annotation/json_error.h gives it),
// a top level that is not a FeatureCollection, a feature without the class
// property or whose class is another value, a geometry that is missing,
// null or of another type, a ring of fewer than 4 positions or whose first
// and last positions differ, a position that is not two numbers or whose
// pixel is beyond the largest double, a polygon that encloses no pixel
// area, a feature wholly outside the raster, another CRS than the
// raster's, a geotransform that cannot be inverted.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "annotation/clip.h"

namespace morvell {

// A raster's place on the map: map x = t[0] + col * t[1] + row * t[2],
// map y = t[3] + col * t[4] + row * t[5] at pixel corner (col, row), and
// its CRS as WKT.
struct MapFrame {
  std::array<double, 6> transform{};
  std::string crs;
};

// The objects of a label file's `text` (`source` names the file), for a
// raster of `width` x `height` pixels at `frame`, in the file's order.
BoxSet read_geojson_labels(std::string_view text, const std::string& source,
                           const std::string& class_property,
                           const MapFrame& frame, std::int64_t width,
                           std::int64_t height);

// The class names of a label file's features, in order, for the class list
// of a whole dataset. Throws for JSON that does not parse and for a
// feature without a class, as read_geojson_labels() does.
std::vector<std::string> geojson_class_names(std::string_view text,
                                             const std::string& source,
                                             const std::string& class_property);

// Whether the CRS a label file names (`name`, as its "crs" member gives
// it) is the CRS `wkt` (WKT, or any name GDAL reads without a file).
enum class CrsMatch {
  kSame,
  kOther,
  kUnread
};  // kUnread: not a CRS GDAL reads
CrsMatch match_crs(const std::string& name, const std::string& wkt);

// The inverse of `transform`: col = i[0] + x * i[1] + y * i[2], row =
// i[3] + x * i[4] + y * i[5]; false when it cannot be inverted.
bool invert_transform(const std::array<double, 6>& transform,
                      std::array<double, 6>* inverse);

}  // namespace morvell
