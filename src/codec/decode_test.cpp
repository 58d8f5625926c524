// Decoding whole pictures: OpenCV's pixels by every path, the orientation
// ignored when asked, and the reduced decode.
#include <gtest/gtest.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <string>

#include "codec/codec.h"
#include "codec/test_pictures.h"
#include "test_support/temp_dir.h"

namespace morvell::codec_test {
namespace {

TEST(CodecTest, DecodedPixelsEqualOpenCVsForEveryFile) {
  testing::TempDir tmp;
  for (const Entry& e : corpus()) {
    const std::string path = tmp.write("p.jpg", e.bytes);
    const cv::Mat want = cv::imread(path);
    EXPECT_TRUE(same_pixels(read_picture(path), want)) << e.what;
    EXPECT_TRUE(same_pixels(read_picture(path, CodecPath::kOpenCV), want))
        << e.what;
    const cv::Mat turbo = read_picture(path, CodecPath::kTurboOnly);
    EXPECT_EQ(!turbo.empty(), e.fast) << e.what;
    if (!turbo.empty()) {
      EXPECT_TRUE(same_pixels(turbo, want)) << e.what;
    }
  }
  EXPECT_TRUE(read_picture(tmp / "missing.jpg").empty());
  EXPECT_TRUE(read_picture(tmp.path()).empty());  // a directory
  // An endless file is left to OpenCV, which gives up at once.
  ASSERT_EQ(::symlink("/dev/zero", (tmp / "zero.jpg").c_str()), 0);
  EXPECT_TRUE(read_picture(tmp / "zero.jpg").empty());
  EXPECT_TRUE(read_picture(tmp / "zero.jpg", CodecPath::kOpenCV).empty());
}

TEST(CodecTest, IgnoringTheOrientationGivesThePixelsAsStored) {
  testing::TempDir tmp;
  const cv::Mat picture = textured(30, 20, 3);
  const std::string plain = cv_encode(picture, ".jpg");
  const std::string rotated = with_orientation(plain, 6);
  const std::string path = tmp.write("r.jpg", rotated);
  const cv::Mat applied = read_picture(path, &rotated, CodecPath::kFast);
  const cv::Mat stored = read_picture(path, &rotated, CodecPath::kFast,
                                      /*apply_orientation=*/false);
  EXPECT_EQ(applied.size(), cv::Size(20, 30));
  ASSERT_EQ(stored.size(), cv::Size(30, 20));
  EXPECT_TRUE(same_pixels(stored, decode_picture(plain)));
}

// A reduced decode takes the narrowest of libjpeg-turbo's scales that is
// still as wide as asked, and gives the picture's colours at that size.
TEST(CodecTest, AReducedDecodeIsTheNarrowestScaleAsWideAsAsked) {
  cv::Mat flat(480, 640, CV_8UC3, cv::Scalar(40, 120, 200));
  const std::string jpeg = cv_encode(flat, ".jpg");
  struct Case {
    std::int64_t min_width;
    int width, height;
  } const kCases[] = {
      {1, 80, 60},       // 1/8, the smallest
      {200, 240, 180},   // 3/8: 1/4 would be 160
      {640, 640, 480},   // the full size
      {5000, 640, 480},  // never enlarged
  };
  for (const Case& c : kCases) {
    const cv::Mat m = decode_reduced(jpeg, c.min_width);
    ASSERT_EQ(m.type(), CV_8UC3) << c.min_width;
    EXPECT_EQ(m.cols, c.width) << c.min_width;
    EXPECT_EQ(m.rows, c.height) << c.min_width;
    const cv::Scalar mean = cv::mean(m);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(mean[k], flat.at<cv::Vec3b>(0, 0)[k], 3) << c.min_width;
    }
  }
  EXPECT_TRUE(decode_reduced(cv_encode(flat, ".png"), 100).empty());
  EXPECT_TRUE(decode_reduced("", 100).empty());
}

}  // namespace
}  // namespace morvell::codec_test
