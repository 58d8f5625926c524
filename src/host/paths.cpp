// Path strings and directories: the host's join, splitext and split,
// existence, make_dirs, directory listings and tree walks, and removal.
// Reading and writing files is file_io.cpp's; temporary files staged and
// renamed into place are atomic_writes.cpp's.
#include "host/paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <tuple>

#include "host/errors.h"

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

void remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw OSError(errno, path);
  }
}

}  // namespace morvell
