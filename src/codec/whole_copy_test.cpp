// Lossless tiles that are the whole picture, copied from its coded data:
// the source's pixels with no metadata segment, and the pictures the copy
// leaves to the cut.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/test_pictures.h"

namespace morvell::codec_test {
namespace {

bool is_metadata(int marker) {
  return (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE;
}

// The markers of a JPEG's segments up to its first scan, and whether any
// APPn or COM segment follows (between scans included): the bytes after
// each segment are walked as a decoder walks them.
struct Markers {
  std::vector<int> before_scan;
  bool metadata = false;
};

Markers markers_of(const std::string& jpeg) {
  Markers m;
  const auto* p = reinterpret_cast<const unsigned char*>(jpeg.data());
  bool scanning = false;
  for (std::size_t k = 2; k + 1 < jpeg.size();) {
    if (p[k] != 0xFF || p[k + 1] == 0x00 || p[k + 1] == 0xFF ||
        (p[k + 1] >= 0xD0 && p[k + 1] <= 0xD7)) {
      ++k;  // coded data, a stuffed zero, a fill byte or a restart marker
      continue;
    }
    const int marker = p[k + 1];
    if (marker == 0xD9) break;
    if (is_metadata(marker)) m.metadata = true;
    if (!scanning) m.before_scan.push_back(marker);
    if (marker == 0xDA) scanning = true;
    k += 2 + static_cast<std::size_t>((p[k + 2] << 8) | p[k + 3]);
  }
  return m;
}

// `jpeg` with segments after SOI: a comment, an ICC-like APP2 and an EXIF
// APP1 of orientation 1 (which lossless_grid() takes).
std::string with_metadata(const std::string& jpeg) {
  const std::string app2 = std::string("\xFF\xE2\x00\x10", 4) + "ICC_PROFILE" +
                           std::string("\x00\x01\x01", 3);
  const std::string com = std::string("\xFF\xFE\x00\x07", 4) + "note!";
  const std::string exif = with_orientation(jpeg, 1);
  return exif.substr(0, 2) + com + app2 + exif.substr(2);
}

cv::Mat decode(const std::string& jpeg) {
  return cv::imdecode(cv::Mat(1, static_cast<int>(jpeg.size()), CV_8U,
                              const_cast<char*>(jpeg.data())),
                      cv::IMREAD_UNCHANGED);
}

// Baseline, progressive, restart markers and grey, with and without
// metadata: the whole picture's tile decodes to the source's pixels
// exactly (one decoder, the same coded data), holds the source's tables
// and frame, and carries no APPn or COM segment.
TEST(CodecTest, WholePictureTilesAreTheSourcesCodedData) {
  const cv::Mat m = textured(211, 163, 4);
  cv::Mat grey;
  cv::cvtColor(m, grey, cv::COLOR_BGR2GRAY);
  const std::pair<std::string, std::string> sources[] = {
      {"baseline", cv_encode(m, ".jpg")},
      {"progressive", cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
      {"restart markers",
       cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_RST_INTERVAL, 2})},
      {"progressive, restart markers",
       cv_encode(m, ".jpg",
                 {cv::IMWRITE_JPEG_PROGRESSIVE, 1,
                  cv::IMWRITE_JPEG_RST_INTERVAL, 1})},
      {"grey", cv_encode(grey, ".jpg")},
      {"grey progressive",
       cv_encode(grey, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
      {"4:4:4", tj_encode(m, TJSAMP_444, TJPF_BGR)},
      {"optimised tables",
       cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_OPTIMIZE, 1})},
  };
  for (const auto& [what, plain] : sources) {
    for (const std::string& bytes : {plain, with_metadata(plain)}) {
      int gw = 0, gh = 0;
      ASSERT_TRUE(lossless_grid(bytes, &gw, &gh)) << what;
      std::vector<std::string> jpegs;
      CutPath taken = CutPath::kAny;
      ASSERT_TRUE(lossless_tiles(bytes, {{0, 0, 211, 163}, {0, 0, 211, 163}},
                                 &jpegs, CutPath::kWholeOrAny, &taken))
          << what;
      EXPECT_EQ(taken, CutPath::kWhole) << what;
      ASSERT_EQ(jpegs.size(), 2u);
      EXPECT_EQ(jpegs[0], jpegs[1]) << what;
      const cv::Mat source = decode(bytes);
      EXPECT_TRUE(same_pixels(decode(jpegs[0]), source)) << what;
      const Markers got = markers_of(jpegs[0]);
      EXPECT_FALSE(got.metadata) << what;
      std::vector<int> want;
      for (int marker : markers_of(plain).before_scan) {
        if (!is_metadata(marker)) want.push_back(marker);
      }
      EXPECT_EQ(got.before_scan, want) << what;
      EXPECT_LT(jpegs[0].size(), bytes.size()) << what;
      // The copy alone gives the same bytes.
      std::vector<std::string> alone;
      ASSERT_TRUE(
          lossless_tiles(bytes, {{0, 0, 211, 163}}, &alone, CutPath::kWhole))
          << what;
      EXPECT_EQ(alone[0], jpegs[0]) << what;
    }
  }
}

// What the copy leaves to the cut, which takes or refuses it by its own rules:
// a tile short of the whole picture, a file with no end-of-image marker
// (truncated), restart markers out of turn, bytes before a marker that
// libjpeg warns about, a marker the copy does not know.
TEST(CodecTest, WholePictureCopyRefusesWhatItCannotProve) {
  const cv::Mat m = textured(96, 64, 9);
  const std::string base = cv_encode(m, ".jpg");
  const std::string restarts =
      cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_RST_INTERVAL, 1});
  std::string swapped = restarts;
  const std::size_t scan = swapped.find("\xFF\xDA");
  const std::size_t rst0 = swapped.find("\xFF\xD0", scan);
  const std::size_t rst1 = swapped.find("\xFF\xD1", scan);
  ASSERT_NE(rst0, std::string::npos);
  ASSERT_NE(rst1, std::string::npos);
  std::swap(swapped[rst0 + 1], swapped[rst1 + 1]);
  std::string extraneous = base;
  const std::size_t dqt = extraneous.find("\xFF\xDB");
  extraneous.insert(dqt, "\x12\x34", 2);
  std::string unknown = base;
  // A DNL-like segment of marker 0xF0 (JPG0) after SOI.
  unknown.insert(2, std::string("\xFF\xF0\x00\x04\x00\x00", 6));
  struct Case {
    std::string what;
    std::string bytes;
    TilePosition tile;
    bool whole;  // the copy takes it
    bool cut;    // else the cut (kAny) takes it
  };
  const Case cases[] = {
      {"short of the whole", base, {0, 0, 96, 48}, false, true},
      {"from a corner", base, {16, 16, 96, 64}, false, true},
      {"truncated",
       base.substr(0, base.size() - 2),
       {0, 0, 96, 64},
       false,
       false},
      // The markers end at the first EOI: what follows is left out.
      {"trailing bytes", base + "trailer", {0, 0, 96, 64}, true, true},
      {"restart markers out of turn", swapped, {0, 0, 96, 64}, false, false},
      {"extraneous bytes", extraneous, {0, 0, 96, 64}, false, false},
      {"unknown marker", unknown, {0, 0, 96, 64}, false, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> jpegs;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(lossless_tiles(c.bytes, {c.tile}, &jpegs, CutPath::kWhole),
              c.whole)
        << c.what;
    CutPath taken = CutPath::kAny;
    EXPECT_EQ(
        lossless_tiles(c.bytes, {c.tile}, &jpegs, CutPath::kWholeOrAny, &taken),
        c.whole || c.cut)
        << c.what;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
    if (c.whole) {
      EXPECT_EQ(taken, CutPath::kWhole) << c.what;
      EXPECT_EQ(jpegs[0].find("trailer"), std::string::npos) << c.what;
      EXPECT_TRUE(same_pixels(decode(jpegs[0]), decode(base))) << c.what;
    } else if (c.cut) {
      EXPECT_NE(taken, CutPath::kWhole) << c.what;
    }
  }
}

}  // namespace
}  // namespace morvell::codec_test
