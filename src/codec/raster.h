// Rasters (TIFF, BigTIFF, GeoTIFF, any compression GDAL reads) read through
// GDAL a window at a time, so that a tile's pixels are read without the
// raster ever being held: memory is that of the windows being read.
//
// A raster of 8-bit pixels in 1, 3 or 4 bands gives grey or BGR windows
// (bands 1 to 3 as red, green and blue, the fourth, alpha, dropped). Other
// pixel types (16-bit, 32-bit, float) are mapped linearly from a
// RasterScale's [min, max] to 0-255, clipped and rounded to the nearest;
// without one they are refused. Where every band has a nodata value, a
// window whose pixels all hold it in every band is blank.
//
// The raster's place on the map (its geotransform and CRS, where it has
// both) gives each tile its own: world_file_text() and aux_xml_text() are
// the world file and the .aux.xml that GDAL reads beside a tile's picture.
//
// GDAL's block cache is held to 256 MB (for the whole process) unless the
// environment's GDAL_CACHEMAX sets it.
//
// RasterFile owns its GDAL dataset: one thread uses it at a time, and
// several RasterFiles (of one file or of many) may be read at once. Every
// failure is a ValueError naming the file with GDAL's own message (an
// OSError for a missing file); GDAL prints nothing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>

#include "host/position.h"

namespace morvell {

// True for a picture the rasters read: .tif or .tiff, in any case.
bool is_raster_path(const std::string& path);

// --rescale MIN,MAX: min maps to 0 and max to 255.
struct RasterScale {
  double min = 0, max = 255;
};

// A raster's place on the map: map x = t[0] + col * t[1] + row * t[2], map
// y = t[3] + col * t[4] + row * t[5] at pixel corner (col, row); its CRS as
// the WKT GDAL gives, and GDAL's mapping of the data axes to the CRS axes
// ("1,2").
struct MapPlace {
  std::array<double, 6> transform{};
  std::string crs;
  std::string axis_mapping;

  // The place of a tile whose top-left corner is at (x, y) of the raster.
  MapPlace moved_to(std::int64_t x, std::int64_t y) const;
};

class RasterFile {
 public:
  // Opens the raster at `path` and checks its bands and type. Throws
  // OSError when the file is missing, ValueError naming it when GDAL
  // cannot read it, when its band count is not 1, 3 or 4, or when its
  // pixels are not 8-bit and `scale` is not given. With `place` false its
  // place on the map is not read (map_place() is empty): a reader of its
  // pixels alone spares GDAL's look-up of the CRS in PROJ's database, which
  // each thread makes afresh.
  RasterFile(const std::string& path, const std::optional<RasterScale>& scale,
             bool place = true);
  ~RasterFile();
  RasterFile(const RasterFile&) = delete;
  RasterFile& operator=(const RasterFile&) = delete;

  std::int64_t width() const;
  std::int64_t height() const;
  // Empty where the raster has no geotransform or no CRS.
  const std::optional<MapPlace>& map_place() const;
  // True where every band has a nodata value: read() then tells blanks.
  bool has_nodata() const;
  // The height of the file's blocks (its tiles or strips) in rows.
  std::int64_t block_rows() const;
  // The width of the file's blocks in columns (a strip's is the raster's).
  std::int64_t block_columns() const;
  // The bytes of GDAL's block cache that reading windows of w x h one
  // after another along a row keeps in use: the blocks they cross, of
  // every band (a strip spans the raster's width).
  std::int64_t row_cache_bytes(std::int64_t w, std::int64_t h) const;
  // Drops from GDAL's block cache this file's blocks (of every band) that
  // lie in the rows y1..y2 cross, from the block holding column x1 up to
  // those that end at column x2 or before (every block of the rows where x2
  // is the raster's width): a reader done with them lets the cache hold
  // other readers' blocks instead.
  void release_blocks(std::int64_t x1, std::int64_t x2, std::int64_t y1,
                      std::int64_t y2);

  // The pixels of `window` (non-empty, x2 and y2 past x1 and y1; the part
  // past the right and bottom edges filled with `pad_value`), 8-bit grey
  // (CV_8UC1) or BGR (CV_8UC3). *blank, where given, is set to whether
  // every pixel inside the raster is nodata. Throws ValueError naming the
  // file when GDAL cannot read the window (a truncated or damaged file),
  // MemoryError when it cannot be allocated. An 8-bit window inside the
  // raster is read into `*storage`, where given, reusing its memory when
  // its size and type are the window's.
  cv::Mat read(const TilePosition& window, int pad_value, bool* blank = nullptr,
               cv::Mat* storage = nullptr);

  // The whole raster scaled to at most `max_width` pixels wide, 8-bit BGR:
  // a look at it (GDAL reads its overviews where it has them).
  cv::Mat read_reduced(std::int64_t max_width);

  struct Impl;  // the GDAL dataset and what was read of it

 private:
  std::unique_ptr<Impl> impl_;
};

// The size of GDAL's block cache, which every RasterFile of the process
// shares.
std::int64_t raster_cache_bytes();

// The world file of a picture at `place`: its six lines (x size, row
// rotation, column rotation, y size, the centre of the top-left pixel),
// each number written so that it reads back as the same double.
std::string world_file_text(const MapPlace& place);

// The .aux.xml that gives a picture at `place` its CRS as GDAL reads it.
std::string aux_xml_text(const MapPlace& place);

// The tile (any view, 8-bit grey or BGR, non-empty) as a TIFF written by
// GDAL: DEFLATE at level 1 with horizontal differencing (lossless, its
// fastest level that compresses, as PNG tiles are), one strip of rows
// after another, bands red, green, blue. Where `place` is given it is a
// GeoTIFF holding the tile's geotransform and CRS. Returns false when it
// cannot be written (another pixel type, GDAL's own failure); prints
// nothing.
bool encode_tiff(const cv::Mat& tile, const MapPlace* place, std::string* out);

}  // namespace morvell
