#include "codec/gdal_glue.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal.h>
#include <gdal_frmts.h>

#include <mutex>

namespace morvell::codec {

namespace {

// GDAL's block cache, unless GDAL_CACHEMAX says otherwise: enough for the
// blocks that neighbouring windows share (a row of a striped raster's
// strips across a 1024-row band of a 50,000 px wide RGB raster), where
// GDAL's default (5% of the memory) would grow with the raster read.
constexpr GIntBig kBlockCacheBytes = GIntBig{256} << 20;

}  // namespace

void register_gdal_drivers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // TIFF alone: a file named .tif is never read as another of GDAL's
    // formats (a virtual raster naming other files, a web service), and the
    // drivers that set up network libraries are never loaded on a worker.
    // The same driver writes the TIFF tiles.
    GDALRegister_GTiff();
    if (CPLGetConfigOption("GDAL_CACHEMAX", nullptr) == nullptr) {
      GDALSetCacheMax64(kBlockCacheBytes);
    }
  });
}

QuietGdal::QuietGdal() {
  CPLPushErrorHandler(CPLQuietErrorHandler);
  CPLErrorReset();
}

QuietGdal::~QuietGdal() { CPLPopErrorHandler(); }

}  // namespace morvell::codec
