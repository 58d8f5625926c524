// Lossless tiles copied from the coded bits, through the facade: the
// transcoder's bytes wherever the copy takes a picture, and the pictures it
// leaves to the transcoder.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/entropy/entropy_copy.h"
#include "codec/test_pictures.h"

namespace morvell::codec_test {
namespace {

using codec::entropy::EntropyCopy;

// The tiles copied from the source's coded bits are the transcoder's,
// byte for byte, wherever the copy takes a picture: every sampling, restart
// markers every 1 and 3 MCUs, quality 60, tiles at every corner of the
// grid with partial MCUs at their right and bottom edges, single MCUs and
// the whole picture, with the scan parsed a code at a time and by two
// lanes. Pictures whose scan is coded otherwise (progressive, optimised
// tables) or damaged (the damaged corpus) are left to the transcoder.
TEST(CodecTest, CopiedTilesAreTheTranscodersBytes) {
  const cv::Mat m = textured(213, 161, 12);
  cv::Mat grey;
  cv::cvtColor(m, grey, cv::COLOR_BGR2GRAY);
  cv::Mat flat(161, 213, CV_8UC3, cv::Scalar(40, 90, 200));
  const cv::Mat large = textured(701, 389, 5);
  cv::Mat large_grey;
  cv::cvtColor(textured(803, 317, 6), large_grey, cv::COLOR_BGR2GRAY);
  struct Source {
    std::string what;
    std::string bytes;
    bool copied;
  };
  std::vector<Source> sources = {
      {"4:2:0", cv_encode(m, ".jpg"), true},
      {"4:2:0 q60", cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_QUALITY, 60}), true},
      {"flat", cv_encode(flat, ".jpg"), true},
      {"restart every MCU",
       cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_RST_INTERVAL, 1}), true},
      {"restart every 3 MCUs",
       cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_RST_INTERVAL, 3}), true},
      {"4:4:4", tj_encode(m, TJSAMP_444, TJPF_BGR), true},
      {"4:2:2", tj_encode(m, TJSAMP_422, TJPF_BGR), true},
      {"4:4:0", tj_encode(m, TJSAMP_440, TJPF_BGR), true},
      {"4:1:1", tj_encode(m, TJSAMP_411, TJPF_BGR), true},
      {"grey", cv_encode(grey, ".jpg"), true},
      // Scans large enough for two lanes whatever the setting below.
      {"large 4:2:0", cv_encode(large, ".jpg"), true},
      {"large grey", cv_encode(large_grey, ".jpg"), true},
      {"progressive", cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1}),
       false},
      {"optimised tables", cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_OPTIMIZE, 1}),
       false},
  };
  for (const Damaged& d : damaged_corpus()) {
    sources.push_back({d.what, d.bytes, false});
  }
  for (const Entry& e : corpus()) {
    // Copied or not, a cut must be the transcoder's.
    if (e.fast) sources.push_back({e.what, e.bytes, false});
  }
  // Each picture parsed a code at a time, and by two lanes (as larger
  // ones are).
  for (const std::size_t two_lanes :
       {EntropyCopy::kTwoLanesBytes, std::size_t{0}}) {
    EntropyCopy::set_two_lanes_bytes(two_lanes);
    int copied = 0;
    for (const Source& src : sources) {
      int w = 0, h = 0, gw = 0, gh = 0;
      if (!stream_size(src.bytes, &w, &h) ||
          !lossless_grid(src.bytes, &gw, &gh)) {
        ASSERT_FALSE(src.copied) << src.what;
        continue;
      }
      std::vector<TilePosition> tiles;
      for (std::int64_t y = 0; y < h; y += 2 * gh) {
        for (std::int64_t x = 0; x < w; x += 3 * gw) {
          tiles.push_back({x, y, std::min<std::int64_t>(w, x + 37 + y % 29),
                           std::min<std::int64_t>(h, y + 23 + x % 31)});
          tiles.push_back({x, y, std::min<std::int64_t>(w, x + gw),
                           std::min<std::int64_t>(h, y + gh)});
        }
      }
      tiles.push_back({0, 0, w, h});
      tiles.push_back({(w - 1) / gw * gw, (h - 1) / gh * gh, w, h});
      std::vector<std::string> copy, want;
      ::testing::internal::CaptureStderr();
      const bool copies =
          lossless_tiles(src.bytes, tiles, &copy, CutPath::kCopy);
      const bool cuts =
          lossless_tiles(src.bytes, tiles, &want, CutPath::kCoefficients);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << src.what;
      if (src.copied) {
        ASSERT_TRUE(copies) << src.what;
      }
      if (!copies) continue;
      ASSERT_TRUE(cuts) << src.what;
      ASSERT_EQ(copy.size(), tiles.size()) << src.what;
      for (std::size_t k = 0; k < tiles.size(); ++k) {
        EXPECT_EQ(copy[k], want[k])
            << src.what << " tile " << tiles[k].x1 << "," << tiles[k].y1 << " "
            << tiles[k].x2 << "," << tiles[k].y2;
      }
      ++copied;
    }
    EXPECT_GE(copied, 10);
  }
  EntropyCopy::set_two_lanes_bytes(EntropyCopy::kTwoLanesBytes);
  // What the copy refuses, by its kind, and what the cut then gives: the
  // transcoder's tiles, or none where libjpeg warns or fails.
  const std::string base = cv_encode(m, ".jpg");
  const std::string restarts =
      cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_RST_INTERVAL, 1});
  const std::size_t sos = base.find("\xFF\xDA");
  const std::size_t se = sos + 4 + 1 + 2 * 3 + 1;  // Ns, 3 selectors, Ss
  const auto replaced = [](std::string bytes, std::size_t at, char c) {
    bytes[at] = c;
    return bytes;
  };
  const auto inserted = [&](const std::string& what) {  // before EOI
    return base.substr(0, base.size() - 2) + what + "\xFF\xD9";
  };
  std::string second_restart = restarts;
  const std::size_t rst1 = restarts.find("\xFF\xD1");
  second_restart[rst1 + 1] = '\xD2';
  const struct {
    std::string what;
    std::string bytes;
    bool cut;
  } refused[] = {
      {"progressive", cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1}),
       true},
      {"optimised tables", cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_OPTIMIZE, 1}),
       true},
      {"a sequential scan ending at coefficient 62", replaced(base, se, '\x3E'),
       false},
      {"a scan's table number past 3", replaced(base, sos + 6, '\x66'), false},
      {"a comment after the scan",
       inserted(std::string("\xFF\xFE\x00\x04hi", 6)), true},
      // libjpeg reads a few bytes ahead of its codes, and warns only of
      // those past them.
      {"bytes after the scan's end", inserted("abc"), true},
      {"many bytes after the scan's end", inserted(std::string(100, 'a')),
       false},
      {"a restart marker out of order", second_restart, false},
      {"no end marker", base.substr(0, base.size() - 2), false},
  };
  for (const auto& c : refused) {
    std::vector<std::string> jpegs;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(
        lossless_tiles(c.bytes, {{0, 0, 16, 16}}, &jpegs, CutPath::kCopy))
        << c.what;
    EXPECT_EQ(lossless_tiles(c.bytes, {{0, 0, 16, 16}}, &jpegs), c.cut)
        << c.what;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
  }
  for (const Damaged& d : damaged_corpus()) {
    std::vector<std::string> jpegs;
    EXPECT_FALSE(
        lossless_tiles(d.bytes, {{0, 0, 16, 16}}, &jpegs, CutPath::kCopy))
        << d.what;
  }
}

}  // namespace
}  // namespace morvell::codec_test
