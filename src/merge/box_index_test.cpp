#include "merge/box_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace morvell::merge {
namespace {

using Entry = BoxIndex::Entry;

bool meets(const Rect& a, const Rect& b) {
  return a.x1 <= b.x2 && b.x1 <= a.x2 && a.y1 <= b.y2 && b.y1 <= a.y2;
}

// The ids the index reports, sorted, failing on an id reported twice.
std::vector<std::uint32_t> reported(const BoxIndex& index, std::int64_t key,
                                    const Rect& r) {
  std::vector<std::uint32_t> ids;
  index.query(key, r, [&](std::uint32_t id) { ids.push_back(id); });
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end())
      << "an id reported twice";
  return ids;
}

std::vector<std::uint32_t> oracle(const std::vector<Entry>& entries,
                                  std::int64_t key, const Rect& r) {
  std::vector<std::uint32_t> ids;
  for (const Entry& e : entries) {
    if (e.key == key && meets(e.box, r)) ids.push_back(e.id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Boxes in a 1000x1000 square, crowded in the ways the merge meets.
enum class Crowd {
  kScattered,  // small boxes at random
  kStrips,     // thin vertical strips side by side, full height
  kCrossing,   // thin strips both ways, every row crossing every column
  kOneSpot,    // the same box again and again
  kNested,     // boxes around one centre, each inside the next
  kTouching,   // a grid of boxes that share their edges, and points
  kMixed,      // large and small boxes together
};

struct Case {
  const char* what;
  Crowd crowd;
  int count;
  int keys;  // keys drawn from -1 to keys - 2
};

const Case kCases[] = {
    {"none", Crowd::kScattered, 0, 1},
    {"one", Crowd::kScattered, 1, 1},
    {"a leaf's worth", Crowd::kScattered, 8, 1},
    {"one more than a leaf", Crowd::kScattered, 9, 1},
    {"scattered", Crowd::kScattered, 3000, 1},
    {"scattered over keys", Crowd::kScattered, 3000, 5},
    {"strips", Crowd::kStrips, 3000, 1},
    {"strips over keys", Crowd::kStrips, 3000, 3},
    {"crossing strips", Crowd::kCrossing, 2000, 1},
    {"one spot", Crowd::kOneSpot, 1000, 1},
    {"one spot, a key each", Crowd::kOneSpot, 1000, 1000},
    {"keys far apart", Crowd::kScattered, 3000, 100000},
    {"nested", Crowd::kNested, 1000, 2},
    {"touching", Crowd::kTouching, 1600, 1},
    {"mixed", Crowd::kMixed, 3000, 4},
};

Rect make_box(Crowd crowd, int k, int count, std::mt19937& rng) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double step = 1000.0 / std::max(count, 1);
  switch (crowd) {
    case Crowd::kScattered: {
      const double x = 990 * unit(rng), y = 990 * unit(rng);
      return {x, y, x + 10 * unit(rng), y + 10 * unit(rng)};
    }
    case Crowd::kStrips:
      return {k * step, 0, k * step + step / 2, 1000};
    case Crowd::kCrossing:
      return k % 2 == 0 ? Rect{k * step, 0, k * step + step / 2, 1000}
                        : Rect{0, k * step, 1000, k * step + step / 2};
    case Crowd::kOneSpot:
      return {400, 300, 460, 380};
    case Crowd::kNested: {
      const double d = 500.0 * (k + 1) / count;
      return {500 - d, 500 - d, 500 + d, 500 + d};
    }
    case Crowd::kTouching: {
      const int side = 40;
      const double x = 25.0 * (k % side), y = 25.0 * (k / side);
      return {x, y, x + 25, y + 25};
    }
    case Crowd::kMixed: {
      const double big = k % 10 == 0 ? 600 : 20;
      const double w = big * unit(rng), h = big * unit(rng);
      const double x = (1000 - w) * unit(rng), y = (1000 - h) * unit(rng);
      return {x, y, x + w, y + h};
    }
  }
  return {};
}

class BoxIndexTest : public ::testing::TestWithParam<BoxIndex::Layout> {};

TEST_P(BoxIndexTest, ReportsWhatAFullScanFinds) {
  std::mt19937 rng(2024);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  BoxIndex index;  // one index rebuilt for every case, as the merge does
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<Entry> entries;
    for (int k = 0; k < c.count; ++k) {
      Entry e;
      e.box = make_box(c.crowd, k, c.count, rng);
      e.key = static_cast<std::int64_t>(rng() % c.keys) - 1;
      // Ids need not follow the order of filing.
      e.id = static_cast<std::uint32_t>(7 * k + 3);
      entries.push_back(e);
    }
    index.build(entries, GetParam());
    std::vector<Rect> queries;
    for (int q = 0; q < 300; ++q) {
      // Boxes filed, points, thin lines and large areas.
      const double x = 1100 * unit(rng) - 50, y = 1100 * unit(rng) - 50;
      const double w = q % 4 == 0 ? 0 : (q % 4 == 1 ? 300 : 8) * unit(rng);
      const double h = q % 4 == 0 ? 0 : (q % 4 == 2 ? 300 : 8) * unit(rng);
      queries.push_back({x, y, x + w, y + h});
    }
    for (std::size_t k = 0; k < entries.size() && k < 200; ++k) {
      queries.push_back(entries[k].box);
    }
    queries.push_back({-1e9, -1e9, 1e9, 1e9});
    // The corner that four touching boxes share.
    queries.push_back({25, 25, 25, 25});
    // The keys filed (the first and last few) and keys beside them.
    std::set<std::int64_t> keys = {c.keys - 3, c.keys - 2, c.keys - 1};
    for (std::int64_t key = -2; key < std::min(c.keys, 4); ++key) {
      keys.insert(key);
    }
    for (const Rect& r : queries) {
      for (std::int64_t key : keys) {
        ASSERT_EQ(reported(index, key, r), oracle(entries, key, r))
            << "key " << key << ", query (" << r.x1 << ", " << r.y1 << ", "
            << r.x2 << ", " << r.y2 << ")";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, BoxIndexTest,
    ::testing::Values(BoxIndex::Layout::kMedian, BoxIndex::Layout::kCurve),
    [](const auto& info) {
      return std::string(info.param == BoxIndex::Layout::kMedian ? "Median"
                                                                 : "Curve");
    });

}  // namespace
}  // namespace morvell::merge
