#include "driver/pass/aliasing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "driver/pass/pass.h"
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
    ASSERT_EQ(::symlink((std::string("../../o/") + kind).c_str(),
                        (in + "/out").c_str()),
              0);
    ASSERT_EQ(
        ::symlink((tmp / (std::string("o/") + kind + "/a-0" + ext)).c_str(),
                  (in + "/tile" + ext).c_str()),
        0);
  }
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
    EXPECT_EQ(parallel_pass_is_safe(layout(c.out, c.names, c.splits)), c.safe)
        << c.out << " " << c.names[0] << " " << c.splits;
  }
}

// Every spelling of a directory gives its entries one key; a hard link is
// another entry, and a file or a missing path is no directory.
TEST(EntryKeysTest, SpellingsOfADirectoryAreOneEntry) {
  testing::TempDir tmp;
  const std::string d = tmp / "d";
  tmp.write("d/a", "abc");
  tmp.write("e/a", "abc");
  make_dirs(tmp / "d/sub");
  ASSERT_EQ(::symlink(d.c_str(), (tmp / "l").c_str()), 0);
  ASSERT_EQ(::link((d + "/a").c_str(), (d + "/h").c_str()), 0);
  EntryKeys keys;
  const std::optional<EntryKey> a = keys.of(d, "a");
  ASSERT_TRUE(a.has_value());
  struct Case {
    std::string dir, entry;
    bool same;  // as d's entry a
  };
  const Case cases[] = {
      {d + "/", "a", true},
      {d + "/.", "a", true},
      {d + "//", "a", true},
      {d + "/./", "a", true},
      {d + "/sub/..", "a", true},
      {tmp / "l", "a", true},
      {tmp / "l/", "a", true},
      {tmp / "l/sub/../", "a", true},
      {d, "h", false},          // a hard link: another entry
      {tmp / "e", "a", false},  // another directory
      {d, "b", false},
  };
  for (const Case& c : cases) {
    const std::optional<EntryKey> k = keys.of(c.dir, c.entry);
    ASSERT_TRUE(k.has_value()) << c.dir;
    EXPECT_EQ(*k == *a, c.same) << c.dir << " " << c.entry;
  }
  for (const std::string& not_a_dir : {tmp / "none", d + "/a", d + "/a/"}) {
    EXPECT_FALSE(keys.of(not_a_dir, "a").has_value()) << not_a_dir;
  }
}

// Opening a path goes through the path's own entry and, link by link, each
// entry a symbolic link leads to, however the link is spelt; the size is
// the regular file's that it opens, 0 for none, and a loop ends.
TEST(EntryKeysTest, OpeningFollowsEveryLink) {
  testing::TempDir tmp;
  const std::string d = tmp / "d";
  tmp.write("d/a", "abcde");
  make_dirs(d + "/sub");
  const std::pair<const char*, std::string> links[] = {
      {"d/rel", "a"},       {"d/abs", d + "/a"},    {"d/chain", "rel"},
      {"d/sub/up", "../a"}, {"d/dangling", "gone"}, {"d/loop1", "loop2"},
      {"d/loop2", "loop1"}, {"d/dirlink", "sub"},
  };
  for (const auto& [link, target] : links) {
    ASSERT_EQ(::symlink(target.c_str(), (tmp / link).c_str()), 0) << link;
  }
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> entries;  // dir, name
    std::uint64_t size;
  };
  const std::string sub = d + "/sub";
  const Case cases[] = {
      {d + "/a", {{d, "a"}}, 5},
      {d + "/rel", {{d, "rel"}, {d, "a"}}, 5},
      {d + "/abs", {{d, "abs"}, {d, "a"}}, 5},
      {d + "/chain", {{d, "chain"}, {d, "rel"}, {d, "a"}}, 5},
      {d + "//./rel", {{d, "rel"}, {d, "a"}}, 5},
      {sub + "/up", {{sub, "up"}, {d, "a"}}, 5},
      {d + "/dangling", {{d, "dangling"}, {d, "gone"}}, 0},
      {d + "/loop1", {{d, "loop1"}, {d, "loop2"}}, 0},
      {sub, {{d, "sub"}}, 0},
      {d + "/dirlink", {{d, "dirlink"}, {d, "sub"}}, 0},
      {tmp / "none/a", {}, 0},
  };
  for (const Case& c : cases) {
    EntryKeys keys;
    std::set<EntryKey> opened;
    EXPECT_EQ(keys.add_opened(c.path, opened), c.size) << c.path;
    std::set<EntryKey> expected;
    for (const auto& [dir, name] : c.entries) {
      const std::optional<EntryKey> k = keys.of(dir, name);
      ASSERT_TRUE(k.has_value()) << dir;
      expected.insert(*k);
    }
    EXPECT_EQ(opened, expected) << c.path;
  }
}

TEST(AliasingTest, UntiledEntryOfATileName) {
  struct Case {
    const char* entry;
    std::optional<std::string> untiled;
  } const kCases[] = {
      {"a-0.jpg", "a.jpg"},
      {"a-12.xml", "a.xml"},
      {"a-3.txt", "a.txt"},
      {"a-b-7.jpg", "a-b.jpg"},  // the last dash
      {"-4.jpg", ".jpg"},
      {"a-00.jpg", std::nullopt},  // tile_name() writes no leading zero
      {"a-.jpg", std::nullopt},
      {"a-x.xml", std::nullopt},
      {"a-1x.xml", std::nullopt},
      {"a.jpg", std::nullopt},
      {"a-1.png", "a.png"},  // a PNG tile
      {"a-1.bmp", std::nullopt},  // tiles are .jpg or .png
      {"a-1.JPG", std::nullopt},
      {"a-1", std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(untiled_entry(c.entry), c.untiled) << c.entry;
  }
}

// An output shared with the input: a sample that is a symbolic link to a
// tile's place reads what the tile's writer writes, one that is a hard link
// to it keeps the file of before (the tile is renamed into place). The plan
// holds each picture file's size, through links, 0 for a missing one.
TEST(AliasingTest, SymbolicLinksAliasTilesAndHardLinksDoNot) {
  testing::TempDir tmp;
  for (const char* kind : {"JPEGImages", "Annotations"}) {
    const std::string ext = kind[0] == 'J' ? ".jpg" : ".xml";
    const std::string dir = tmp / (std::string("d/") + kind);
    tmp.write(std::string("d/") + kind + "/a" + ext, "aaaa");
    tmp.write(std::string("d/") + kind + "/a-0" + ext, "tile0");  // of before
    ASSERT_EQ(::link((dir + "/a-0" + ext).c_str(), (dir + "/h" + ext).c_str()),
              0);
    ASSERT_EQ(::symlink(("a-0" + ext).c_str(), (dir + "/s" + ext).c_str()), 0);
  }
  Layout l;
  l.splits = 2;
  l.jpg_in_dir = l.jpg_out_dir = tmp / "d/JPEGImages";
  l.xml_in_dir = l.xml_out_dir = tmp / "d/Annotations";
  struct Case {
    std::vector<std::string> names;
    bool safe;
    std::vector<std::uint64_t> picture_bytes;
  };
  const Case cases[] = {
      {{"a.xml", "h.xml"}, true, {4, 5}},
      {{"h.xml", "a.xml"}, true, {5, 4}},
      {{"a.xml", "s.xml"}, false, {4, 5}},
      {{"a.xml", "a-0.xml"}, false, {4, 5}},
      {{"h.xml", "s.xml"}, true, {5, 5}},  // no sample "a" writes a-0
      {{"a.xml", "missing.xml"}, true, {4, 0}},
  };
  for (const Case& c : cases) {
    l.names = c.names;
    const ParallelPlan plan = plan_parallel_pass(l);
    EXPECT_EQ(plan.safe, c.safe) << c.names[0] << " " << c.names[1];
    EXPECT_EQ(plan.picture_bytes, c.picture_bytes)
        << c.names[0] << " " << c.names[1];
  }
}

}  // namespace
}  // namespace morvell
