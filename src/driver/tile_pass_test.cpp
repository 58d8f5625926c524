/*
 * Checks when parallel_pass_is_safe accepts a set of samples, given that a tile written for one
 * may be the file another is read from. A temporary tree holds inputs in d and separate outputs in
 * o, with symlinks in d that give files second names. Each table row becomes a Layout whose
 * verdict is compared with the expected one. The test creates no sample files, so rows differ only
 * in names, output directory and splits.
 */
#include "driver/tile_pass.h"

#include <gtest/gtest.h>
#include <unistd.h>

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
  make_dirs(tmp / "d/JPEGImages/sub");
  make_dirs(tmp / "d/Annotations/sub");
  for (const char* kind : {"JPEGImages", "Annotations"}) {
    const std::string in = tmp / (std::string("d/") + kind);
    const std::string ext = kind[0] == 'J' ? ".jpg" : ".xml";
    ASSERT_EQ(::symlink(".", (in + "/link").c_str()), 0);
    // A relative target is resolved from the link's own directory, so d/JPEGImages/out leads to
    // o/JPEGImages.
    ASSERT_EQ(::symlink((std::string("../../o/") + kind).c_str(),
                        (in + "/out").c_str()),
              0);
    // Nothing exists at the target yet, which symlink() allows, so this link dangles.
    ASSERT_EQ(
        ::symlink((tmp / (std::string("o/") + kind + "/a-0" + ext)).c_str(),
                  (in + "/tile" + ext).c_str()),
        0);
  }
  // With out as "d", input and output directories coincide, so a tile can land on a sample.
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
    // Splits per side: 4 gives 16 tiles, a-0 to a-15, so a-12 clashes; 2 stops at a-3.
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
      {"d", {"a.xml", "a-00.xml"}, 2, true},  // no tile index has a 0 first
      // Other spellings of the same files.
      {"d", {"a.xml", "./a-0.xml"}, 2, false},
      {"d", {"a.xml", ".//a-0.xml"}, 2, false},
      {"d", {"./a.xml", "a-0.xml"}, 2, false},
      {"d", {"sub/a.xml", "sub//a-3"}, 2, false},
      {"d", {"sub/a.xml", "a-3"}, 2, true},
      {"d", {"link/a.xml", "a-1.xml"}, 2, false},  // link -> .
      {"o", {"a.xml", "out/a-1.xml"}, 2, false},   // out -> ../../o/...
      {"o", {"b.xml", "tile.xml"}, 2, true},
      {"o", {"a.xml", "tile.xml"}, 2, false},  // tile.* -> o's a-0.*
  };
  for (const Case& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch.
    EXPECT_EQ(parallel_pass_is_safe(layout(c.out, c.names, c.splits)), c.safe)
        << c.out << " " << c.names[0] << " " << c.splits;
  }
}

}  // namespace
}  // namespace morvell
