// What the file system costs a file written whole, by each way a run can
// make one, beside what `cp` does: the floor under the whole-picture
// lossless figure, where every tile is its source's bytes under new
// headers and the run's cost beyond the copy is its files' making.
//
//   morvell_commit_ways IN_DIR OUT_DIR [ROUNDS]
//
// Reads every file of IN_DIR/JPEGImages and IN_DIR/Annotations into memory
// once, then, in each round, writes them all under OUT_DIR/<way>-<round>
// (fresh folders of the same two names) each of these ways:
//   plain   - open(O_CREAT | O_EXCL), write, close: what cp does at most
//             (cp also reads each source, which is not timed here);
//   rename  - a named temporary (AtomicWrites::stage()), then its rename
//             onto the file's name (AtomicWrites::commit());
//   link    - a file without a name (open(O_TMPFILE) in the target's
//             folder), linked at the file's name (linkat through
//             /proc/self/fd): what a run would save without the rename.
// The ways take turns within each round, so that a shared machine's drift
// falls on all of them alike. Prints, per way, the median time over the
// rounds, in total and per file, and its ratio to plain.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/errors.h"
#include "host/paths.h"

namespace {

struct File {
  std::string folder, name, bytes;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void write_plain(const std::string& path, const std::string& bytes) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw morvell::OSError(errno, path);
  morvell::write_all(fd, bytes, path);
  if (::close(fd) != 0) throw morvell::OSError(errno, path);
}

void write_linked(const std::string& folder, const std::string& path,
                  const std::string& bytes) {
  const int fd = ::open(folder.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
  if (fd < 0) throw morvell::OSError(errno, folder);
  morvell::write_all(fd, bytes, path);
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(),
               AT_SYMLINK_FOLLOW) != 0) {
    const int e = errno;
    ::close(fd);
    throw morvell::OSError(e, path);
  }
  if (::close(fd) != 0) throw morvell::OSError(errno, path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s IN_DIR OUT_DIR [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string in = argv[1], out = argv[2];
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const char* folders[] = {"JPEGImages", "Annotations"};
  std::vector<File> files;
  try {
    for (const char* folder : folders) {
      const std::string dir = morvell::path_join(in, folder);
      for (const std::string& name : morvell::list_dir(dir)) {
        files.push_back(
            {folder, name, morvell::read_file(morvell::path_join(dir, name))});
      }
    }
    const char* ways[] = {"plain", "rename", "link"};
    std::vector<double> seconds[3];
    morvell::AtomicWrites writes;
    for (int r = 0; r < rounds; ++r) {
      for (int w = 0; w < 3; ++w) {
        const std::string root = morvell::path_join(
            out, std::string(ways[w]) + "-" + std::to_string(r));
        for (const char* folder : folders) {
          morvell::make_dirs(morvell::path_join(root, folder));
        }
        const auto start = std::chrono::steady_clock::now();
        for (const File& f : files) {
          const std::string folder = morvell::path_join(root, f.folder);
          const std::string target = morvell::path_join(folder, f.name);
          if (w == 0) {
            write_plain(target, f.bytes);
          } else if (w == 1) {
            morvell::AtomicWrites::commit(writes.stage(target, f.bytes),
                                          target);
          } else {
            write_linked(folder, target, f.bytes);
          }
        }
        seconds[w].push_back(std::chrono::duration<double>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
      }
    }
    const double plain = median(seconds[0]);
    std::printf("%zu files, median of %d rounds:", files.size(), rounds);
    for (int w = 0; w < 3; ++w) {
      const double s = median(seconds[w]);
      std::printf("  %s %.3f s (%.1f us a file, %.2fx)", ways[w], s,
                  s / static_cast<double>(files.size()) * 1e6, s / plain);
    }
    std::printf("\n");
  } catch (const morvell::Error& e) {
    std::fprintf(stderr, "morvell_commit_ways: %s\n", e.what());
    return 1;
  }
  return 0;
}
