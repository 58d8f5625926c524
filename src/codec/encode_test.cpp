// Encoding tiles: cv::imencode's bytes by every path, at every quality.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/test_pictures.h"
#include "tiling/tiling.h"

namespace morvell::codec_test {
namespace {

TEST(CodecTest, EncodedTilesEqualOpenCVsBytes) {
  for (const Entry& e : corpus()) {
    // Cut from the decoded picture, not the file's bytes, so each tile is a view whose rows lie a
    // whole picture row apart; an encoder that took them as packed would fail here.
    const cv::Mat picture = decode_picture(e.bytes);
    if (picture.empty()) continue;
    const int w = picture.cols, h = picture.rows;
    // These fit any picture of at least 1x1. At 67x45 the second is 34x23 at (22, 15), so it
    // starts and ends inside the picture, and the last takes rows 22 to 44.
    const cv::Rect rects[] = {{0, 0, w, h},
                              {w / 3, h / 3, (w + 1) / 2, (h + 1) / 2},
                              {w - 1, h - 1, 1, 1},
                              {0, h / 2, w, h - h / 2}};
    for (const cv::Rect& r : rects) {
      if (r.width <= 0 || r.height <= 0) continue;
      const cv::Mat tile = picture(r);
      std::string fast;
      // With kTurboOnly a TurboJPEG failure returns false instead of falling back to OpenCV, so
      // success on these BGR tiles shows that the fast path made the bytes.
      ASSERT_TRUE(encode_tile(tile, &fast, CodecPath::kTurboOnly)) << e.what;
      EXPECT_EQ(fast, cv_encode(tile, ".jpg")) << e.what << " " << r;
      std::string opencv;
      ASSERT_TRUE(encode_tile(tile, &opencv, CodecPath::kOpenCV));
      EXPECT_EQ(fast, opencv) << e.what;
    }
  }
}

// Every path gives cv::imencode's bytes at a chosen quality too.
TEST(CodecTest, EveryPathEncodesAtTheQualityAsked) {
  const cv::Mat picture = textured(67, 45, 5);
  const std::string bytes = cv_encode(picture, ".jpg");
  // The stream starts from the JPEG, so the expected tiles must come from its decoded pixels;
  // `picture` differs from them by the JPEG loss.
  const cv::Mat decoded = decode_picture(bytes);
  // The tiles overlap in rows 10 to 29, and the second ends exactly at the right and bottom edges,
  // so no padding is needed.
  const std::vector<TilePosition> tiles = {{0, 0, 40, 30}, {20, 10, 67, 45}};
  for (int quality : {1, 30, 60, 94, 100}) {
    std::vector<std::string> streamed;
    ASSERT_TRUE(stream_tiles(bytes, tiles, &streamed, quality));
    for (std::size_t k = 0; k < tiles.size(); ++k) {
      const cv::Mat tile = tile_view(decoded, tiles[k]);
      const std::string want =
          cv_encode(tile, ".jpg", {cv::IMWRITE_JPEG_QUALITY, quality});
      std::string fast, opencv;
      ASSERT_TRUE(encode_tile(tile, &fast, CodecPath::kTurboOnly, quality));
      ASSERT_TRUE(encode_tile(tile, &opencv, CodecPath::kOpenCV, quality));
      EXPECT_EQ(fast, want) << quality;
      EXPECT_EQ(opencv, want) << quality;
      EXPECT_EQ(streamed[k], want) << quality;
    }
  }
}

// PNG tiles hold the tile's pixels exactly, at the fast compression level;
// JPEG ones are encode_tile()'s bytes.
TEST(CodecTest, TilesAsPngHoldTheirPixels) {
  const cv::Mat picture = textured(67, 45, 5);
  const cv::Mat tile = tile_view(picture, TilePosition{3, 4, 50, 45});
  std::string png, jpeg, want;
  ASSERT_TRUE(encode_tile_as(TileFormat::kPng, tile, &png));
  EXPECT_EQ(png, cv_encode(tile, ".png", {cv::IMWRITE_PNG_COMPRESSION, 1}));
  const cv::Mat back = cv::imdecode(
      std::vector<unsigned char>(png.begin(), png.end()), cv::IMREAD_COLOR);
  // cv::norm throws on unequal sizes, so this has to stop the test first.
  ASSERT_EQ(back.size(), tile.size());
  EXPECT_EQ(cv::norm(back, tile, cv::NORM_INF), 0);
  ASSERT_TRUE(
      encode_tile_as(TileFormat::kJpeg, tile, &jpeg, CodecPath::kFast, 60));
  ASSERT_TRUE(encode_tile(tile, &want, CodecPath::kFast, 60));
  EXPECT_EQ(jpeg, want);
  // An empty tile is refused before `png` is touched.
  EXPECT_FALSE(encode_tile_as(TileFormat::kPng, cv::Mat(), &png));
}

}  // namespace
}  // namespace morvell::codec_test
