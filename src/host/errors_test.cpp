/*
 * Pins the exact names, messages and quoting that errors.cpp produces. The expected errno numbers
 * and texts are those of Linux, so the message cases depend on the platform's strerror().
 */
#include "host/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace morvell {
namespace {

TEST(OSErrorTest, MessageAndKindFollowTheHost) {
  struct Case {
    int error_number;
    const char* kind;
    const char* message;
  };
  // ENOSPC stands for an errno without a subclass of its own, which falls to the default name
  // OSError.
  const Case cases[] = {
      {ENOENT, "FileNotFoundError",
       "[Errno 2] No such file or directory: 'a/b.xml'"},
      {EACCES, "PermissionError", "[Errno 13] Permission denied: 'a/b.xml'"},
      {ENOTDIR, "NotADirectoryError", "[Errno 20] Not a directory: 'a/b.xml'"},
      {EISDIR, "IsADirectoryError", "[Errno 21] Is a directory: 'a/b.xml'"},
      {ENOSPC, "OSError", "[Errno 28] No space left on device: 'a/b.xml'"},
  };
  for (const Case& c : cases) {
    const OSError e(c.error_number, "a/b.xml");
    EXPECT_EQ(e.kind_name(), c.kind);
    EXPECT_STREQ(e.what(), c.message);
    EXPECT_EQ(e.path(), "a/b.xml");
    EXPECT_EQ(e.error_number(), c.error_number);
  }
}

TEST(PythonReprTest, QuotesAndEscapesAsTheHost) {
  EXPECT_EQ(python_repr("3.5"), "'3.5'");
  EXPECT_EQ(python_repr("it's"), "\"it's\"");
  // With both quotes present, only the single one, which matches the enclosing quotes, is escaped.
  EXPECT_EQ(python_repr("a'b\"c"), "'a\\'b\"c'");
  EXPECT_EQ(python_repr("x\ny\t\\"), "'x\\ny\\t\\\\'");
  // The explicit length keeps the null byte inside the string.
  EXPECT_EQ(python_repr(std::string("a\0b", 3)), "'a\\x00b'");
}

}  // namespace
}  // namespace morvell
