// TIFF tiles: read back by GDAL (codec/raster.h's reader) with the tile's
// pixels and, for a GeoTIFF, the place it was given.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "codec/codec.h"
#include "codec/raster.h"
#include "test_support/temp_dir.h"

namespace morvell {
namespace {

cv::Mat noise(int rows, int cols, int type) {
  cv::Mat m(rows, cols, type);
  cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(256));
  return m;
}

struct TiffCase {
  const char* name;
  int type;
  bool placed;
};

TEST(RasterWriteTest, TiffTilesHoldTheirPixelsAndPlace) {
  const testing::TempDir dir;
  MapPlace place;
  place.transform = {500000.25, 0.25, 0, 4000000.5, 0, -0.25};
  place.crs = "EPSG:32633";
  for (const TiffCase& c : {TiffCase{"bgr placed", CV_8UC3, true},
                            TiffCase{"grey placed", CV_8UC1, true},
                            TiffCase{"bgr", CV_8UC3, false}}) {
    SCOPED_TRACE(c.name);
    const cv::Mat picture = noise(70, 90, c.type);
    // A view that is not continuous: its rows lie apart in memory.
    const cv::Mat tile = picture(cv::Rect(5, 3, 61, 40));
    std::string bytes;
    ASSERT_TRUE(encode_tiff(tile, c.placed ? &place : nullptr, &bytes));
    const std::string path = dir.write(std::string(c.name) + ".tif", bytes);
    RasterFile back(path, std::nullopt);
    ASSERT_EQ(back.width(), 61);
    ASSERT_EQ(back.height(), 40);
    const cv::Mat pixels = back.read(TilePosition{0, 0, 61, 40}, 0);
    ASSERT_EQ(pixels.type(), c.type);
    EXPECT_EQ(cv::norm(pixels, tile, cv::NORM_INF), 0);
    ASSERT_EQ(back.map_place().has_value(), c.placed);
    if (c.placed) {
      EXPECT_EQ(back.map_place()->transform, place.transform);
    }
  }
  // The facade's TIFF is the same file without a place.
  const cv::Mat tile = noise(20, 30, CV_8UC3);
  std::string facade, plain;
  ASSERT_TRUE(encode_tile_as(TileFormat::kTiff, tile, &facade));
  ASSERT_TRUE(encode_tiff(tile, nullptr, &plain));
  EXPECT_EQ(facade, plain);
  EXPECT_FALSE(encode_tiff(cv::Mat(), nullptr, &plain));
  EXPECT_FALSE(encode_tiff(noise(4, 4, CV_16UC1), nullptr, &plain));
}

}  // namespace
}  // namespace morvell
