// A large picture streamed in bands, each band on its own decoder: the
// bytes and the warning of the one-thread stream for every sampling, odd
// sizes, restart intervals of one row, several rows and a fraction of a
// row, and no restart markers; damaged pictures; each tile handed on once.
#include "codec/stream_bands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/test_pictures.h"

// jpeglib.h needs FILE declared first.
#include <jpeglib.h>

#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace morvell::codec_test {
namespace {

// `bgr` encoded by libjpeg at quality 90, grey where h_samp is 0, else
// with the luma sampled h_samp x v_samp; a restart interval of
// `interval` MCUs, or of `rows` MCU rows where interval is 0; Huffman
// tables made for the picture where `optimize`.
std::string restart_jpeg(const cv::Mat& bgr, int h_samp, int v_samp,
                         unsigned interval, int rows, bool optimize = false) {
  cv::Mat src = bgr;
  if (h_samp == 0) cv::cvtColor(bgr, src, cv::COLOR_BGR2GRAY);
  jpeg_compress_struct c{};
  jpeg_error_mgr errors{};
  c.err = jpeg_std_error(&errors);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(src.cols);
  c.image_height = static_cast<JDIMENSION>(src.rows);
  c.input_components = h_samp == 0 ? 1 : 3;
  c.in_color_space = h_samp == 0 ? JCS_GRAYSCALE : JCS_EXT_BGR;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  if (h_samp != 0) {
    c.comp_info[0].h_samp_factor = h_samp;
    c.comp_info[0].v_samp_factor = v_samp;
  }
  c.restart_interval = interval;
  c.restart_in_rows = interval == 0 ? rows : 0;
  c.optimize_coding = optimize ? TRUE : FALSE;
  jpeg_start_compress(&c, TRUE);
  for (int y = 0; y < src.rows; ++y) {
    JSAMPROW row = src.ptr<JSAMPLE>(y);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string bytes(reinterpret_cast<char*>(out), size);
  std::free(out);
  return bytes;
}

// While it lives, a scan's Huffman codes are read on several threads from
// a lane every 1024 bytes, so that small pictures take the lanes too.
struct SmallLanes {
  SmallLanes() { codec::entropy::EntropyCopy::set_lane_bytes(1024); }
  ~SmallLanes() {
    codec::entropy::EntropyCopy::set_lane_bytes(
        codec::entropy::EntropyCopy::kLaneBytes);
  }
};

// Tiles of `tw` x `th` every `step` px from (x0, y0), sorted by y1; those
// at the right and bottom run past the edges.
std::vector<TilePosition> grid(std::int64_t w, std::int64_t h, std::int64_t tw,
                               std::int64_t th, std::int64_t step,
                               std::int64_t y0 = 0) {
  std::vector<TilePosition> tiles;
  for (std::int64_t y = y0; y < h; y += step) {
    for (std::int64_t x = 0; x < w; x += step) {
      tiles.push_back({x, y, x + tw, y + th});
    }
  }
  return tiles;
}

struct Sampling {
  const char* what;
  int h, v;  // h 0: grey
  int mcu_w;
};

const Sampling kSamplings[] = {
    {"4:2:0", 2, 2, 16}, {"4:2:2", 2, 1, 16}, {"4:4:4", 1, 1, 8},
    {"4:4:0", 1, 2, 8},  {"grey", 0, 0, 8},
};

struct Interval {
  const char* what;
  int rows;  // MCU rows; 0: a fraction of a row; -1: no restart markers
};

const Interval kIntervals[] = {
    {"one row", 1},
    {"three rows", 3},
    {"a third or a fifth of a row", 0},
    {"no restart markers", -1},
};

struct TileSet {
  const char* what;
  std::int64_t tw, th, step, y0;
};

const TileSet kTileSets[] = {
    {"a grid, pad tiles at the edges", 128, 100, 100, 0},
    {"a grid on rows of MCUs (bands start at a tile's first row)", 128, 128,
     128, 0},
    {"overlapping tile rows", 96, 160, 70, 0},
    {"a few tile rows far apart (rows skipped)", 64, 40, 300, 90},
};

// MCUs a row's smallest divisor above 1 (3 or 5 at these widths).
unsigned fraction_of_row(int width, int mcu_w) {
  const int mcus = (width + mcu_w - 1) / mcu_w;
  for (int d = 2; d <= mcus; ++d) {
    if (mcus % d == 0) return static_cast<unsigned>(mcus / d);
  }
  return 1;
}

TEST(CodecTest, StreamedInBandsGivesTheBytesOfOneThread) {
  const SmallLanes lanes;
  const int width = 517, height = 1203;  // 33 MCUs of 16 px, 65 of 8
  const cv::Mat picture = textured(width, height, 11);
  for (const Sampling& sampling : kSamplings) {
    for (const Interval& interval : kIntervals) {
      const unsigned mcus =
          interval.rows != 0 ? 0 : fraction_of_row(width, sampling.mcu_w);
      const std::string jpeg = restart_jpeg(picture, sampling.h, sampling.v,
                                            mcus, std::max(interval.rows, 0));
      for (const TileSet& set : kTileSets) {
        const std::vector<TilePosition> tiles =
            grid(width, height, set.tw, set.th, set.step, set.y0);
        std::vector<std::string> one;
        ASSERT_TRUE(stream_tiles(jpeg, tiles, &one, 90, 17));
        for (int threads : {2, 3, 8}) {
          const std::string what = std::string(sampling.what) + ", " +
                                   interval.what + ", " + set.what + ", " +
                                   std::to_string(threads) + " threads";
          std::vector<std::string> banded_jpegs;
          bool banded = false;
          EXPECT_TRUE(codec::stream_tiles_in_bands(jpeg, tiles, &banded_jpegs,
                                                   90, 17, threads, &banded))
              << what;
          EXPECT_TRUE(banded) << what;
          EXPECT_TRUE(banded_jpegs == one) << what;
        }
      }
    }
  }
}

// `jpeg` with 40 coded bytes from its middle on changed, no marker made.
std::string overwritten(std::string jpeg) {
  for (std::size_t k = jpeg.size() / 2; k < jpeg.size() / 2 + 40; ++k) {
    if (static_cast<unsigned char>(jpeg[k]) != 0xFF &&
        static_cast<unsigned char>(jpeg[k - 1]) != 0xFF) {
      jpeg[k] = static_cast<char>(jpeg[k] ^ 0x5A);
      if (static_cast<unsigned char>(jpeg[k]) == 0xFF) jpeg[k] = 0x11;
    }
  }
  return jpeg;
}

// Pictures the bands do not take go to the one-decoder stream, with its
// bytes and its warning; a picture damaged inside an interval is cut in
// bands and warns as the whole decode does.
TEST(CodecTest, StreamedInBandsOrNotAsThePictureAllows) {
  const SmallLanes lanes;
  const int width = 300, height = 900;
  const cv::Mat picture = textured(width, height, 3);
  const std::string rows = restart_jpeg(picture, 2, 2, 0, 1);
  const std::string none = restart_jpeg(picture, 2, 2, 0, 0);
  // Flat grey, lighter below row 700: with tables made for it, the DC
  // codes are those of the top's value and of the step between the two;
  // a band starting below needs the code of the lower value, which they
  // lack.
  cv::Mat halves(height, width, CV_8UC3, cv::Scalar(144, 144, 144));
  halves.rowRange(700, height).setTo(cv::Scalar(160, 160, 160));
  std::string missing = rows;  // one restart marker gone
  const std::size_t rst = missing.find("\xFF\xD3", missing.size() / 3);
  ASSERT_NE(rst, std::string::npos);
  missing.erase(rst, 2);
  struct Case {
    const char* what;
    std::string bytes;
    bool banded;
    bool warns;
  };
  const Case cases[] = {
      {"restart markers each row", rows, true, false},
      {"damaged inside an interval", overwritten(rows), true, true},
      {"a restart marker missing", missing, false, true},
      {"truncated", rows.substr(0, rows.size() * 2 / 3), false, true},
      {"an interval of 7 MCUs, 19 a row", restart_jpeg(picture, 2, 2, 7, 0),
       false, false},
      {"no restart markers", none, true, false},
      {"no restart markers, damaged", overwritten(none), false, true},
      {"no restart markers, truncated", none.substr(0, none.size() * 2 / 3),
       false, true},
      {"no restart markers, the end of the data cut off",
       none.substr(0, none.size() - 2), false, true},
      {"no restart markers, flat halves", restart_jpeg(halves, 2, 2, 0, 0),
       true, false},
      {"no restart markers, flat halves, tables without a band's DC",
       restart_jpeg(halves, 2, 2, 0, 0, /*optimize=*/true), false, false},
      {"progressive",
       cv_encode(
           picture, ".jpg",
           {cv::IMWRITE_JPEG_QUALITY, 90, cv::IMWRITE_JPEG_PROGRESSIVE, 1}),
       false, false},
  };
  const std::vector<TilePosition> tiles = grid(width, height, 64, 64, 64);
  for (const Case& c : cases) {
    std::vector<std::string> one;
    testing::internal::CaptureStderr();
    const bool ok = stream_tiles(c.bytes, tiles, &one, 90, 0);
    const std::string said = testing::internal::GetCapturedStderr();
    // The tiles handed on as they are done; on 2 threads a band starts
    // after others have handed theirs on.
    for (int threads : {2, 4}) {
      const std::string what =
          std::string(c.what) + ", " + std::to_string(threads) + " threads";
      std::vector<std::string> several, handed(tiles.size());
      std::mutex m;
      const TileDone done = [&](std::size_t k) {
        const std::lock_guard<std::mutex> lock(m);
        handed[k] = several[k];
      };
      bool banded = !c.banded;
      testing::internal::CaptureStderr();
      EXPECT_EQ(codec::stream_tiles_in_bands(c.bytes, tiles, &several, 90, 0,
                                             threads, &banded, done),
                ok)
          << what;
      EXPECT_EQ(testing::internal::GetCapturedStderr(), said) << what;
      EXPECT_EQ(banded, c.banded) << what;
      if (ok) {
        EXPECT_TRUE(handed == one) << what;
      }
    }
    // The damage is one libjpeg sees.
    EXPECT_EQ(said != "", c.warns) << c.what << ": " << said;
  }
}

// Each tile is handed on once, holding its bytes, from the band that
// encoded it; what a hand-on throws leaves the stream.
TEST(CodecTest, StreamedInBandsHandsEachTileOnOnce) {
  const std::string jpeg = restart_jpeg(textured(400, 1000, 8), 2, 2, 0, 1);
  const std::vector<TilePosition> tiles = grid(400, 1000, 100, 100, 100);
  std::vector<std::string> whole;
  ASSERT_TRUE(stream_tiles(jpeg, tiles, &whole, 95, 0));
  for (int threads : {2, 16}) {  // bands with encoders of their own, or not
    std::vector<std::string> jpegs, handed(tiles.size());
    std::vector<int> calls(tiles.size(), 0);
    std::mutex m;
    const TileDone done = [&](std::size_t k) {
      const std::lock_guard<std::mutex> lock(m);
      ++calls[k];
      handed[k] = jpegs[k];
    };
    bool banded = false;
    ASSERT_TRUE(codec::stream_tiles_in_bands(jpeg, tiles, &jpegs, 95, 0,
                                             threads, &banded, done));
    EXPECT_TRUE(banded);
    EXPECT_TRUE(
        std::all_of(calls.begin(), calls.end(), [](int n) { return n == 1; }));
    EXPECT_TRUE(handed == whole) << threads << " threads";
    for (const std::size_t failing : {std::size_t{0}, tiles.size() - 1}) {
      std::atomic<std::size_t> seen{0};
      const TileDone fails = [&](std::size_t k) {
        ++seen;
        if (k == failing) throw std::runtime_error("tile " + std::to_string(k));
      };
      try {
        codec::stream_tiles_in_bands(jpeg, tiles, &jpegs, 95, 0, threads,
                                     &banded, fails);
        ADD_FAILURE() << "no failure at tile " << failing;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), "tile " + std::to_string(failing));
      }
      EXPECT_GT(seen.load(), 0u);
    }
  }
}

}  // namespace
}  // namespace morvell::codec_test
