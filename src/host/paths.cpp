#include "host/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <set>

#include "host/errors.h"
#include "host/numbers.h"

namespace morvell {

std::string path_join(std::string_view a, std::string_view b) {
  if (!b.empty() && b.front() == '/') return std::string(b);
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

std::pair<std::string, std::string> path_splitext(std::string_view path) {
  const auto sep = path.rfind('/');
  const auto dot = path.rfind('.');
  const std::size_t start = (sep == std::string_view::npos) ? 0 : sep + 1;
  if (dot != std::string_view::npos && dot >= start) {
    // Dots that lead the final component do not begin an extension.
    for (std::size_t k = start; k < dot; ++k) {
      if (path[k] != '.') {
        return {std::string(path.substr(0, dot)),
                std::string(path.substr(dot))};
      }
    }
  }
  return {std::string(path), std::string()};
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool path_is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// The host's os.path.split: (head, tail) around the last '/', the head
// losing its trailing slashes unless it is all slashes.
std::pair<std::string, std::string> split_path(const std::string& p) {
  const auto sep = p.rfind('/');
  const std::size_t i = (sep == std::string::npos) ? 0 : sep + 1;
  std::string head = p.substr(0, i);
  std::string tail = p.substr(i);
  if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
    while (!head.empty() && head.back() == '/') head.pop_back();
  }
  return {head, tail};
}

}  // namespace

void make_dirs(const std::string& path) {
  auto [head, tail] = split_path(path);
  if (tail.empty()) std::tie(head, tail) = split_path(head);
  if (!head.empty() && !tail.empty() && !path_exists(head)) {
    try {
      make_dirs(head);
    } catch (const OSError& e) {
      // Another process may have made the parent meanwhile.
      if (e.error_number() != EEXIST) throw;
    }
    if (tail == ".") return;
  }
  if (::mkdir(path.c_str(), 0777) != 0) throw OSError(errno, path);
}

std::vector<std::string> list_dir(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) throw OSError(errno, path);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) throw OSError(errno, path);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

namespace {

using DirectoryId = std::pair<dev_t, ino_t>;

void walk_tree(const std::string& dir, const std::string& prefix,
               std::set<DirectoryId>& walked, std::vector<std::string>& out) {
  for (const std::string& entry : list_dir(path_join(dir, prefix))) {
    std::string rel = prefix.empty() ? entry : prefix + "/" + entry;
    struct stat st;
    if (::stat(path_join(dir, rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (walked.emplace(st.st_dev, st.st_ino).second) {
        walk_tree(dir, rel, walked, out);
      }
    } else {
      out.push_back(std::move(rel));
    }
  }
}

}  // namespace

std::vector<std::string> list_tree(const std::string& dir) {
  std::set<DirectoryId> walked;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) walked.emplace(st.st_dev, st.st_ino);
  std::vector<std::string> files;
  walk_tree(dir, "", walked, files);
  return files;
}

namespace {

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

// read_file_into() and read_file_head(): no more than `head` bytes of a
// regular file larger than `limit`.
FileHead read_some(const std::string& path, std::string* data, Unsized unsized,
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
    const ssize_t n =
        ::read(fd.get(), data->data() + used, data->size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError(errno, path);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  data->resize(used);
  return large ? FileHead::kHead : FileHead::kWhole;
}

}  // namespace

bool read_file_into(const std::string& path, std::string* data,
                    Unsized unsized) {
  const std::size_t all = std::numeric_limits<std::size_t>::max();
  return read_some(path, data, unsized, all, all) == FileHead::kWhole;
}

FileHead read_file_head(const std::string& path, std::string* data,
                        std::size_t limit, std::size_t head) {
  return read_some(path, data, Unsized::kLeave, limit, std::min(head, limit));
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

namespace {

// Writes the whole of `data` to the open file and closes it. Returns 0, or
// the errno of the failure.
int write_whole(Fd& fd, std::string_view data) {
  try {
    write_all(fd.get(), data, std::string());
  } catch (const OSError& e) {
    return e.error_number();
  }
  return fd.close() != 0 ? errno : 0;
}

constexpr std::string_view kTemporaryPrefix = ".morvell-tmp-";

std::string directory_of(const std::string& path) {
  const auto sep = path.rfind('/');
  if (sep == std::string::npos) return std::string();
  return path.substr(0, sep + 1);
}

}  // namespace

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

namespace {

// Whether host_label could have made `s`.
bool is_host_label(std::string_view s) {
  const auto is_hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      if (!is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
    } else if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 (c >= '0' && c <= '9') || c == '.' || c == '-')) {
      return false;
    }
  }
  return true;
}

// Whether a process has the id: kill(pid, 0) finds it, or finds it and may
// not signal it.
bool process_exists(long pid) {
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

std::string host_label(std::string_view hostname) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : hostname) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= '0' && c <= '9') || c == '.' || c == '-') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string this_host_label() {
  // Linux's names are at most 64 bytes; a longer one would come back cut.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    throw OSError(errno, "gethostname");
  }
  return host_label(name);
}

const std::string& this_run_mark() {
  static const std::string mark = [] {
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, 0) != sizeof bits) {
      // No random source: the clocks at start-up, which two processes given
      // one id never share.
      timespec real{}, since_boot{};
      ::clock_gettime(CLOCK_REALTIME, &real);
      ::clock_gettime(CLOCK_BOOTTIME, &since_boot);
      bits = (static_cast<std::uint64_t>(real.tv_sec) << 32) ^
             static_cast<std::uint64_t>(real.tv_nsec) ^
             (static_cast<std::uint64_t>(since_boot.tv_nsec) << 20) ^
             static_cast<std::uint64_t>(since_boot.tv_sec);
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx",
                  static_cast<unsigned long long>(bits));
    return std::string(text);
  }();
  return mark;
}

AtomicWrites::AtomicWrites() : host_(this_host_label()) {}

std::pair<std::string, int> AtomicWrites::create(const std::string& target) {
  // One count for the whole process, so that two passes into one directory
  // (the module called from two threads) never pick the same name.
  static std::atomic<unsigned long> counter{0};
  const std::string stem =
      directory_of(target) + std::string(kTemporaryPrefix) + host_ + "-" +
      std::to_string(::getpid()) + "-" + this_run_mark() + "-";
  // A name taken (by a file planted there, or left by a process that drew
  // the same mark) is passed over; only a directory that refuses every
  // name for long is an error, rather than a loop without end.
  constexpr int kTries = 1 << 16;
  for (int k = 0;; ++k) {
    std::string path = stem + std::to_string(++counter);
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return {std::move(path), fd};
    if (errno != EEXIST || k + 1 == kTries) throw OSError(errno, target);
  }
}

std::string AtomicWrites::stage(const std::string& target,
                                std::string_view data) {
  auto [staged, descriptor] = create(target);
  Fd fd(descriptor);
  if (const int e = write_whole(fd, data)) {
    ::unlink(staged.c_str());
    throw OSError(e, target);
  }
  return staged;
}

AtomicWrites::Opened AtomicWrites::open(const std::string& target) {
  auto [path, fd] = create(target);
  std::FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    const int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    throw OSError(e, target);
  }
  return Opened{std::move(path), file};
}

void AtomicWrites::commit(const std::string& staged,
                          const std::string& target) {
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(staged.c_str());
    throw OSError(e, target);
  }
}

bool AtomicWrites::is_temporary(std::string_view name) {
  return name.substr(0, kTemporaryPrefix.size()) == kTemporaryPrefix;
}

std::optional<TemporaryOwner> AtomicWrites::owner_of(std::string_view name) {
  if (!is_temporary(name)) return std::nullopt;
  std::string_view rest = name.substr(kTemporaryPrefix.size());
  // The host may hold '-', the fields after it may not: they are cut from
  // the end.
  const auto cut_last = [&rest]() -> std::optional<std::string_view> {
    const auto dash = rest.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view field = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    return field;
  };
  const auto all_digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == s.npos;
  };
  const auto count = cut_last();
  if (!count || !all_digits(*count)) return std::nullopt;
  auto pid = cut_last();
  if (!pid) return std::nullopt;
  // A mark is what this_run_mark() makes; a process id never has 16 digits,
  // so the two namings cannot be taken for each other.
  std::string_view mark;
  if (pid->size() == 16 &&
      pid->find_first_not_of("0123456789abcdef") == std::string_view::npos) {
    mark = *pid;
    pid = cut_last();
    if (!pid) return std::nullopt;
  }
  const std::string_view host = rest;
  // Only the spellings stage() writes: a process id from 1 to INT_MAX
  // without leading zeros, and a host as host_label makes it.
  if (!all_digits(*pid) || pid->front() == '0' || pid->size() > 10 ||
      !is_host_label(host)) {
    return std::nullopt;
  }
  const std::optional<long> value = plain_number<long>(*pid);
  if (!value || *value > INT_MAX) return std::nullopt;
  return TemporaryOwner{std::string(host), *value, std::string(mark)};
}

void remove_stale_temporaries(const std::string& dir) {
  std::vector<std::string> names;
  try {
    names = list_dir(dir);
  } catch (const OSError&) {
    return;
  }
  const std::string host = this_host_label();
  const long self = ::getpid();
  for (const std::string& name : names) {
    const auto owner = AtomicWrites::owner_of(name);
    if (!owner || owner->host != host) continue;
    // This process's id in a name it did not write is an earlier process's.
    const bool gone = owner->pid == self ? owner->mark != this_run_mark()
                                         : !process_exists(owner->pid);
    if (gone) remove_file(path_join(dir, name));
  }
}

void remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw OSError(errno, path);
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
  std::size_t used = 0;
  // Fill the piece unless the file ends, as a buffered host read does.
  while (used < max) {
    const ssize_t n = ::read(fd_, buffer_.data() + used, max - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError(errno, path_);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (bounded_) left_ = used < max ? 0 : left_ - used;
  return std::string_view(buffer_.data(), used);
}

}  // namespace morvell
