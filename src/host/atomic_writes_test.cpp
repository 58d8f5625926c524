#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "host/paths.h"
#include "test_support/temp_dir.h"

namespace morvell {
namespace {

TEST(HostLabelTest, KeepsSafeBytesAndEncodesTheRest) {
  struct Case {
    std::string hostname;
    const char* label;
  };
  const Case cases[] = {
      {"node-07.cluster.example", "node-07.cluster.example"},
      {"", ""},
      {"a/b", "a%2Fb"},
      {"a b_c", "a%20b%5Fc"},
      {"50%", "50%25"},
      {"x\xc3\xa9", "x%C3%A9"},
      {std::string("a\nb\0c", 5), "a%0Ab%00c"},
  };
  for (const Case& c : cases) EXPECT_EQ(host_label(c.hostname), c.label);
}

TEST(AtomicWritesTest, OwnerOfReadsOnlyThisNaming) {
  struct Case {
    const char* name;
    std::optional<TemporaryOwner> owner;
  };
  const Case cases[] = {
      {".morvell-tmp-node7-4242-0123456789abcdef-1",
       TemporaryOwner{"node7", 4242, "0123456789abcdef"}},
      {".morvell-tmp-node-07.x-1-ffffffffffffffff-19",
       TemporaryOwner{"node-07.x", 1, "ffffffffffffffff"}},
      // A mark of decimal digits only is still a mark, never a process id.
      {".morvell-tmp-h-42-1234567890123456-3",
       TemporaryOwner{"h", 42, "1234567890123456"}},
      {".morvell-tmp--12-0000000000000000-3",
       TemporaryOwner{"", 12, "0000000000000000"}},
      // The naming without the mark.
      {".morvell-tmp-node7-4242-1", TemporaryOwner{"node7", 4242, ""}},
      {".morvell-tmp-node-07.x-4242-19", TemporaryOwner{"node-07.x", 4242, ""}},
      {".morvell-tmp-a%2Fb-1-1", TemporaryOwner{"a%2Fb", 1, ""}},
      {".morvell-tmp--12-3", TemporaryOwner{"", 12, ""}},
      {".morvell-tmp-h-2147483647-3", TemporaryOwner{"h", 2147483647, ""}},
      // Marks this_run_mark() never makes, or a mark without a process id.
      {".morvell-tmp-h-42-0123456789ABCDEF-3", std::nullopt},
      {".morvell-tmp-h-42-0123456789abcde-3", std::nullopt},
      {".morvell-tmp-h-42-0123456789abcdef0-3", std::nullopt},
      {".morvell-tmp-h-0123456789abcdef-3", std::nullopt},
      {".morvell-tmp-0123456789abcdef-3", std::nullopt},
      {".morvell-tmp-h-042-0123456789abcdef-3", std::nullopt},
      {".morvell-tmp-h-42-0123456789abcdef-", std::nullopt},
      // The earlier naming, without the host, and spellings stage() never
      // writes.
      {".morvell-tmp-4242-1", std::nullopt},
      {".morvell-tmp-h-2147483648-3", std::nullopt},
      {".morvell-tmp-h-0-3", std::nullopt},
      {".morvell-tmp-h-042-3", std::nullopt},
      {".morvell-tmp-h--3", std::nullopt},
      {".morvell-tmp-h-42-", std::nullopt},
      {".morvell-tmp-h-42-3.jpg", std::nullopt},
      {".morvell-tmp-h-+42-3", std::nullopt},
      {".morvell-tmp-a b-42-3", std::nullopt},
      {".morvell-tmp-a%2-42-3", std::nullopt},
      {".morvell-tmp-a%2f-42-3", std::nullopt},
      {".morvell-tmp-", std::nullopt},
      {"morvell-tmp-h-42-3", std::nullopt},
      {"000123-1.jpg", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AtomicWrites::owner_of(c.name), c.owner) << c.name;
  }
}

TEST(AtomicWritesTest, StagesUnderThisHostAndProcess) {
  testing::TempDir tmp;
  AtomicWrites first, second;
  const std::string a = first.stage(tmp / "t.jpg", "a");
  const std::string b = second.stage(tmp / "t.jpg", "b");
  EXPECT_NE(a, b);  // two writers in one process never share a name
  for (const std::string& staged : {a, b}) {
    const std::string name = staged.substr(staged.rfind('/') + 1);
    EXPECT_EQ(AtomicWrites::owner_of(name),
              (TemporaryOwner{this_host_label(), ::getpid(), this_run_mark()}))
        << name;
  }
  AtomicWrites::commit(b, tmp / "t.jpg");
  EXPECT_EQ(read_file(tmp / "t.jpg"), "b");
  EXPECT_EQ(read_file(a), "a");
}

// A file already at the name the next temporary would take (planted, or
// left by a process that drew this one's mark) is passed over, for
// stage() and for open() alike, and left as it is.
TEST(AtomicWritesTest, PassesOverNamesAlreadyTaken) {
  testing::TempDir tmp;
  AtomicWrites writes;
  const std::vector<std::function<std::string(const std::string&)>> makers = {
      [&](const std::string& target) { return writes.stage(target, "new"); },
      [&](const std::string& target) {
        AtomicWrites::Opened opened = writes.open(target);
        std::fputs("new", opened.file);
        EXPECT_EQ(std::fclose(opened.file), 0);
        return opened.path;
      },
  };
  for (std::size_t m = 0; m < makers.size(); ++m) {
    const std::string target = tmp / ("t" + std::to_string(m) + ".jpg");
    // The count is the process's: the next names follow this one's.
    const std::string probe = writes.stage(target, "");
    remove_file(probe);
    const auto dash = probe.rfind('-');
    const unsigned long count = std::stoul(probe.substr(dash + 1));
    std::vector<std::string> planted;
    for (unsigned long k = 1; k <= 3; ++k) {
      planted.push_back(probe.substr(0, dash + 1) + std::to_string(count + k));
      write_file(planted.back(), "planted");
    }
    const std::string made = makers[m](target);
    EXPECT_EQ(std::count(planted.begin(), planted.end(), made), 0) << made;
    EXPECT_EQ(read_file(made), "new");
    for (const std::string& p : planted) EXPECT_EQ(read_file(p), "planted");
    AtomicWrites::commit(made, target);
    EXPECT_EQ(read_file(target), "new");
  }
}

// A process id that no process has: that of a child already reaped.
long gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(RemoveStaleTemporariesTest, RemovesOnlyThoseOfGoneWritersOnThisHost) {
  testing::TempDir tmp;
  const std::string host = this_host_label();
  const std::string gone = std::to_string(gone_pid());
  const std::string live = std::to_string(::getpid());
  const std::string other = host + "x";
  const std::string mark = this_run_mark();
  // Another run's mark: this one's with its last digit changed.
  std::string earlier = mark;
  earlier.back() = earlier.back() == '0' ? '1' : '0';
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {".morvell-tmp-" + host + "-" + gone + "-1", true},
      {".morvell-tmp-" + host + "-" + gone + "-2", true},
      {".morvell-tmp-" + host + "-" + gone + "-" + mark + "-3", true},
      // This process's id under this run's mark is this run's own; under
      // another mark, or in the naming without one, an earlier process's
      // with the same id (a container's restarted pid 1).
      {".morvell-tmp-" + host + "-" + live + "-" + mark + "-1", false},
      {".morvell-tmp-" + host + "-" + live + "-" + earlier + "-1", true},
      {".morvell-tmp-" + host + "-" + live + "-1", true},
      {".morvell-tmp-" + host + "-1-1", false},  // init is always there
      {".morvell-tmp-" + host + "-1-" + earlier + "-1", false},
      {".morvell-tmp-" + other + "-" + gone + "-1", false},
      {".morvell-tmp-" + gone + "-1", false},  // which host wrote it is unknown
      {".morvell-tmp-" + host + "-" + gone + "-1.jpg", false},
      {"000123-1.jpg", false},
  };
  for (const Case& c : cases) tmp.write("out/" + c.name, "x");
  remove_stale_temporaries(tmp / "out");
  for (const Case& c : cases) {
    EXPECT_EQ(path_exists(tmp / ("out/" + c.name)), !c.removed) << c.name;
  }
  remove_stale_temporaries(tmp / "missing");  // no error
}

}  // namespace
}  // namespace morvell
