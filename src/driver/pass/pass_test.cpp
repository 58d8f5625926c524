#include "driver/pass/pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "host/paths.h"
#include "test_support/temp_dir.h"

namespace morvell {
namespace {

class Lines : public Console {
 public:
  void print_line(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

std::string encoded(const cv::Mat& m, const std::string& ext,
                    const std::vector<int>& params = {}) {
  std::vector<unsigned char> bytes;
  cv::imencode(ext, m, bytes, params);
  return std::string(bytes.begin(), bytes.end());
}

// Picture files larger than the pass holds are streamed from the file: the
// same files, lines, warnings and counts as when they are held, damaged and
// PNG ones included, with --lossless too.
TEST(TilePassTest, FilesTooLargeToHoldGiveTheSameTiles) {
  testing::TempDir tmp;
  make_dirs(tmp / "d/JPEGImages");
  make_dirs(tmp / "d/Annotations");
  cv::Mat m(190, 250, CV_8UC3);
  cv::randu(m, 0, 256);
  const std::string jpeg = encoded(m, ".jpg");
  const std::pair<const char*, std::string> pictures[] = {
      {"a", jpeg},
      {"p", encoded(m, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
      {"t", jpeg.substr(0, jpeg.size() * 2 / 3)},  // cut in the scan
      {"n", encoded(m, ".png")},
  };
  std::vector<std::string> names;
  for (const auto& [name, bytes] : pictures) {
    tmp.write(std::string("d/JPEGImages/") + name + ".jpg", bytes);
    tmp.write(std::string("d/Annotations/") + name + ".xml",
              "<annotation><size><width>250</width><height>190</height>"
              "<depth>3</depth></size><object><name>o</name><bndbox>"
              "<xmin>10</xmin><ymin>20</ymin><xmax>200</xmax><ymax>150</ymax>"
              "</bndbox></object></annotation>");
    names.push_back(std::string(name) + ".xml");
  }
  struct Run {
    std::vector<std::string> lines;
    std::string said;  // on stderr
    RunCounts counts;
    std::vector<std::pair<std::string, std::string>> files;
  };
  const auto run = [&](const std::string& out, bool lossless,
                       std::size_t held) {
    Recipe recipe;
    recipe.lossless = lossless;
    const Layout layout =
        set_up({"morvell", tmp / "d", tmp / out, "2"}, recipe);
    PassOptions options;
    options.held_file_bytes = held;
    Lines console;
    PassValues values;
    ::testing::internal::CaptureStderr();
    run_tile_pass(
        layout, options, console, [] {}, values);
    Run r{console.lines,
          ::testing::internal::GetCapturedStderr(),
          values.counts,
          {}};
    for (const char* kind : {"JPEGImages", "Annotations"}) {
      std::vector<std::string> entries = list_dir(tmp / out + "/" + kind);
      std::sort(entries.begin(), entries.end());
      for (const std::string& e : entries) {
        r.files.emplace_back(e, read_file(tmp / out + "/" + kind + "/" + e));
      }
    }
    return r;
  };
  // Names compared whole, contents file by file (a failure names the file
  // rather than printing its bytes).
  const auto same_files = [](const Run& a, const Run& b) {
    if (a.files.size() != b.files.size()) return false;
    for (std::size_t k = 0; k < a.files.size(); ++k) {
      if (a.files[k].first != b.files[k].first) return false;
      if (a.files[k].second != b.files[k].second) {
        ADD_FAILURE() << a.files[k].first << " differs";
        return false;
      }
    }
    return true;
  };
  const Run held = run("held", false, std::size_t{16} << 20);
  ASSERT_EQ(held.files.size(), 4u * 2 * 4);
  ASSERT_NE(held.said, "");  // the damaged picture's warning
  EXPECT_EQ(held.counts.streamed, 3);
  EXPECT_EQ(held.counts.fallback, 1);
  for (const std::size_t limit : {std::size_t{0}, std::size_t{1000}}) {
    const Run large = run("large" + std::to_string(limit), false, limit);
    EXPECT_EQ(large.lines, held.lines) << limit;
    EXPECT_EQ(large.said, held.said) << limit;
    EXPECT_EQ(large.counts.streamed, held.counts.streamed) << limit;
    EXPECT_EQ(large.counts.fallback, held.counts.fallback) << limit;
    EXPECT_TRUE(same_files(large, held)) << limit;
  }
  // With --lossless the aligned tiles of the two whole JPEGs are cut, from
  // a file too large to hold as well: pictures within OpenCV's cap are
  // read whole for it.
  const Run cut = run("cut", true, std::size_t{16} << 20);
  EXPECT_GT(cut.counts.lossless_tiles, 0);
  ASSERT_EQ(cut.files.size(), held.files.size());
  EXPECT_NE(cut.files, held.files);
  const Run large = run("large-lossless", true, 1000);
  EXPECT_EQ(large.counts.lossless_tiles, cut.counts.lossless_tiles);
  EXPECT_EQ(large.counts.reencoded_tiles, cut.counts.reencoded_tiles);
  EXPECT_EQ(large.said, cut.said);
  EXPECT_TRUE(same_files(large, cut));
}

}  // namespace
}  // namespace morvell
