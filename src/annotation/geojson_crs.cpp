// GDAL's part of the GeoJSON reader: the CRS comparison and the inverse
// geotransform.
#include <cpl_error.h>
#include <gdal.h>
#include <ogr_spatialref.h>

#include "annotation/geojson.h"

namespace morvell {

namespace {

// GDAL's messages stay quiet while it lives: a name GDAL cannot read is
// told by the caller's error.
struct QuietErrors {
  QuietErrors() { CPLPushErrorHandler(CPLQuietErrorHandler); }
  ~QuietErrors() { CPLPopErrorHandler(); }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;
};

}  // namespace

CrsMatch match_crs(const std::string& name, const std::string& wkt) {
  const QuietErrors quiet;
  OGRSpatialReference named, raster;
  // A label file is input: its name may not make GDAL open a file or reach
  // the network.
  const CSLConstList limits =
      OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get();
  if (named.SetFromUserInput(name.c_str(), limits) != OGRERR_NONE) {
    return CrsMatch::kUnread;
  }
  if (raster.SetFromUserInput(wkt.c_str(), limits) != OGRERR_NONE) {
    return CrsMatch::kOther;
  }
  // Both as the data axes hold them: x east, y north.
  named.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  raster.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  // With both in that order, a geographic CRS's own axis order (EPSG:4326
  // latitude first, CRS84 longitude first) does not tell them apart.
  const char* const options[] = {
      "CRITERION=EQUIVALENT_EXCEPT_AXIS_ORDER_GEOGCRS",
      "IGNORE_DATA_AXIS_TO_SRS_AXIS_MAPPING=YES", nullptr};
  return named.IsSame(&raster, options) != 0 ? CrsMatch::kSame
                                             : CrsMatch::kOther;
}

bool invert_transform(const std::array<double, 6>& transform,
                      std::array<double, 6>* inverse) {
  std::array<double, 6> t = transform;
  return GDALInvGeoTransform(t.data(), inverse->data()) != 0;
}

}  // namespace morvell
