#include "driver/records.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "host/errors.h"
#include "host/paths.h"

namespace morvell {

namespace {

// Makes the folders that lead to the file at `path` where they are missing:
// OSError names one that cannot be made. Where something other than a
// folder stands as the file's own folder, opening the file fails on it.
void make_folders_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  const std::string folder = path.substr(0, slash);
  if (path_exists(folder)) return;
  try {
    make_dirs(folder);
  } catch (const OSError& e) {
    // Another run (a shard of the same job) made it meanwhile.
    if (e.error_number() != EEXIST || !path_is_directory(folder)) throw;
  }
}

int create(const std::string& path) {
  make_folders_of(path);
  const int fd = ::open(
      path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) throw OSError(errno, path);
  return fd;
}

// One write of the whole line, so that a line is never torn by another
// writer and a reader sees it whole or not at all (short of a full disk).
void append(int fd, const std::string& path, const std::string& line) {
  write_all(fd, line, path);
}

// Cuts the file back to `size` bytes, its complete lines.
void cut_back(int fd, std::uint64_t size) {
  if (fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    // Left unreported: the caller reports the failure that made it cut.
  }
}

}  // namespace

RunRecords::RunRecords(const Layout& layout)
    : list_file_(shard_file(layout.recipe.list_file, layout.recipe.shard)),
      manifest_file_(
          shard_file(layout.recipe.manifest_file, layout.recipe.shard)),
      scaled_(layout.recipe.multi_scale()) {
  try {
    if (!list_file_.empty()) list_fd_ = create(list_file_);
    if (!manifest_file_.empty()) {
      manifest_fd_ = create(manifest_file_);
      std::vector<std::string> comments = layout.recipe.describe();
      comments.insert(
          comments.begin(),
          layout.recipe.geometry.size_mode
              ? "mode size"
              : "mode grid, splits " + std::to_string(layout.splits));
      const std::string head = manifest_head(comments, scaled_);
      try {
        append(manifest_fd_, manifest_file_, head);
      } catch (const OSError&) {
        cut_back(manifest_fd_, 0);
        ::close(manifest_fd_);
        throw;
      }
      manifest_size_ = head.size();
    }
  } catch (...) {
    if (list_fd_ >= 0) ::close(list_fd_);
    throw;
  }
}

RunRecords::~RunRecords() {
  if (list_fd_ >= 0) ::close(list_fd_);
  if (manifest_fd_ >= 0) ::close(manifest_fd_);
}

void RunRecords::add(const TileRecord& t) {
  const std::string line = t.tile + "\n";
  std::string row;
  if (manifest_fd_ >= 0) {
    row = manifest_row(t, scaled_);
    if (!t.crs.empty() && t.sample != georef_sample_) {
      row = manifest_georef_line(t) + row;
    }
  }
  try {
    if (list_fd_ >= 0) append(list_fd_, list_file_, line);
    if (manifest_fd_ >= 0) append(manifest_fd_, manifest_file_, row);
  } catch (const OSError&) {
    // Neither file keeps a part of the tile's lines: its tile is taken away.
    cut_back(list_fd_, list_size_);
    cut_back(manifest_fd_, manifest_size_);
    throw;
  }
  if (list_fd_ >= 0) list_size_ += line.size();
  if (manifest_fd_ >= 0) {
    manifest_size_ += row.size();
    if (!t.crs.empty()) georef_sample_ = t.sample;
  }
}

}  // namespace morvell
