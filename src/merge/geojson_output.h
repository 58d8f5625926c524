// Merged detections written back onto the map (morvell-merge --to
// geojson): OUT_DIR/<sample>.geojson per sample of the manifest, a
// FeatureCollection of one Polygon feature per detection, its box's four
// corners taken through the sample's geotransform (the manifest's georef
// line) into the raster's CRS, the ring closed and counterclockwise on the
// map, with the properties "class" (the VOC class name, or the YOLO class
// id or COCO category id as a number) and "score". The collection names
// its CRS in a "crs" member, {"type": "name", "properties": {"name": N}},
// N "urn:ogc:def:crs:EPSG::<code>" where the CRS has an EPSG code, else
// its WKT, so that GDAL and morvell --from geojson read the coordinates in
// that CRS.
//
// Failures: ValueError naming the manifest and the sample for a sample
// without a georef line (raised before anything is written), OSError
// naming the path that could not be written.
#pragma once

#include <string>
#include <vector>

#include "manifest/manifest.h"
#include "merge/detections.h"
#include "merge/merge.h"

namespace morvell::merge {

// Writes `merged` (indexed as manifest.samples()) to the directory `out`.
void write_geojson(const std::string& out, const Manifest& manifest,
                   const DetectionSet& set,
                   const std::vector<std::vector<MergedDetection>>& merged);

// The text written for one georeferenced sample.
std::string geojson_text(const ManifestSample& sample, const DetectionSet& set,
                         const std::vector<MergedDetection>& detections);

}  // namespace morvell::merge
