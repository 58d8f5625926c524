#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iterator>
#include <thread>

#include "host/errors.h"
#include "host/paths.h"
#include "test_support/temp_dir.h"

namespace morvell {
namespace {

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

// A reader of a pipe that a slow writer fills, under a timer signal that
// interrupts its blocked reads (no SA_RESTART): each stops short or fails
// with EINTR, and both readers go on to the end.
TEST(ReadFileTest, ReadsGoOnAfterSignalsAndShortReads) {
  testing::TempDir tmp;
  const std::string fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string data(1 << 16, '\0');
  for (std::size_t k = 0; k < data.size(); ++k) {
    data[k] = static_cast<char>(k * 13 % 251);
  }
  const std::function<std::string()> readers[] = {
      [&] {
        std::string got;
        read_file_into(fifo, &got);
        return got;
      },
      [&] {
        FileReader reader(fifo);
        std::string got;
        for (std::string_view piece; !(piece = reader.read(1 << 14)).empty();) {
          got.append(piece);
        }
        return got;
      },
  };
  for (std::size_t r = 0; r < std::size(readers); ++r) {
    alarms = 0;
    // The write end is open before the reader opens the pipe, so that its
    // open() does not wait (where a signal would stop it).
    const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    sigset_t alarm_only, before;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &alarm_only, &before), 0);
    std::thread writer([&] {  // SIGALRM stays blocked here
      // Slower than the timer: most signals find the reader waiting.
      for (std::size_t at = 0; at < data.size(); at += 4096) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        static_cast<void>(::write(fd, data.data() + at, 4096));
      }
      ::close(fd);
    });
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
    struct sigaction action = {}, old_action = {};
    action.sa_handler = count_alarm;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGALRM, &action, &old_action), 0);
    itimerval every_ms = {{0, 1000}, {0, 1000}}, off = {};
    ASSERT_EQ(::setitimer(ITIMER_REAL, &every_ms, nullptr), 0);
    std::string got;
    try {
      got = readers[r]();
    } catch (const OSError& e) {
      ADD_FAILURE() << r << ": " << e.what();
    }
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &old_action, nullptr);
    writer.join();
    EXPECT_GT(alarms.load(), 0) << r;
    EXPECT_TRUE(got == data)
        << r << ": " << got.size() << " bytes of " << data.size();
  }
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

}  // namespace
}  // namespace morvell
