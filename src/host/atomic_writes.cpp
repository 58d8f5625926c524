// Temporary files staged beside their targets and renamed into place:
// AtomicWrites, the host label and run mark their names record, and the
// sweep of temporaries whose writer is gone (paths.h). Failures are
// OSError naming the target.
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "host/errors.h"
#include "host/file_descriptor.h"
#include "host/numbers.h"
#include "host/paths.h"

namespace morvell {

namespace {

constexpr std::string_view kTemporaryPrefix = ".morvell-tmp-";

std::string directory_of(const std::string& path) {
  const auto sep = path.rfind('/');
  if (sep == std::string::npos) return std::string();
  return path.substr(0, sep + 1);
}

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

}  // namespace morvell
