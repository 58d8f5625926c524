// What the codec's GDAL users share (codec/raster.h's reader and TIFF tile
// writer): the drivers registered once for the process and GDAL's messages
// kept quiet. Internal to src/codec; nothing here throws.
#pragma once

namespace morvell::codec {

// Registers GDAL's TIFF driver, the only one the codec uses (it reads and
// writes), and holds GDAL's block cache to 256 MB unless GDAL_CACHEMAX
// sets it; once for the process, from any thread.
void register_gdal_drivers();

// GDAL's messages stay quiet on this thread while it lives; what failed is
// reported through the error thrown.
class QuietGdal {
 public:
  QuietGdal();
  ~QuietGdal();
  QuietGdal(const QuietGdal&) = delete;
  QuietGdal& operator=(const QuietGdal&) = delete;
};

}  // namespace morvell::codec
