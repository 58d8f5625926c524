#include "driver/tile_pass.h"

#include <gtest/gtest.h>

#include "host/paths.h"
#include "test_support/temp_dir.h"

namespace morvell {
namespace {

TEST(ParallelPassTest, FallsBackWhereAWrittenTileIsALaterSample) {
  testing::TempDir tmp;
  make_dirs(tmp / "d/JPEGImages");
  make_dirs(tmp / "d/Annotations");
  make_dirs(tmp / "o/JPEGImages");
  make_dirs(tmp / "o/Annotations");
  const auto layout = [&](const std::string& out,
                          std::vector<std::string> names, std::int64_t splits) {
    Layout l;
    l.splits = splits;
    l.jpg_in_dir = tmp / "d/JPEGImages";
    l.xml_in_dir = tmp / "d/Annotations";
    l.jpg_out_dir = tmp / (out + "/JPEGImages");
    l.xml_out_dir = tmp / (out + "/Annotations");
    l.names = std::move(names);
    return l;
  };
  struct Case {
    const char* out;
    std::vector<std::string> names;
    std::int64_t splits;
    bool safe;
  };
  const Case cases[] = {
      {"o", {"a.xml", "a-0.xml"}, 2, true},    // separate output
      {"d", {"a.xml", "b.xml"}, 2, true},      // shared, no clash
      {"d", {"a.xml", "a-0.xml"}, 2, false},   // a's tile 0 is a sample
      {"d", {"a-12.jpg", "a.xml"}, 4, false},  // in either order
      {"d", {"a-x.xml", "a.xml"}, 2, true},    // not a tile name
      {"d", {"a-.xml", "a.xml"}, 2, true},
      {"o", {"a.xml", "b.xml"}, 32, true},   // 1024 tiles a sample
      {"o", {"a.xml", "b.xml"}, 33, false},  // too many to hold
      {"o", {"a.xml", "b.xml"}, -5, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parallel_pass_is_safe(layout(c.out, c.names, c.splits)), c.safe)
        << c.out << " " << c.names[0] << " " << c.splits;
  }
}

}  // namespace
}  // namespace morvell
