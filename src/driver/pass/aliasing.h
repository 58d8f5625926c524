// Whether the pass may run on several threads: the parallel pass reads a
// sample while earlier samples' tiles are still being written, so it is
// safe only where no file that a sample opens is the place of a tile that
// any sample writes (output directories shared with the input), and where
// no sample has more tiles than the pass may hold at once.
//
// Files are compared as directory entries (the directory's device and
// inode, and the entry's name in it), not as strings, so that no spelling
// of a name slips past: "a", "./a", ".//a", "sub/../a" and a path through a
// symbolic link to the directory are one entry, and a picture or annotation
// that is a symbolic link counts as each entry the link leads through. A
// hard link to a tile's place is another entry, and rightly so: a tile is
// renamed into place, which leaves the file another name links to as it
// was. Nothing is written; stat() and readlink() failures count as "no
// such entry".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "driver/setup.h"

namespace morvell {

// A directory entry as the file system knows it: the directory's device
// and inode, and the entry's name in it.
using EntryKey = std::tuple<dev_t, ino_t, std::string>;

// The keys of entries, each directory looked up once. Not synchronised.
class EntryKeys {
 public:
  // The key of `dir`/`entry_name`, or nothing when `dir` is no directory.
  std::optional<EntryKey> of(const std::string& dir,
                             const std::string& entry_name);

  // Adds to `keys` the key of every entry that opening `path` goes
  // through: the path itself and, where it is a symbolic link, each link it
  // leads to (at most 40, as the kernel follows). Returns the size of the
  // regular file it opens, 0 where it opens none.
  std::uint64_t add_opened(const std::string& path, std::set<EntryKey>& keys);

 private:
  std::map<std::string, std::optional<std::pair<dev_t, ino_t>>> dirs_;
};

// The sample name's directory part (with its slash) and its last component.
std::pair<std::string, std::string> split_name(const std::string& name);

// The entry "{stem}{ext}" whose tile `entry_name` would be, where it is
// "{stem}-{idx}{ext}" as tile_name() names a tile (idx without leading
// zeros; ext .jpg, .png, .xml or .txt); nothing where it is no tile's name.
std::optional<std::string> untiled_entry(const std::string& entry_name);

// Whether the pass may run on several threads, and the size of each
// sample's picture file (found on the way), which the workers take as the
// sample's cost.
struct ParallelPlan {
  bool safe = false;
  std::vector<std::uint64_t> picture_bytes;  // one per entry of the list
};

// A grid sample's tiles hold at most this many entries in the parallel
// pass; a finer grid runs on one thread (its plan is not safe and holds no
// sizes).
constexpr std::int64_t kMaxParallelTiles = 1024;

ParallelPlan plan_parallel_pass(const Layout& layout);

}  // namespace morvell
