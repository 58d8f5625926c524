// One picture streamed on several threads: one decodes, the others encode
// its tiles, with the bytes of one thread (tiles across band edges,
// overlapping, past the edges, damaged pictures), each tile handed on once
// from the thread that encoded it, and a hand-on's failure ending the
// stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/test_pictures.h"

namespace morvell::codec_test {
namespace {

// Tiles of `tw` x `th` every `step` px in both directions (at most 16 a
// side) from column `x0` (a fraction of the width) on, sorted by y1; those
// at the right and bottom run past the edges (pad tiles).
std::vector<TilePosition> grid(std::int64_t w, std::int64_t h, std::int64_t tw,
                               std::int64_t th, std::int64_t step,
                               double x0 = 0) {
  std::vector<TilePosition> tiles;
  const std::int64_t step_x = std::max(step, (w + 15) / 16);
  const std::int64_t step_y = std::max(step, (h + 15) / 16);
  for (std::int64_t y = 0; y < h; y += step_y) {
    for (auto x = static_cast<std::int64_t>(x0 * w); x < w; x += step_x) {
      tiles.push_back({x, y, x + tw, y + th});
    }
  }
  return tiles;
}

struct Case {
  const char* what;
  std::int64_t tw, th, step;
  double x0;
};

const Case kCases[] = {
    {"a grid", 16, 16, 16, 0},
    {"overlapping, across many strips", 24, 40, 12, 0},
    {"one pixel, then the next", 1, 1, 7, 0},
    {"a strip of rows each", 64, 3, 5, 0},
    {"the right half only (a cropped decode)", 8, 8, 20, 0.5},
};

// Every picture of the corpus the stream takes, and the damaged ones: the
// same answer and the same bytes on 2, 3 and 8 threads as on one.
TEST(CodecTest, StreamedOnSeveralThreadsGivesTheBytesOfOneThread) {
  std::vector<std::pair<std::string, std::string>> pictures;
  for (const Entry& e : corpus()) pictures.emplace_back(e.what, e.bytes);
  for (const Damaged& e : damaged_corpus()) {
    pictures.emplace_back(e.what, e.bytes);
  }
  pictures.emplace_back("textured 4:2:0",
                        cv_encode(textured(203, 151, 4), ".jpg"));
  std::size_t streamed = 0;
  for (const auto& [what, bytes] : pictures) {
    int w = 0, h = 0;
    if (!stream_size(bytes, &w, &h)) continue;
    for (const Case& c : kCases) {
      const std::vector<TilePosition> tiles =
          grid(w, h, c.tw, c.th, c.step, c.x0);
      std::vector<std::string> one;
      testing::internal::CaptureStderr();
      const bool ok = stream_tiles(bytes, tiles, &one, 90, 17);
      const std::string said = testing::internal::GetCapturedStderr();
      streamed += ok ? 1 : 0;
      for (int threads : {2, 3, 8}) {
        std::vector<std::string> several;
        testing::internal::CaptureStderr();
        EXPECT_EQ(
            stream_tiles(bytes, tiles, &several, 90, 17, true, {}, threads), ok)
            << what << ", " << c.what << ", " << threads << " threads";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), said) << what;
        if (ok) {
          EXPECT_TRUE(several == one)
              << what << ", " << c.what << ", " << threads << " threads";
        }
      }
    }
  }
  EXPECT_GT(streamed, 20u);  // the corpus is streamed, not refused
}

// Each tile is handed on once, from the thread that encoded it, holding
// its bytes; what a hand-on throws leaves the stream (the sanitizers see
// no encoder or thread left behind).
TEST(CodecTest, StreamedOnSeveralThreadsHandsEachTileOnOnce) {
  const std::string jpeg = cv_encode(textured(200, 150, 5), ".jpg");
  const std::vector<TilePosition> tiles = grid(200, 150, 30, 30, 20);
  std::vector<std::string> whole;
  ASSERT_TRUE(stream_tiles(jpeg, tiles, &whole, 95, 0));
  std::vector<std::string> jpegs, handed(tiles.size());
  std::vector<int> calls(tiles.size(), 0);
  std::mutex m;
  const TileDone done = [&](std::size_t k) {
    const std::lock_guard<std::mutex> lock(m);
    ++calls[k];
    handed[k] = std::move(jpegs[k]);
  };
  ASSERT_TRUE(stream_tiles(jpeg, tiles, &jpegs, 95, 0, true, done, 4));
  EXPECT_TRUE(
      std::all_of(calls.begin(), calls.end(), [](int n) { return n == 1; }));
  EXPECT_TRUE(handed == whole);

  for (const std::size_t failing :
       {std::size_t{0}, tiles.size() / 2, tiles.size() - 1}) {
    std::atomic<std::size_t> seen{0};
    const TileDone fails = [&](std::size_t k) {
      ++seen;
      if (k == failing) {
        throw std::runtime_error("tile " + std::to_string(k));
      }
    };
    try {
      stream_tiles(jpeg, tiles, &jpegs, 95, 0, true, fails, 4);
      ADD_FAILURE() << "no failure at tile " << failing;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), "tile " + std::to_string(failing));
    }
    EXPECT_GT(seen.load(), 0u);
  }
}

}  // namespace
}  // namespace morvell::codec_test
