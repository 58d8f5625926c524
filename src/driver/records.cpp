#include "driver/records.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "host/errors.h"
#include "host/paths.h"

namespace morvell {

const char* const kManifestHeader =
    "tile,sample,x1,y1,x2,y2,width,height,source_width,source_height,boxes,"
    "empty";

namespace {

int create(const std::string& path) {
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

std::string shortest(double v) {
  char buf[400];
  const auto r =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

RunRecords::RunRecords(const Layout& layout)
    : list_file_(shard_file(layout.recipe.list_file, layout.recipe.shard)),
      manifest_file_(
          shard_file(layout.recipe.manifest_file, layout.recipe.shard)) {
  try {
    if (!list_file_.empty()) list_fd_ = create(list_file_);
    if (!manifest_file_.empty()) {
      manifest_fd_ = create(manifest_file_);
      std::string head = "# morvell " + std::string(kVersion) + "\n";
      head +=
          layout.recipe.geometry.size_mode
              ? "# mode size\n"
              : "# mode grid, splits " + std::to_string(layout.splits) + "\n";
      for (const std::string& line : layout.recipe.describe()) {
        head += "# " + line + "\n";
      }
      head += std::string(kManifestHeader) + "\n";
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
    const TilePosition& p = t.position;
    row = csv_field(t.tile) + "," + csv_field(t.sample);
    for (std::int64_t v : {p.x1, p.y1, p.x2, p.y2, p.x2 - p.x1, p.y2 - p.y1,
                           t.source_width, t.source_height}) {
      row += "," + std::to_string(v);
    }
    row += "," + std::to_string(t.boxes) + "," + (t.empty ? "1" : "0") + "\n";
    if (!t.crs.empty() && t.sample != georef_sample_) {
      std::string georef = "# georef," + csv_field(t.sample);
      for (double v : t.geotransform) georef += "," + shortest(v);
      row = georef + "," + csv_field(t.crs) + "\n" + row;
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
