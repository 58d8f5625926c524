// TIFF tiles written through GDAL's TIFF driver into its memory files, so
// that no file but the tile's own temporary is ever made (codec/raster.h).
#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <ogr_srs_api.h>

#include <atomic>
#include <memory>
#include <string>

#include "codec/gdal_glue.h"
#include "codec/raster.h"

namespace morvell {

namespace {

// A memory file of GDAL's, removed (with any .aux.xml beside it) when this
// ends.
class MemoryFile {
 public:
  MemoryFile() {
    static std::atomic<unsigned long long> next{0};
    path_ = "/vsimem/morvell-tile-" + std::to_string(next++) + ".tif";
  }
  ~MemoryFile() {
    VSIUnlink(path_.c_str());
    VSIUnlink((path_ + ".aux.xml").c_str());
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

struct SrsFree {
  void operator()(OGRSpatialReferenceH s) const {
    OSRDestroySpatialReference(s);
  }
};

// Gives `dataset` the place on the map; false where GDAL refuses it.
bool set_place(GDALDatasetH dataset, const MapPlace& place) {
  double t[6];
  for (int k = 0; k < 6; ++k) t[k] = place.transform[k];
  if (GDALSetGeoTransform(dataset, t) != CE_None) return false;
  std::unique_ptr<void, SrsFree> srs(OSRNewSpatialReference(nullptr));
  if (!srs ||
      OSRSetFromUserInput(srs.get(), place.crs.c_str()) != OGRERR_NONE) {
    return false;
  }
  // Map x and y as the geotransform gives them, whatever the CRS's own
  // axis order.
  OSRSetAxisMappingStrategy(srs.get(), OAMS_TRADITIONAL_GIS_ORDER);
  return GDALSetSpatialRef(dataset, srs.get()) == CE_None;
}

}  // namespace

bool encode_tiff(const cv::Mat& tile, const MapPlace* place, std::string* out) {
  if (tile.empty() || (tile.type() != CV_8UC1 && tile.type() != CV_8UC3)) {
    return false;
  }
  codec::register_gdal_drivers();
  codec::QuietGdal quiet;
  GDALDriverH driver = GDALGetDriverByName("GTiff");
  if (driver == nullptr) return false;
  const int bands = tile.channels();
  const char* const options[] = {
      "COMPRESS=DEFLATE", "ZLEVEL=1", "PREDICTOR=2",
      bands == 3 ? "PHOTOMETRIC=RGB" : "PHOTOMETRIC=MINISBLACK", nullptr};
  MemoryFile file;
  GDALDatasetH dataset =
      GDALCreate(driver, file.path(), tile.cols, tile.rows, bands, GDT_Byte,
                 const_cast<char**>(options));
  if (dataset == nullptr) return false;
  // OpenCV's blue, green, red into bands 3, 2, 1.
  int band_map[3] = {3, 2, 1};
  if (bands == 1) band_map[0] = 1;
  bool written = GDALDatasetRasterIO(
                     dataset, GF_Write, 0, 0, tile.cols, tile.rows, tile.data,
                     tile.cols, tile.rows, GDT_Byte, bands, band_map, bands,
                     static_cast<int>(tile.step[0]), 1) == CE_None;
  if (written && place != nullptr) written = set_place(dataset, *place);
  GDALClose(dataset);
  // GDAL's failures while it flushes and closes are told only here.
  if (!written || CPLGetLastErrorType() >= CE_Failure) return false;
  vsi_l_offset size = 0;
  GByte* bytes = VSIGetMemFileBuffer(file.path(), &size, FALSE);
  if (bytes == nullptr) return false;
  out->assign(reinterpret_cast<const char*>(bytes),
              static_cast<std::size_t>(size));
  return true;
}

}  // namespace morvell
