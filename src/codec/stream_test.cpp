// Cutting a picture while it decodes: OpenCV's tiles of the whole picture,
// pad tiles, damaged pictures and their warning, the file read as it
// decodes, and rows and columns skipped without a byte changed.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "codec/test_pictures.h"
#include "test_support/temp_dir.h"
#include "tiling/tiling.h"

namespace morvell::codec_test {
namespace {

TEST(CodecTest, StreamedTilesEqualOpenCVsTilesOfTheWholePicture) {
  testing::TempDir tmp;
  for (const Entry& e : corpus()) {
    const std::string path = tmp.write("p.jpg", e.bytes);
    const cv::Mat picture = cv::imread(path);
    int w = 0, h = 0;
    if (e.fast) {  // a damaged file may have a good header
      ASSERT_TRUE(fast_path_size(e.bytes, &w, &h)) << e.what;
      EXPECT_EQ(cv::Size(w, h), picture.size()) << e.what;
    }
    for (int set = 0; set < 4; ++set) {
      std::vector<TilePosition> tiles;
      if (!picture.empty()) tiles = tile_sets(picture.cols, picture.rows, set);
      std::vector<std::string> jpegs;
      ASSERT_EQ(stream_tiles(e.bytes, tiles, &jpegs), e.fast) << e.what;
      if (!e.fast) continue;
      ASSERT_EQ(jpegs.size(), tiles.size());
      for (std::size_t k = 0; k < tiles.size(); ++k) {
        const TilePosition& t = tiles[k];
        const cv::Rect r(static_cast<int>(t.x1), static_cast<int>(t.y1),
                         static_cast<int>(t.x2 - t.x1),
                         static_cast<int>(t.y2 - t.y1));
        EXPECT_EQ(jpegs[k], cv_encode(picture(r), ".jpg"))
            << e.what << " set " << set << " tile " << r;
      }
    }
  }
}

TEST(CodecTest, StreamingRefusesTilesItCannotCut) {
  const std::string jpeg = cv_encode(textured(40, 30, 7), ".jpg");
  const std::vector<std::vector<TilePosition>> refused = {
      {{0, 0, 41, 30}},                   // wider than the picture
      {{0, 0, 40, 31}},                   // taller
      {{-1, 0, 10, 10}},                  // before it
      {{5, 5, 5, 10}},                    // no columns
      {{0, 20, 10, 30}, {0, 0, 10, 10}},  // not sorted by their first row
  };
  for (const std::vector<TilePosition>& tiles : refused) {
    std::vector<std::string> jpegs;
    EXPECT_FALSE(stream_tiles(jpeg, tiles, &jpegs));
  }
  std::vector<std::string> none;
  EXPECT_TRUE(stream_tiles(jpeg, {}, &none));  // decoded, nothing to cut
  EXPECT_TRUE(none.empty());
}

// Tiles that run past the right and bottom edges are streamed with their
// pad pixels, as the whole-picture path pads them.
TEST(CodecTest, StreamedPadTilesEqualPaddedTilesOfTheWholePicture) {
  for (const cv::Size size :
       {cv::Size(67, 45), cv::Size(1, 1), cv::Size(17, 40)}) {
    const std::string bytes =
        cv_encode(textured(size.width, size.height, 9), ".jpg");
    const cv::Mat decoded = decode_picture(bytes);
    const std::int64_t w = size.width, h = size.height;
    const std::vector<TilePosition> tiles = {
        // sorted by y1
        {0, 0, w + 5, h / 2 + 1},         // past the right edge
        {0, 0, w, h},                     // wholly inside
        {w / 2, 0, w / 2 + 40, 35},       // past the right, maybe the bottom
        {0, h / 2, w, h + 17},            // past the bottom
        {w - 1, h - 1, w + 31, h + 33}};  // one pixel inside
    for (int pad : {0, 114, 255}) {
      std::vector<std::string> streamed;
      ASSERT_TRUE(stream_tiles(bytes, tiles, &streamed, 80, pad)) << size;
      for (std::size_t k = 0; k < tiles.size(); ++k) {
        const cv::Mat tile = tile_pixels(decoded, tiles[k], pad);
        EXPECT_EQ(streamed[k],
                  cv_encode(tile, ".jpg", {cv::IMWRITE_JPEG_QUALITY, 80}))
            << size << " tile " << k << " pad " << pad;
      }
    }
    std::vector<std::string> unpadded;
    EXPECT_FALSE(stream_tiles(bytes, {tiles[0]}, &unpadded));  // no pad given
    EXPECT_FALSE(stream_tiles(bytes, {{w, 0, w + 4, 4}}, &unpadded, 95, 0));
  }
}

// A damaged picture streams once with cv::imread's pixels, and prints the
// warning cv::imread prints; what the stream refuses is read by OpenCV.
TEST(CodecTest, DamagedPicturesStreamWithOpenCVsPixelsAndWarning) {
  testing::TempDir tmp;
  for (const Damaged& e : damaged_corpus()) {
    const std::string path = tmp.write("d.jpg", e.bytes);
    ::testing::internal::CaptureStderr();
    const cv::Mat want = cv::imread(path);
    const std::string opencv_said = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    const cv::Mat got = read_picture(path, &e.bytes, CodecPath::kFast);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), opencv_said) << e.what;
    EXPECT_TRUE(same_pixels(got, want)) << e.what;
    std::vector<TilePosition> tiles;
    if (!want.empty()) tiles = tile_sets(want.cols, want.rows, 1);
    std::vector<std::string> jpegs;
    ::testing::internal::CaptureStderr();
    const bool streamed = stream_tiles(e.bytes, tiles, &jpegs);
    const std::string stream_said = ::testing::internal::GetCapturedStderr();
    int w = 0, h = 0;
    const bool fast = fast_path_size(e.bytes, &w, &h);
    if (e.streams) {
      EXPECT_TRUE(fast) << e.what;
    }
    // Whatever OpenCV makes a picture of, the stream takes once its header
    // is proven.
    if (fast && !want.empty()) {
      EXPECT_TRUE(streamed) << e.what;
    }
    if (!streamed) {
      EXPECT_EQ(stream_said, "") << e.what;  // OpenCV will say it
      continue;
    }
    EXPECT_EQ(stream_said, opencv_said) << e.what;
    ASSERT_FALSE(want.empty()) << e.what;
    for (std::size_t k = 0; k < tiles.size(); ++k) {
      EXPECT_EQ(jpegs[k], cv_encode(tile_view(want, tiles[k]), ".jpg"))
          << e.what << " tile " << k;
    }
  }
}

// `jpeg` with APP9 segments of `bytes` in all after its SOI: markers that
// libjpeg skips over.
std::string with_app_segments(const std::string& jpeg, std::size_t bytes) {
  std::string segments;
  for (std::size_t k = 0; segments.size() < bytes; ++k) {
    const std::size_t payload = std::min<std::size_t>(60000, bytes);
    segments += "\xFF\xE9";
    segments += static_cast<char>((payload + 2) >> 8);
    segments += static_cast<char>((payload + 2) & 0xFF);
    segments += std::string(payload, static_cast<char>('a' + k % 26));
  }
  return jpeg.substr(0, 2) + segments + jpeg.substr(2);
}

// A file streamed from the file gives what its bytes in memory give: the
// tiles, the warning of a damaged one, a refusal. Beside the corpora, files
// longer than the source's buffer (1 MiB), skipped markers and scans that
// run across its end, whole and cut short.
TEST(CodecTest, StreamingFromTheFileEqualsStreamingTheBytes) {
  testing::TempDir tmp;
  std::vector<std::pair<std::string, std::string>> files;
  for (const Entry& e : corpus()) files.emplace_back(e.what, e.bytes);
  for (const Damaged& e : damaged_corpus()) files.emplace_back(e.what, e.bytes);
  cv::Mat noise(600, 800, CV_8UC3);
  cv::randu(noise, 0, 256);
  const std::string noisy = cv_encode(noise, ".jpg");
  ASSERT_GT(noisy.size(), std::size_t{200000});
  const std::size_t mib = std::size_t{1} << 20;
  // The scan starts 100 KB before the buffer's end and runs past it.
  const std::string across = with_app_segments(noisy, mib - 100000);
  // The buffer ends inside the skipped markers.
  const std::string skipped = with_app_segments(noisy, mib + 30000);
  files.emplace_back("a scan across the buffer's end", across);
  files.emplace_back("a scan across the buffer's end, cut after it",
                     across.substr(0, mib + 50000));
  files.emplace_back("markers across the buffer's end", skipped);
  files.emplace_back("markers across the buffer's end, cut in the scan",
                     skipped.substr(0, skipped.size() - 70000));
  for (const auto& [what, bytes] : files) {
    const std::string path = tmp.write("f.jpg", bytes);
    int w = 0, h = 0;
    const std::vector<TilePosition> tiles =
        stream_size(bytes, &w, &h) ? tile_sets(w, h, 1)
                                   : std::vector<TilePosition>{{0, 0, 1, 1}};
    std::vector<std::string> want, got;
    ::testing::internal::CaptureStderr();
    const bool streams = stream_tiles(bytes, tiles, &want);
    const std::string said = ::testing::internal::GetCapturedStderr();
    const std::vector<std::size_t> scans = scan_starts(bytes);
    // The whole file as its head, and the head the pass reads: the headers
    // and a little of the first scan.
    std::vector<std::string> heads = {bytes};
    if (!scans.empty()) heads.push_back(bytes.substr(0, scans[0] + 20));
    for (const std::string& head : heads) {
      ::testing::internal::CaptureStderr();
      const bool streamed = stream_file_tiles(path, head, tiles, &got);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), said) << what;
      ASSERT_EQ(streamed, streams) << what << ", head " << head.size();
      if (streams) {
        EXPECT_EQ(got, want) << what << ", head " << head.size();
      }
    }
    // A head that ends before the scan does not show the headers.
    if (!scans.empty()) {
      ::testing::internal::CaptureStderr();
      EXPECT_FALSE(
          stream_file_tiles(path, bytes.substr(0, scans[0]), tiles, &got))
          << what;
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << what;
    }
  }
  int w = 0, h = 0;
  const std::string base = corpus()[0].bytes;
  ASSERT_TRUE(stream_size(base, &w, &h));
  std::vector<std::string> got;
  EXPECT_FALSE(
      stream_file_tiles(tmp / "missing.jpg", base, {{0, 0, w, h}}, &got));
}

// Sparse tile sets, each one tile or two far apart, at the edges, in the
// middle and around the iMCU grid's lines, so that rows and columns are
// skipped on every side of them.
std::vector<std::vector<TilePosition>> sparse_sets(std::int64_t w,
                                                   std::int64_t h) {
  std::vector<std::vector<TilePosition>> sets;
  const auto tile = [&](std::int64_t x, std::int64_t y, std::int64_t tw,
                        std::int64_t th) {
    x = std::clamp<std::int64_t>(x, 0, w - 1);
    y = std::clamp<std::int64_t>(y, 0, h - 1);
    return TilePosition{x, y, std::min(w, x + std::max<std::int64_t>(1, tw)),
                        std::min(h, y + std::max<std::int64_t>(1, th))};
  };
  for (const double fy : {0.0, 0.3, 0.55, 0.9}) {
    for (const double fx : {0.0, 0.3, 0.55, 0.9}) {
      sets.push_back({tile(static_cast<std::int64_t>(w * fx),
                           static_cast<std::int64_t>(h * fy), w / 4, h / 4)});
    }
  }
  for (const std::int64_t at : {7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48}) {
    sets.push_back({tile(at, at, 9, 9)});
    sets.push_back({tile(at, 0, 1, h)});  // one column
    sets.push_back({tile(0, at, w, 1)});  // one row
  }
  sets.push_back({tile(0, 0, 5, 5), tile(w - 5, h - 5, 5, 5)});
  sets.push_back({tile(w / 2, 0, 3, 3), tile(w / 5, h / 2, 3, 3)});
  return sets;
}

// Skipping rows and cropping columns changes no byte of any tile, over the
// codec corpus and the damaged one, against cv::imread's pixels.
TEST(CodecTest, SkippedRowsAndColumnsLeaveEveryTileAsItWas) {
  testing::TempDir tmp;
  std::vector<std::pair<std::string, std::string>> files;
  for (const Entry& e : corpus()) {
    if (e.fast) files.emplace_back(e.what, e.bytes);
  }
  for (const Damaged& e : damaged_corpus()) files.emplace_back(e.what, e.bytes);
  const cv::Mat big = textured(211, 163, 21);
  files.emplace_back("211x163 4:2:0", cv_encode(big, ".jpg"));
  files.emplace_back("211x163 progressive",
                     cv_encode(big, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
  for (const int subsamp : {TJSAMP_422, TJSAMP_440, TJSAMP_411}) {
    files.emplace_back("211x163 subsampling " + std::to_string(subsamp),
                       tj_encode(big, subsamp, TJPF_BGR));
  }
  int compared = 0;
  for (const auto& [what, bytes] : files) {
    int w = 0, h = 0;
    if (!fast_path_size(bytes, &w, &h)) continue;
    const std::string path = tmp.write("s.jpg", bytes);
    ::testing::internal::CaptureStderr();
    const cv::Mat want = cv::imread(path);
    ::testing::internal::GetCapturedStderr();
    if (want.empty()) continue;
    for (const std::vector<TilePosition>& tiles : sparse_sets(w, h)) {
      std::vector<std::string> skipped;
      ::testing::internal::CaptureStderr();
      const bool ok = stream_tiles(bytes, tiles, &skipped);
      ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(ok) << what;
      for (std::size_t k = 0; k < tiles.size(); ++k) {
        ASSERT_EQ(skipped[k], cv_encode(tile_view(want, tiles[k]), ".jpg"))
            << what << " tile " << tiles[k].x1 << "," << tiles[k].y1 << " "
            << tiles[k].x2 << "," << tiles[k].y2;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 1000);  // the corpus held what it was meant to
}

}  // namespace
}  // namespace morvell::codec_test
