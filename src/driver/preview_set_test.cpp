#include <gtest/gtest.h>

#include <string>

#include "driver/preview.h"

namespace morvell {
namespace {

TEST(Preview, FileNamesStayInTheDirectory) {
  struct Case {
    const char* sample;
    const char* file;
  } const kCases[] = {
      {"000001", "000001.png"}, {"sub/a", "sub%2Fa.png"},
      {"../up", "..%2Fup.png"}, {"50%", "50%25.png"},
      {"%2F", "%252F.png"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(preview_file_name(c.sample), c.file);
  }
}

TEST(Preview, FileNamesTooLongForTheFileSystemKeepTheirStartAndAHash) {
  const std::string y231(231, 'y'), y232(232, 'y');
  struct Case {
    std::string sample;
    std::string kept;  // the shortened file name's start
  } const kCases[] = {
      {std::string(252, 'x'), std::string(233, 'x')},
      // An escape or a UTF-8 sequence across the cut is left out whole.
      {y232 + "%" + std::string(30, 'z'), y232},
      {y231 + "/" + std::string(30, 'z'), y231},
      {y232 + "\xc3\xa9" + std::string(30, 'z'), y232},
      {y231 + "\xe2\x82\xac" + std::string(30, 'z'), y231},
  };
  for (const Case& c : kCases) {
    const std::string file = preview_file_name(c.sample);
    // "%-", 16 hex digits, ".png".
    ASSERT_EQ(file.size(), c.kept.size() + 22) << c.sample;
    EXPECT_LE(file.size(), kMaxPreviewFileName);
    EXPECT_EQ(file.substr(0, c.kept.size() + 2), c.kept + "%-");
    const std::string hash = file.substr(c.kept.size() + 2, 16);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos)
        << hash;
    EXPECT_EQ(file.substr(c.kept.size() + 18), ".png");
  }
  // The longest name left whole.
  EXPECT_EQ(preview_file_name(std::string(251, 'x')),
            std::string(251, 'x') + ".png");
  // Three 90-byte parts: the hash is of the whole name, the same on every
  // run, and names that differ only past the cut differ in it.
  const std::string a(90, 'a'), b(90, 'b'), c(90, 'c');
  EXPECT_EQ(
      preview_file_name(a + "/" + b + "/" + c),
      a + "%2F" + b + "%2F" + std::string(47, 'c') + "%-b70e4be6f84d9e9f.png");
  EXPECT_NE(preview_file_name(a + "/" + b + "/" + c + "1"),
            preview_file_name(a + "/" + b + "/" + c + "2"));
}

}  // namespace
}  // namespace morvell
