#include "annotation/class_list.h"

#include <gtest/gtest.h>

#include "host/errors.h"
#include "test_support/temp_dir.h"

namespace morvell {
namespace {

TEST(ClassListTest, ClassListsRefuseRepeatsAndBlanks) {
  EXPECT_THROW(ClassList({"a", "b", "a"}, "x"), ValueError);
  EXPECT_THROW(ClassList({"a", ""}, "x"), ValueError);
  testing::TempDir dir;
  dir.write("c.txt", "  cat \ndog\r\n\n");
  const ClassList c = read_class_file(dir.path() + "/c.txt", "c");
  EXPECT_EQ(c.names(), (std::vector<std::string>{"cat", "dog"}));
  EXPECT_EQ(c.id_of("dog"), 1);
  EXPECT_FALSE(c.id_of("bird"));
}

// A name's line is its id: a blank line before a name is refused with the
// file and line, blank lines at the end are not names.
TEST(ClassListTest, BlankLinesOnlyAtTheEndOfAClassFile) {
  const std::vector<std::string> car_boat = {"car", "boat"};
  const struct {
    const char* text;
    std::vector<std::string> names;  // when read
    const char* error;               // after "<path>", when refused
  } cases[] = {
      {"car\nboat\n", car_boat, nullptr},
      {"car\nboat", car_boat, nullptr},
      {"car\nboat\n\n  \n\t\r\n", car_boat, nullptr},
      {"  car \r\nboat\r\n\r\n", car_boat, nullptr},
      {"car\rboat\r\r", car_boat, nullptr},
      {"", {}, nullptr},
      {"\n \n", {}, nullptr},
      {"car\n\nboat\n", {}, ":2: an empty class name"},
      {"car\n \t \nboat\n", {}, ":2: an empty class name"},
      {"\ncar\nboat\n", {}, ":1: an empty class name"},
      {"car\r\n\r\nboat\r\n", {}, ":2: an empty class name"},
      {"car\r\rboat\r", {}, ":2: an empty class name"},
      {"car\nboat\n\ndog\n\n", {}, ":3: an empty class name"},
      {"car\n\ncar\n", {}, ":2: an empty class name"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.write("c.txt", c.text);
    try {
      const ClassList list = read_class_file(path, "--classes " + path);
      EXPECT_EQ(c.error, nullptr) << "no error for " << c.text;
      EXPECT_EQ(list.names(), c.names) << c.text;
    } catch (const ValueError& e) {
      ASSERT_NE(c.error, nullptr) << c.text << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), path + c.error);
    }
  }
  // A repeat is named by the list's origin, as every other list's is.
  const std::string path = dir.write("c.txt", "car\nboat\ncar\n");
  try {
    read_class_file(path, "--classes " + path);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "--classes " + path + ": class 'car' is named twice");
  }
}

}  // namespace
}  // namespace morvell
