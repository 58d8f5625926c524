// An owned file descriptor, and the whole write into one that closes it:
// what file_io.cpp and atomic_writes.cpp share. Internal to the host.
#pragma once

#include <unistd.h>

#include <string_view>

namespace morvell {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the result (a deferred write error shows here).
  int close() {
    const int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// Writes the whole of `data` to the open file and closes it. Returns 0, or
// the errno of the failure.
int write_whole(Fd& fd, std::string_view data);

}  // namespace morvell
