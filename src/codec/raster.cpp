/*
 * Reads GDAL rasters as 8-bit OpenCV pictures, grey or blue-green-red, and writes the texts that
 * place tiles on a map. The constructor settles everything the reads depend on: band order,
 * whether values need scaling, nodata and map place. Reads then go through read_into(), either
 * straight into bytes or into doubles that to_bytes() scales. The block and cache methods let a
 * caller size its windows and drop blocks it has finished with. MapPlace::moved_to() shifts the
 * place to a tile's corner, ready for world_file_text() and aux_xml_text().
 */
#include "codec/raster.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal.h>
#include <gdal_priv.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "codec/gdal_glue.h"
#include "host/errors.h"
#include "host/numbers.h"
#include "host/paths.h"

namespace morvell {

namespace {

// Copies the message into a string at once, because GDAL's buffer may change with the next error.
std::string gdal_message(const char* otherwise) {
  const char* m = CPLGetLastErrorMsg();
  return m != nullptr && *m != '\0' ? std::string(m) : std::string(otherwise);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// Only `text` is lowered, so `suffix` must already be lower case. The size test comes first, as
// the iterator would otherwise start before the text.
bool ends_with_lower(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size(),
                    [](char s, char t) { return s == lower(t); });
}

}  // namespace

// Decides by the name alone, in any ASCII case, without opening the file.
bool is_raster_path(const std::string& path) {
  return ends_with_lower(path, ".tif") || ends_with_lower(path, ".tiff");
}

// The origin moves by x columns and y rows, including the rotation terms; pixel size and CRS stay.
// With an origin of 1000, 5000 and pixels of 0.5 by -0.5, moving to 256, 512 gives 1128, 4744.
MapPlace MapPlace::moved_to(std::int64_t x, std::int64_t y) const {
  MapPlace p = *this;
  const double dx = static_cast<double>(x), dy = static_cast<double>(y);
  p.transform[0] = transform[0] + dx * transform[1] + dy * transform[2];
  p.transform[3] = transform[3] + dx * transform[4] + dy * transform[5];
  return p;
}

struct RasterFile::Impl {
  std::string path;
  GDALDatasetH dataset = nullptr;
  std::int64_t width = 0, height = 0;
  std::vector<int> bands;  // read in this order: grey, or blue green red
  bool bytes = true;       // 8-bit pixels, read as they are
  // Used only when `bytes` is false, which the constructor allows only with a scale given.
  RasterScale scale;
  std::optional<MapPlace> place;
  std::vector<double> nodata;  // one per band read; empty: none
  int block_w = 1, block_h = 1;
  // Counts every band in the file, alpha included, whereas `bands` lists only those read.
  int band_count = 0;
  int pixel_bytes = 1;  // of the type the file holds

  [[noreturn]] void fail(const std::string& what) const {
    throw ValueError(path + ": " + what);
  }
};

RasterFile::RasterFile(const std::string& path,
                       const std::optional<RasterScale>& scale, bool place)
    : impl_(std::make_unique<Impl>()) {
  codec::register_gdal_drivers();
  Impl& r = *impl_;
  r.path = path;
  // Tested before GDAL opens it, so a missing file raises OSError and not the ValueError for an
  // unreadable raster.
  if (!path_exists(path)) throw OSError(ENOENT, path);
  codec::QuietGdal quiet;
  r.dataset = GDALOpen(path.c_str(), GA_ReadOnly);
  if (r.dataset == nullptr) {
    r.fail("not a raster GDAL reads (" + gdal_message("no driver") + ")");
  }
  r.width = GDALGetRasterXSize(r.dataset);
  r.height = GDALGetRasterYSize(r.dataset);
  const int count = GDALGetRasterCount(r.dataset);
  if (count == 1) {
    r.bands = {1};
  } else if (count == 3 || count == 4) {
    // GDAL numbers bands from 1 in RGB order; reversing them gives OpenCV's channel order. A
    // fourth band is never read as pixels.
    r.bands = {3, 2, 1};
  } else {
    r.fail("a raster of " + std::to_string(count) +
           " bands (1, 3 or 4 are read: grey, RGB or RGBA)");
  }
  // Stays GDT_Byte only if all bands are bytes, the fourth included; otherwise it ends as the last
  // other type met. Bands of Byte, UInt16 and Byte give UInt16, so the raster needs a scale.
  GDALDataType type = GDT_Byte;
  for (int b = 1; b <= count; ++b) {
    const GDALDataType t =
        GDALGetRasterDataType(GDALGetRasterBand(r.dataset, b));
    if (t != GDT_Byte) type = t;
  }
  r.band_count = count;
  r.pixel_bytes = std::max(1, GDALGetDataTypeSizeBytes(type));
  GDALGetBlockSize(GDALGetRasterBand(r.dataset, 1), &r.block_w, &r.block_h);
  r.block_w = std::max(1, r.block_w);
  r.block_h = std::max(1, r.block_h);
  // A scale sends even 8-bit pixels through the double path, so that it is applied to them too.
  r.bytes = type == GDT_Byte && !scale;
  if (type != GDT_Byte && !scale) {
    r.fail(std::string("a raster of ") + GDALGetDataTypeName(type) +
           " pixels needs --rescale MIN,MAX to become 8-bit tiles");
  }
  if (scale) r.scale = *scale;
  // Nodata is all or nothing: one band without a value clears the list. The values follow the
  // order of `bands`, so index b matches channel b in all_nodata().
  for (int b : r.bands) {
    int has = 0;
    const double v =
        GDALGetRasterNoDataValue(GDALGetRasterBand(r.dataset, b), &has);
    if (!has) {
      r.nodata.clear();
      break;
    }
    r.nodata.push_back(v);
  }
  if (!place) return;
  double t[6];
  const OGRSpatialReferenceH srs = GDALGetSpatialRef(r.dataset);
  // A place needs both a transform and a CRS; with either missing, `place` stays empty and no
  // error is raised.
  if (GDALGetGeoTransform(r.dataset, t) == CE_None && srs != nullptr) {
    MapPlace p;
    std::copy(t, t + 6, p.transform.begin());
    char* wkt = nullptr;
    const char* const wkt_options[] = {"FORMAT=WKT2_2019", "MULTILINE=NO",
                                       nullptr};
    if (OSRExportToWktEx(srs, &wkt, wkt_options) == OGRERR_NONE &&
        wkt != nullptr) {
      p.crs = wkt;
    }
    // The exported text belongs to the caller and is freed even when the export failed. The CRS
    // handle and the axis list below are borrowed and must not be freed.
    CPLFree(wkt);
    int n = 0;
    const int* axes = OSRGetDataAxisToSRSAxisMapping(srs, &n);
    for (int k = 0; k < n; ++k) {
      // Joins the axis numbers with commas, such as "2,1", the form aux_xml_text() writes out.
      p.axis_mapping += (k ? "," : "") + std::to_string(axes[k]);
    }
    if (!p.crs.empty()) r.place = std::move(p);
  }
}

RasterFile::~RasterFile() {
  if (impl_->dataset != nullptr) GDALClose(impl_->dataset);
}

std::int64_t RasterFile::width() const { return impl_->width; }
std::int64_t RasterFile::height() const { return impl_->height; }
const std::optional<MapPlace>& RasterFile::map_place() const {
  return impl_->place;
}
bool RasterFile::has_nodata() const { return !impl_->nodata.empty(); }
std::int64_t RasterFile::block_rows() const { return impl_->block_h; }
std::int64_t RasterFile::block_columns() const { return impl_->block_w; }

// Estimates the cache a window needs by adding one block to each side length, capped at the
// raster. Blocks as wide as the raster count in full width. For a 1024 x 256 window, 256 x 256
// blocks and three byte bands in a large raster: 1280 * 512 * 3 = 1966080 bytes.
std::int64_t RasterFile::row_cache_bytes(std::int64_t w, std::int64_t h) const {
  const Impl& r = *impl_;
  const std::int64_t cols =
      r.block_w >= r.width ? r.width : std::min(r.width, w + r.block_w);
  const std::int64_t rows = std::min(r.height, h + r.block_h);
  return cols * rows * r.band_count * r.pixel_bytes;
}

void RasterFile::release_blocks(std::int64_t x1, std::int64_t x2,
                                std::int64_t y1, std::int64_t y2) {
  const Impl& r = *impl_;
  y2 = std::min(y2, r.height);
  if (y1 >= y2 || x1 >= x2) return;
  const std::int64_t columns = (r.width + r.block_w - 1) / r.block_w;
  // The end column is exclusive. A block that x2 cuts through is kept, unless x2 reaches the right
  // edge. With a width of 1000 and blocks of 256, x2 = 600 drops columns up to 1 and x2 = 1000
  // drops up to 3.
  const std::int64_t c1 = x2 >= r.width ? columns : x2 / r.block_w;
  codec::QuietGdal quiet;
  for (int b = 1; b <= r.band_count; ++b) {
    GDALRasterBand* band =
        GDALRasterBand::FromHandle(GDALGetRasterBand(r.dataset, b));
    for (std::int64_t row = y1 / r.block_h; row <= (y2 - 1) / r.block_h;
         ++row) {
      for (std::int64_t c = x1 / r.block_w; c < c1; ++c) {
        // FALSE tells GDAL not to write the block back; the dataset is open for reading only.
        band->FlushBlock(static_cast<int>(c), static_cast<int>(row), FALSE);
      }
    }
  }
}

std::int64_t raster_cache_bytes() {
  codec::register_gdal_drivers();
  return GDALGetCacheMax64();
}

namespace {

// Pixel-interleaved bands of a window read into `out`, `out`'s element
// type the buffer type; the buffer may be smaller than the window (GDAL
// then resamples).
void read_into(const RasterFile::Impl& r, int x, int y, int w, int h,
               cv::Mat& out, GDALDataType type) {
  const int n = static_cast<int>(r.bands.size());
  const int size = static_cast<int>(out.elemSize1());
  std::vector<int> bands = r.bands;
  codec::QuietGdal quiet;
  // The last three arguments lay the bands out interleaved: the step between pixels, between rows
  // and between bands. Three byte bands give 3, the matrix's row step and 1; three double bands
  // give 24 and 8.
  if (GDALDatasetRasterIO(r.dataset, GF_Read, x, y, w, h, out.data, out.cols,
                          out.rows, type, n, bands.data(), size * n,
                          static_cast<int>(out.step[0]), size) != CE_None) {
    r.fail("cannot read pixels " + std::to_string(x) + "," + std::to_string(y) +
           " to " + std::to_string(x + w) + "," + std::to_string(y + h) + " (" +
           gdal_message("read error") + ")");
  }
}

// True when every pixel of `values` (one channel a band) holds its band's
// nodata value in every band.
bool all_nodata(const cv::Mat& values, const std::vector<double>& nodata) {
  // Starts with every pixel marked and keeps only those that match in each band, so one differing
  // value makes the answer false.
  cv::Mat mask(values.size(), CV_8U, cv::Scalar(255));
  std::vector<cv::Mat> planes;
  cv::split(values, planes);
  for (std::size_t b = 0; b < planes.size(); ++b) {
    cv::Mat equal;
    if (std::isnan(nodata[b])) {
      // NaN is unequal even to itself, so comparing a plane with itself finds exactly the NaNs; an
      // equality test would find none.
      cv::compare(planes[b], planes[b], equal, cv::CMP_NE);  // NaN only
    } else {
      cv::compare(planes[b], nodata[b], equal, cv::CMP_EQ);
    }
    mask &= equal;
  }
  return cv::countNonZero(mask) == mask.rows * mask.cols;
}

cv::Mat allocate(int rows, int cols, int type, const std::string& path) {
  // A failed allocation can surface as either exception type, and both become one MemoryError that
  // names the file.
  try {
    return cv::Mat(rows, cols, type);
  } catch (const cv::Exception&) {
    throw MemoryError(path + ": cannot allocate a window of " +
                      std::to_string(cols) + " x " + std::to_string(rows));
  } catch (const std::bad_alloc&) {
    throw MemoryError(path + ": cannot allocate a window of " +
                      std::to_string(cols) + " x " + std::to_string(rows));
  }
}

// The window's values in 8 bits: (v - min) * 255 / (max - min), rounded to
// the nearest (halves to even) and clipped to 0-255; NaN becomes 0.
cv::Mat to_bytes(const RasterFile::Impl& r, const cv::Mat& values) {
  // `max` must differ from `min`. With a range of 0 to 510 the factor is 0.5, so 255 gives 127.5
  // and becomes 128, while 253 gives 126.5 and becomes 126.
  const double a = 255.0 / (r.scale.max - r.scale.min);
  cv::Mat out(values.rows, values.cols, CV_8UC(values.channels()));
  const int n = values.cols * values.channels();
  for (int y = 0; y < values.rows; ++y) {
    const double* from = values.ptr<double>(y);
    unsigned char* to = out.ptr<unsigned char>(y);
    for (int k = 0; k < n; ++k) {
      const double v = (from[k] - r.scale.min) * a;
      // Written as !(v > 0) so that NaN, which fails every comparison, lands on 0. Both limits are
      // tested before the cast, which is undefined for values a byte cannot hold.
      to[k] = !(v > 0)   ? 0
              : v >= 255 ? 255
                         : static_cast<unsigned char>(std::nearbyint(v));
    }
  }
  return out;
}

}  // namespace

cv::Mat RasterFile::read(const TilePosition& window, int pad_value, bool* blank,
                         cv::Mat* storage) {
  const Impl& r = *impl_;
  const int n = static_cast<int>(r.bands.size());
  // Only the part inside the raster is read; the rest is padded at the end. In a raster 1000 wide,
  // a window from 768 to 1024 reads 232 columns and pads 24. The window's first corner must lie
  // inside the raster.
  const std::int64_t x2 = std::min(window.x2, r.width);
  const std::int64_t y2 = std::min(window.y2, r.height);
  const int w = static_cast<int>(x2 - window.x1);
  const int h = static_cast<int>(y2 - window.y1);
  const int x = static_cast<int>(window.x1), y = static_cast<int>(window.y1);
  cv::Mat pixels;
  if (r.bytes) {
    // Reused only on an exact match. The returned picture then shares its pixels with `storage`,
    // so the next read into it overwrites them, unless padding made a copy.
    if (storage != nullptr && storage->rows == h && storage->cols == w &&
        storage->type() == CV_8UC(n) && storage->isContinuous()) {
      pixels = *storage;
    } else {
      pixels = allocate(h, w, CV_8UC(n), r.path);
      if (storage != nullptr) *storage = pixels;
    }
    read_into(r, x, y, w, h, pixels, GDT_Byte);
    if (blank != nullptr)
      *blank = !r.nodata.empty() && all_nodata(pixels, r.nodata);
  } else {
    cv::Mat values = allocate(h, w, CV_64FC(n), r.path);
    read_into(r, x, y, w, h, values, GDT_Float64);
    // Tested on the file's own values, before scaling can map nodata and real pixels to the same
    // byte, and before padding is added.
    if (blank != nullptr)
      *blank = !r.nodata.empty() && all_nodata(values, r.nodata);
    pixels = to_bytes(r, values);
  }
  const int right = static_cast<int>(window.x2 - x2);
  const int bottom = static_cast<int>(window.y2 - y2);
  if (right > 0 || bottom > 0) {
    cv::Mat padded;
    cv::copyMakeBorder(pixels, padded, 0, bottom, 0, right, cv::BORDER_CONSTANT,
                       cv::Scalar::all(pad_value));
    return padded;
  }
  return pixels;
}

cv::Mat RasterFile::read_reduced(std::int64_t max_width) {
  const Impl& r = *impl_;
  const int n = static_cast<int>(r.bands.size());
  // The factor is capped at 1, so a small raster is not enlarged. A 10000 x 5000 raster with
  // `max_width` 2000 becomes 2000 x 1000; a side that rounds to 0 is kept at 1.
  const double f = std::min(
      1.0, static_cast<double>(max_width) / static_cast<double>(r.width));
  const int w = std::max(1, static_cast<int>(std::lround(r.width * f)));
  const int h = std::max(1, static_cast<int>(std::lround(r.height * f)));
  cv::Mat pixels;
  if (r.bytes) {
    pixels = allocate(h, w, CV_8UC(n), r.path);
    read_into(r, 0, 0, static_cast<int>(r.width), static_cast<int>(r.height),
              pixels, GDT_Byte);
  } else {
    cv::Mat values = allocate(h, w, CV_64FC(n), r.path);
    read_into(r, 0, 0, static_cast<int>(r.width), static_cast<int>(r.height),
              values, GDT_Float64);
    pixels = to_bytes(r, values);
  }
  // Unlike read(), this always returns three channels, whatever the raster holds.
  if (n == 1) cv::cvtColor(pixels, pixels, cv::COLOR_GRAY2BGR);
  return pixels;
}

std::string world_file_text(const MapPlace& place) {
  const std::array<double, 6>& t = place.transform;
  // A world file gives the centre of the first pixel, while the transform holds its outer corner,
  // hence the half steps. An origin of 1000, 5000 with pixels of 0.5 by -0.5 gives 1000.25,
  // 4999.75.
  const double cx = t[0] + 0.5 * t[1] + 0.5 * t[2];
  const double cy = t[3] + 0.5 * t[4] + 0.5 * t[5];
  std::string out;
  for (double v : {t[1], t[4], t[2], t[5], cx, cy}) out += fixed_text(v) + "\n";
  return out;
}

std::string aux_xml_text(const MapPlace& place) {
  std::string crs;
  // Quotes in the CRS can stay because it is written as element text. The axis mapping goes into
  // an attribute unescaped, so it must hold only numbers and commas, as the constructor builds it.
  for (char c : place.crs) {
    switch (c) {
      case '&':
        crs += "&amp;";
        break;
      case '<':
        crs += "&lt;";
        break;
      case '>':
        crs += "&gt;";
        break;
      default:
        crs += c;
    }
  }
  return "<PAMDataset>\n  <SRS dataAxisToSRSAxisMapping=\"" +
         place.axis_mapping + "\">" + crs + "</SRS>\n</PAMDataset>\n";
}

}  // namespace morvell
