// Reading and writing whole files and pieces of them: read_file_into(),
// read_file_head(), read_file(), read_lines(), write_file(), write_all()
// and FileReader, each read through read_some() and each write through
// write_all(), the loops that go on where a signal (EINTR) stops a call.
// Failures are OSError with errno and the path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "host/errors.h"
#include "host/file_descriptor.h"
#include "host/paths.h"

namespace morvell {

int write_whole(Fd& fd, std::string_view data) {
  try {
    write_all(fd.get(), data, std::string());
  } catch (const OSError& e) {
    return e.error_number();
  }
  return fd.close() != 0 ? errno : 0;
}

namespace {

// Reads from `fd` into `buffer` until `max` bytes are in or the file ends,
// reading on where a signal (EINTR) or a short read stops a read before.
// Returns the bytes read: fewer than `max` only at the end of the file.
// Throws OSError with the read's errno and `path`.
std::size_t read_some(int fd, char* buffer, std::size_t max,
                      const std::string& path) {
  std::size_t used = 0;
  while (used < max) {
    const ssize_t n = ::read(fd, buffer + used, max - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError(errno, path);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  return used;
}

// read_file_into() and read_file_head(): no more than `head` bytes of a
// regular file larger than `limit`.
FileHead read_head(const std::string& path, std::string* data, Unsized unsized,
                   std::size_t limit, std::size_t head) {
  // A pipe left unread is not waited on for a writer.
  const int nonblock = unsized == Unsized::kLeave ? O_NONBLOCK : 0;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | nonblock));
  if (fd.get() < 0) throw OSError(errno, path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw OSError(errno, path);
  if (S_ISDIR(st.st_mode)) throw OSError(EISDIR, path);
  const bool sized = S_ISREG(st.st_mode) && st.st_size > 0;
  if (!sized && unsized == Unsized::kLeave) {
    data->clear();
    return FileHead::kLeft;
  }
  const bool large = sized && static_cast<std::uint64_t>(st.st_size) > limit;
  // Straight into the string: exactly the size, or growing for a file of
  // unknown size.
  const std::size_t bound = large   ? head
                            : sized ? static_cast<std::size_t>(st.st_size)
                                    : std::numeric_limits<std::size_t>::max();
  data->resize(sized ? bound : std::size_t{1} << 16);
  std::size_t used = 0;
  while (used < bound) {
    if (used == data->size()) data->resize(2 * data->size());
    const std::size_t room = data->size() - used;
    const std::size_t n = read_some(fd.get(), data->data() + used, room, path);
    used += n;
    if (n < room) break;  // the end of the file
  }
  data->resize(used);
  return large ? FileHead::kHead : FileHead::kWhole;
}

}  // namespace

bool read_file_into(const std::string& path, std::string* data,
                    Unsized unsized) {
  const std::size_t all = std::numeric_limits<std::size_t>::max();
  return read_head(path, data, unsized, all, all) == FileHead::kWhole;
}

FileHead read_file_head(const std::string& path, std::string* data,
                        std::size_t limit, std::size_t head) {
  return read_head(path, data, Unsized::kLeave, limit, std::min(head, limit));
}

std::string read_file(const std::string& path) {
  std::string data;
  read_file_into(path, &data);
  return data;
}

std::vector<std::string> read_lines(const std::string& path) {
  const std::string data = read_file(path);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t k = 0; k < data.size(); ++k) {
    if (data[k] == '\n' ||
        (data[k] == '\r' && (k + 1 == data.size() || data[k + 1] != '\n'))) {
      lines.push_back(data.substr(start, k + 1 - start));
      start = k + 1;
    }
  }
  if (start < data.size()) lines.push_back(data.substr(start));
  return lines;
}

void write_file(const std::string& path, std::string_view data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw OSError(errno, path);
  if (const int e = write_whole(fd, data)) throw OSError(e, path);
}

void write_all(int fd, std::string_view data, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError(errno, path);
    }
    if (n == 0) throw OSError(EIO, path);
    done += static_cast<std::size_t>(n);
  }
}

FileReader::FileReader(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw OSError(errno, path);
  struct stat st;
  const int error = ::fstat(fd_, &st) != 0 ? errno
                    : S_ISDIR(st.st_mode)  ? EISDIR
                                           : 0;
  if (error != 0) {
    ::close(fd_);
    throw OSError(error, path);
  }
  bounded_ = S_ISREG(st.st_mode);
  left_ = bounded_ ? static_cast<unsigned long long>(st.st_size) : 0;
}

FileReader::~FileReader() { ::close(fd_); }

std::string_view FileReader::read(std::size_t max) {
  if (bounded_ && left_ < max) max = static_cast<std::size_t>(left_);
  buffer_.resize(max);
  // Fill the piece unless the file ends, as a buffered host read does.
  const std::size_t used = read_some(fd_, buffer_.data(), max, path_);
  if (bounded_) left_ = used < max ? 0 : left_ - used;
  return std::string_view(buffer_.data(), used);
}

}  // namespace morvell
