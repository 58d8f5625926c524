#include "host/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "host/errors.h"
#include "test_support/temp_dir.h"

namespace morvell {
namespace {

TEST(PathJoinTest, FollowsPosixJoin) {
  struct Case {
    const char* a;
    const char* b;
    const char* joined;
  };
  const Case cases[] = {
      {"data", "JPEGImages", "data/JPEGImages"},
      {"data/", "JPEGImages", "data/JPEGImages"},
      {"", "JPEGImages", "JPEGImages"},
      {"data", "/abs", "/abs"},
      {"data", "", "data/"},
      {"a//", "b", "a//b"},
  };
  for (const Case& c : cases) EXPECT_EQ(path_join(c.a, c.b), c.joined);
}

TEST(PathSplitextTest, CutsTheLastDotOfTheFinalComponent) {
  struct Case {
    const char* path;
    const char* root;
    const char* ext;
  };
  const Case cases[] = {
      {"000123.xml", "000123", ".xml"},
      {"000123.xml\n", "000123", ".xml\n"},
      {"a.b.xml", "a.b", ".xml"},
      {"000123", "000123", ""},
      {".hidden", ".hidden", ""},
      {"..hidden", "..hidden", ""},
      {"..a.b", "..a", ".b"},
      {"dir.d/name", "dir.d/name", ""},
      {"sub/000123.jpg", "sub/000123", ".jpg"},
      {"sub/.x", "sub/.x", ""},
      {"name.", "name", "."},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const auto [root, ext] = path_splitext(c.path);
    EXPECT_EQ(root, c.root) << c.path;
    EXPECT_EQ(ext, c.ext) << c.path;
  }
}

TEST(MakeDirsTest, CreatesParentsAndReportsFailures) {
  testing::TempDir tmp;
  make_dirs(tmp / "a/b/c");
  EXPECT_TRUE(path_is_directory(tmp / "a/b/c"));
  make_dirs(tmp / "x/y/");
  EXPECT_TRUE(path_is_directory(tmp / "x/y"));

  try {
    make_dirs(tmp / "a/b");
    ADD_FAILURE();
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), EEXIST);
    EXPECT_EQ(e.path(), tmp / "a/b");
  }

  tmp.write("file", "x");
  try {
    make_dirs(tmp / "file/sub");
    ADD_FAILURE();
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), ENOTDIR);
    EXPECT_EQ(e.kind_name(), "NotADirectoryError");
  }
}

TEST(ListDirTest, ListsEveryEntryUnsorted) {
  testing::TempDir tmp;
  tmp.write("d/b.xml", "");
  tmp.write("d/a.txt", "");
  make_dirs(tmp / "d/sub");
  auto names = list_dir(tmp / "d");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.xml", "sub"}));
  EXPECT_THROW(list_dir(tmp / "missing"), OSError);
}

TEST(ListTreeTest, WalksEachDirectoryOnceHoweverManyLinksLeadToIt) {
  using Files = std::vector<std::string>;
  const Files plain = {"a.jpg", "sub/b.jpg", "sub/deep/c.txt"};
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // link, target
    std::vector<Files> one_of;  // sorted; the first name met is kept
  };
  const Case cases[] = {
      {"no link", {}, {plain}},
      {"two links to the directory itself",
       {{"l1", "."}, {"l2", "."}},
       {plain}},
      {"a link from below to an ancestor", {{"sub/deep/up", "../.."}}, {plain}},
      {"a second way to a directory",
       {{"alias", "sub"}},
       {plain, {"a.jpg", "alias/b.jpg", "alias/deep/c.txt"}}},
      {"a link to a file stays a file",
       {{"f.jpg", "a.jpg"}},
       {{"a.jpg", "f.jpg", "sub/b.jpg", "sub/deep/c.txt"}}},
  };
  for (const Case& c : cases) {
    testing::TempDir tmp;
    for (const std::string& f : plain) tmp.write("d/" + f, "");
    for (const auto& [link, target] : c.links) {
      ASSERT_EQ(::symlink(target.c_str(), (tmp / ("d/" + link)).c_str()), 0);
    }
    Files got = list_tree(tmp / "d");
    std::sort(got.begin(), got.end());
    EXPECT_NE(std::find(c.one_of.begin(), c.one_of.end(), got), c.one_of.end())
        << c.what << ": " << ::testing::PrintToString(got);
  }
  EXPECT_THROW(list_tree("/nonexistent-morvell-dir"), OSError);
}

TEST(ReadLinesTest, KeepsLineEndsAndBlankLines) {
  testing::TempDir tmp;
  const auto p = tmp.write("names.txt", "a.xml\n\nb.xml\r\nc.xml\rd");
  EXPECT_EQ(read_lines(p), (std::vector<std::string>{
                               "a.xml\n", "\n", "b.xml\r\n", "c.xml\r", "d"}));
  EXPECT_TRUE(read_lines(tmp.write("empty.txt", "")).empty());
  try {
    read_lines(tmp / "missing.txt");
    ADD_FAILURE();
  } catch (const OSError& e) {
    EXPECT_EQ(e.kind_name(), "FileNotFoundError");
  }
}

TEST(ReadFileTest, ReadsWholeFilesIntoAReusedBuffer) {
  testing::TempDir tmp;
  std::string reused = std::string(400000, 'x');  // longer than any below
  for (const std::size_t size : {0, 1, 65535, 65536, 65537, 300000}) {
    std::string content(size, '\0');
    for (std::size_t k = 0; k < size; ++k) {
      content[k] = static_cast<char>((k * 131 + size) % 251);
    }
    const auto p = tmp.write("f" + std::to_string(size), content);
    EXPECT_EQ(read_file(p), content) << size;
    read_file_into(p, &reused);
    EXPECT_EQ(reused, content) << size;
  }
  // A file whose size stat does not know.
  read_file_into("/proc/self/status", &reused);
  EXPECT_NE(reused.find("Name:"), std::string::npos);
  try {
    read_file_into(tmp.path(), &reused);
    ADD_FAILURE();
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), EISDIR);
  }
}

// Files whose size fstat does not tell: read to the end, or left unread
// for a reader that takes only what it needs, never read whole when endless.
TEST(ReadFileTest, FilesOfUnknownSizeAreReadOnlyWhenAsked) {
  testing::TempDir tmp;
  ASSERT_EQ(::symlink("/dev/zero", (tmp / "zero").c_str()), 0);
  const std::string fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    Unsized unsized;
    bool whole;
    std::string content;  // where the file is read; "Name:" for /proc
  };
  const Case cases[] = {
      {"/dev/zero", Unsized::kLeave, false, ""},
      {tmp / "zero", Unsized::kLeave, false, ""},  // a link to it
      {"/dev/null", Unsized::kLeave, false, ""},
      {"/dev/null", Unsized::kRead, true, ""},
      {"/proc/self/status", Unsized::kLeave, false, ""},
      {"/proc/self/status", Unsized::kRead, true, "Name:"},
      {tmp.write("empty", ""), Unsized::kLeave, false, ""},
      {tmp.write("empty", ""), Unsized::kRead, true, ""},
      {tmp.write("sized", "abc"), Unsized::kLeave, true, "abc"},
      {fifo, Unsized::kLeave, false, ""},
      {fifo, Unsized::kRead, true, "through the pipe"},
  };
  for (const Case& c : cases) {
    // A pipe read to its end gets what a writer sends; one left unread is
    // not even waited on for a writer.
    std::thread writer;
    if (c.path == fifo && c.unsized == Unsized::kRead) {
      writer = std::thread([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        const ssize_t n = ::write(fd, c.content.data(), c.content.size());
        static_cast<void>(n);
        ::close(fd);
      });
    }
    std::string data = "stale";
    EXPECT_EQ(read_file_into(c.path, &data, c.unsized), c.whole) << c.path;
    if (writer.joinable()) writer.join();
    if (c.content == "Name:") {
      EXPECT_NE(data.find("Name:"), std::string::npos);
    } else {
      EXPECT_EQ(data, c.content) << c.path;
    }
  }
}

// A file larger than the limit is read only to its head; others whole,
// and a file of unknown size is left.
TEST(ReadFileTest, LargeFilesAreReadOnlyToTheirHead) {
  testing::TempDir tmp;
  std::string content(1000, '\0');
  for (std::size_t k = 0; k < content.size(); ++k) {
    content[k] = static_cast<char>(k * 7 % 253);
  }
  const std::string file = tmp.write("f", content);
  struct Case {
    std::string path;
    std::size_t limit, head;
    FileHead got;
    std::string data;
  };
  const Case cases[] = {
      {file, 1000, 10, FileHead::kWhole, content},  // at the limit: whole
      {file, 999, 10, FileHead::kHead, content.substr(0, 10)},
      {file, 0, 0, FileHead::kHead, ""},
      {file, 5, 10, FileHead::kHead, content.substr(0, 5)},  // head <= limit
      {file, 999, 5000, FileHead::kHead, content.substr(0, 999)},
      {"/dev/zero", 10, 10, FileHead::kLeft, ""},
      {tmp.write("empty", ""), 0, 0, FileHead::kLeft, ""},
  };
  for (const Case& c : cases) {
    std::string data(2000, 'x');  // longer than any result: storage reused
    EXPECT_EQ(read_file_head(c.path, &data, c.limit, c.head), c.got)
        << c.path << " " << c.limit << " " << c.head;
    EXPECT_EQ(data, c.data) << c.path << " " << c.limit << " " << c.head;
  }
  try {
    std::string data;
    read_file_head(tmp / "missing", &data, 10, 10);
    ADD_FAILURE();
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
  }
}

TEST(WriteFileTest, ReplacesContentAndReportsThePath) {
  testing::TempDir tmp;
  const auto p = tmp / "out.bin";
  write_file(p, "long content");
  write_file(p, "short");
  EXPECT_EQ(read_file(p), "short");
  try {
    write_file(tmp / "no/such/dir.bin", "x");
    ADD_FAILURE();
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_EQ(e.path(), tmp / "no/such/dir.bin");
  }
  remove_file(p);
  EXPECT_FALSE(path_exists(p));
  remove_file(p);  // already gone: not an error
}

std::atomic<int> alarms{0};
void count_alarm(int) { ++alarms; }

// A writer into a pipe that a slow reader drains, under a timer signal
// that interrupts its blocked writes (no SA_RESTART): each stops short or
// fails with EINTR, and write_all() goes on to the end.
TEST(WriteAllTest, GoesOnAfterSignalsAndShortWrites) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string data(1 << 20, '\0');
  for (std::size_t k = 0; k < data.size(); ++k) {
    data[k] = static_cast<char>(k * 7 % 251);
  }
  sigset_t alarm_only, before;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &alarm_only, &before), 0);
  std::string got;
  std::thread reader([&] {  // SIGALRM stays blocked here
    char buffer[16384];
    ssize_t n = 0;
    while ((n = ::read(p[0], buffer, sizeof buffer)) != 0) {
      if (n < 0) continue;
      got.append(buffer, static_cast<std::size_t>(n));
      // Slower than the timer: most signals find the pipe full.
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
  struct sigaction action = {}, old_action = {};
  action.sa_handler = count_alarm;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGALRM, &action, &old_action), 0);
  itimerval every_ms = {{0, 1000}, {0, 1000}}, off = {};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every_ms, nullptr), 0);
  try {
    write_all(p[1], data, "the pipe");
  } catch (const OSError& e) {
    ADD_FAILURE() << e.what();
  }
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &old_action, nullptr);
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  EXPECT_GT(alarms.load(), 0);
  EXPECT_TRUE(got == data) << got.size() << " bytes of " << data.size();
}

TEST(WriteAllTest, AFailedWriteNamesThePath) {
  testing::TempDir tmp;
  write_file(tmp / "r.txt", "");
  const int fd = ::open((tmp / "r.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  try {
    write_all(fd, "x", "r.txt");
    ADD_FAILURE() << "no error";
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), EBADF);
    EXPECT_EQ(e.path(), "r.txt");
  }
  ::close(fd);
}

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
