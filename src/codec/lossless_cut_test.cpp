// Lossless tiles from the coefficients: the iMCU grid, the source's
// pixels, TurboJPEG's crops, and the cut from the stream's own decode.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "codec/test_pictures.h"
#include "tiling/tiling.h"

namespace morvell::codec_test {
namespace {

// The picture in `bytes` decoded with plain (not fancy) upsampling, BGR.
cv::Mat plain_decode(const std::string& bytes) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  EXPECT_EQ(tjDecompressHeader3(tj, data, bytes.size(), &w, &h, &subsamp,
                                &colorspace),
            0);
  cv::Mat m(h, w, CV_8UC3);
  EXPECT_EQ(tjDecompress2(tj, data, bytes.size(), m.data, w,
                          static_cast<int>(m.step[0]), h, TJPF_BGR,
                          TJFLAG_FASTUPSAMPLE),
            0);
  tjDestroy(tj);
  return m;
}

TEST(CodecTest, LosslessTilesAlignOnTheIMCUGrid) {
  struct Case {
    TilePosition tile;
    bool aligned;
  };
  // A 100x60 picture on a 16x16 grid.
  const Case cases[] = {
      {{0, 0, 100, 60}, true},   {{16, 32, 50, 45}, true},
      {{96, 48, 100, 60}, true}, {{8, 0, 40, 40}, false},
      {{0, 17, 40, 40}, false},  {{16, 16, 101, 40}, false},  // past right
      {{16, 16, 40, 61}, false},                              // past the bottom
      {{32, 0, 32, 10}, false},                               // no columns
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lossless_aligned(c.tile, 100, 60, 16, 16), c.aligned)
        << c.tile.x1 << "," << c.tile.y1 << " " << c.tile.x2 << ","
        << c.tile.y2;
  }
  const cv::Mat m = textured(40, 30, 2);
  struct Grid {
    std::string what;
    std::string bytes;
    int w, h;  // 0: no lossless cut
  };
  cv::Mat grey;
  cv::cvtColor(m, grey, cv::COLOR_BGR2GRAY);
  const Grid grids[] = {
      {"4:2:0", cv_encode(m, ".jpg"), 16, 16},
      {"4:4:4", tj_encode(m, TJSAMP_444, TJPF_BGR), 8, 8},
      {"4:2:2", tj_encode(m, TJSAMP_422, TJPF_BGR), 16, 8},
      {"grey", cv_encode(grey, ".jpg"), 8, 8},
      {"rotated", with_orientation(cv_encode(m, ".jpg"), 6), 0, 0},
      {"png", cv_encode(m, ".png"), 0, 0},
      {"cmyk", tj_encode(m, TJSAMP_444, TJPF_CMYK), 0, 0},
  };
  for (const Grid& g : grids) {
    int w = 0, h = 0;
    EXPECT_EQ(lossless_grid(g.bytes, &w, &h), g.w > 0) << g.what;
    if (g.w > 0) {
      EXPECT_EQ(cv::Size(w, h), cv::Size(g.w, g.h)) << g.what;
    }
  }
}

// A lossless tile decoded with plain upsampling is exactly the source's
// region decoded the same way.
TEST(CodecTest, LosslessTilesHoldTheSourcesPixels) {
  const cv::Mat m = textured(211, 163, 8);
  cv::Mat grey;
  cv::cvtColor(m, grey, cv::COLOR_BGR2GRAY);
  const std::pair<std::string, std::string> sources[] = {
      {"4:2:0 q95", cv_encode(m, ".jpg")},
      {"4:2:0 q60", cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_QUALITY, 60})},
      {"progressive", cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
      {"restart markers",
       cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_RST_INTERVAL, 3})},
      {"4:4:4", tj_encode(m, TJSAMP_444, TJPF_BGR)},
      {"4:2:2", tj_encode(m, TJSAMP_422, TJPF_BGR)},
      {"grey", cv_encode(grey, ".jpg")},
  };
  for (const auto& [what, bytes] : sources) {
    int gw = 0, gh = 0;
    ASSERT_TRUE(lossless_grid(bytes, &gw, &gh)) << what;
    const cv::Mat source = plain_decode(bytes);
    std::vector<TilePosition> tiles;
    for (std::int64_t y = 0; y < 163; y += 3 * gh) {
      for (std::int64_t x = 0; x < 211; x += 5 * gw) {
        tiles.push_back({x, y, std::min<std::int64_t>(211, x + 70),
                         std::min<std::int64_t>(163, y + 41)});
      }
    }
    tiles.push_back({0, 0, 211, 163});
    std::vector<std::string> jpegs;
    ASSERT_TRUE(lossless_tiles(bytes, tiles, &jpegs)) << what;
    for (std::size_t k = 0; k < tiles.size(); ++k) {
      const cv::Mat got = plain_decode(jpegs[k]);
      EXPECT_TRUE(same_pixels(got, tile_view(source, tiles[k])))
          << what << " tile " << tiles[k].x1 << "," << tiles[k].y1;
    }
  }
  // A damaged picture is not cut: it is re-encoded as OpenCV decodes it.
  const std::string base = cv_encode(m, ".jpg");
  std::vector<std::string> jpegs;
  EXPECT_FALSE(lossless_tiles(base.substr(0, base.size() / 2), {{0, 0, 32, 32}},
                              &jpegs));
}

// One decode for both: the streamed tiles are stream_tiles()'s, the cut
// ones lossless_tiles()'s, over the codec corpus; a damaged picture (and
// one a stream or a cut refuses) gives false and prints nothing.
TEST(CodecTest, StreamingAndCuttingFromOneDecodeGiveWhatEachGives) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const Entry& e : corpus()) files.emplace_back(e.what, e.bytes);
  for (const Damaged& e : damaged_corpus()) files.emplace_back(e.what, e.bytes);
  const cv::Mat big = textured(213, 161, 5);
  files.emplace_back("213x161", cv_encode(big, ".jpg"));
  files.emplace_back("213x161 progressive",
                     cv_encode(big, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
  int both = 0;
  for (const auto& [what, bytes] : files) {
    int w = 0, h = 0, gw = 0, gh = 0;
    if (!stream_size(bytes, &w, &h) || !lossless_grid(bytes, &gw, &gh)) {
      std::vector<std::string> a, b;
      EXPECT_FALSE(
          stream_and_cut_tiles(bytes, {{0, 0, 1, 1}}, &a, {{0, 0, 1, 1}}, &b))
          << what;
      continue;
    }
    std::vector<TilePosition> cut;
    for (std::int64_t y = 0; y < h; y += gh) {
      for (std::int64_t x = 0; x < w; x += 2 * gw) {
        cut.push_back({x, y, std::min<std::int64_t>(w, x + gw + 3),
                       std::min<std::int64_t>(h, y + 2 * gh)});
      }
    }
    for (int set = 0; set < 4; ++set) {
      const std::vector<TilePosition> tiles = tile_sets(w, h, set);
      std::vector<std::string> streamed, cut_jpegs, want_streamed, want_cut;
      ::testing::internal::CaptureStderr();
      const bool streams = stream_tiles(bytes, tiles, &want_streamed);
      const bool cuts = lossless_tiles(bytes, cut, &want_cut);
      ::testing::internal::GetCapturedStderr();
      ::testing::internal::CaptureStderr();
      const bool ok =
          stream_and_cut_tiles(bytes, tiles, &streamed, cut, &cut_jpegs);
      const std::string said = ::testing::internal::GetCapturedStderr();
      ASSERT_EQ(ok, streams && cuts) << what;
      if (!ok) {
        EXPECT_EQ(said, "") << what;
        continue;
      }
      EXPECT_EQ(streamed, want_streamed) << what << " set " << set;
      EXPECT_EQ(cut_jpegs, want_cut) << what << " set " << set;
      ++both;
    }
  }
  EXPECT_GT(both, 40);  // the corpus held what it was meant to
}

// TurboJPEG's own crop (tjTransform with TJXOPT_CROP) of the same region.
std::string turbo_crop(const std::string& bytes, const TilePosition& t) {
  tjhandle tj = tjInitTransform();
  tjtransform x{};
  x.r = {static_cast<int>(t.x1), static_cast<int>(t.y1),
         static_cast<int>(t.x2 - t.x1), static_cast<int>(t.y2 - t.y1)};
  x.op = TJXOP_NONE;
  x.options = TJXOPT_CROP | TJXOPT_COPYNONE;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  std::string crop;
  if (tjTransform(tj, reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<unsigned long>(bytes.size()), 1, &out, &size, &x,
                  0) == 0) {
    crop.assign(reinterpret_cast<const char*>(out), size);
  }
  tjFree(out);
  tjDestroy(tj);
  return crop;
}

// Every sampling libjpeg writes, progressive and restart markers: a cut has
// TurboJPEG's crop's bytes, tiles at every corner of the grid, partial
// blocks at the right and bottom edges, and the whole picture.
TEST(CodecTest, LosslessTilesAreTurboJPEGsCrops) {
  const cv::Mat m = textured(213, 161, 9);
  cv::Mat grey;
  cv::cvtColor(m, grey, cv::COLOR_BGR2GRAY);
  const std::pair<std::string, std::string> sources[] = {
      {"4:2:0", cv_encode(m, ".jpg")},
      {"progressive", cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
      {"restart markers",
       cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_RST_INTERVAL, 2})},
      {"4:4:4", tj_encode(m, TJSAMP_444, TJPF_BGR)},
      {"4:2:2", tj_encode(m, TJSAMP_422, TJPF_BGR)},
      {"4:4:0", tj_encode(m, TJSAMP_440, TJPF_BGR)},
      {"4:1:1", tj_encode(m, TJSAMP_411, TJPF_BGR)},
      {"progressive 4:4:4",
       tj_encode(m, TJSAMP_444, TJPF_BGR, TJFLAG_PROGRESSIVE)},
      {"grey", cv_encode(grey, ".jpg")},
  };
  for (const auto& [what, bytes] : sources) {
    int gw = 0, gh = 0;
    ASSERT_TRUE(lossless_grid(bytes, &gw, &gh)) << what;
    std::vector<TilePosition> tiles;
    for (std::int64_t y = 0; y < 161; y += 2 * gh) {
      for (std::int64_t x = 0; x < 213; x += 3 * gw) {
        tiles.push_back({x, y, std::min<std::int64_t>(213, x + 37 + y % 29),
                         std::min<std::int64_t>(161, y + 23 + x % 31)});
      }
    }
    tiles.push_back({0, 0, 213, 161});
    tiles.push_back({213 / gw * gw, 161 / gh * gh, 213, 161});  // the corner
    std::vector<std::string> jpegs;
    ASSERT_TRUE(lossless_tiles(bytes, tiles, &jpegs)) << what;
    ASSERT_EQ(jpegs.size(), tiles.size()) << what;
    for (std::size_t k = 0; k < tiles.size(); ++k) {
      const std::string want = turbo_crop(bytes, tiles[k]);
      ASSERT_FALSE(want.empty()) << what;
      EXPECT_EQ(jpegs[k], want)
          << what << " tile " << tiles[k].x1 << "," << tiles[k].y1 << " "
          << tiles[k].x2 << "," << tiles[k].y2;
    }
  }
  // Tiles a cut cannot take: nothing is cut.
  const std::string base = cv_encode(m, ".jpg");
  const std::vector<TilePosition> refused[] = {
      {{0, 0, 16, 16}, {8, 0, 40, 16}},     // off the 16-px grid
      {{0, 0, 16, 16}, {16, 16, 214, 40}},  // past the right edge
      {{0, 0, 16, 16}, {16, 16, 40, 162}},  // past the bottom
      {{16, 16, 16, 40}},                   // no columns
  };
  for (const auto& tiles : refused) {
    std::vector<std::string> jpegs;
    EXPECT_FALSE(lossless_tiles(base, tiles, &jpegs))
        << tiles.back().x1 << "," << tiles.back().y1;
  }
}

}  // namespace
}  // namespace morvell::codec_test
