// Paths and files, with the host's POSIX semantics.
//
// Paths are byte strings. Every failing operating-system call becomes an
// OSError carrying errno and the path it was about; nothing here fails
// silently or returns an error code.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvell {

// The host's os.path.join of two components: `b` if it is absolute, else
// `a` and `b` with one '/' between them unless `a` is empty or ends in '/'.
std::string path_join(std::string_view a, std::string_view b);

// The host's os.path.splitext: (root, ext) where ext runs from the last dot
// of the final component to the end; dots that only lead the final
// component start no extension, and without such a dot ext is empty.
std::pair<std::string, std::string> path_splitext(std::string_view path);

// True when anything (file, directory, ...) exists at the path; following
// symbolic links, so a dangling link does not count.
bool path_exists(const std::string& path);

// True when the path names a directory (following links).
bool path_is_directory(const std::string& path);

// Creates the directory and every missing parent. Throws OSError (errno and
// path of the directory that could not be made), EEXIST included when the
// directory itself is already there.
void make_dirs(const std::string& path);

// Every entry of the directory except "." and "..", in the order the
// operating system returns them. Throws OSError when it cannot be listed.
std::vector<std::string> list_dir(const std::string& path);

// Every file under the directory `dir` (every entry that is no directory,
// following symbolic links) as a path relative to it, each subdirectory
// walked where the listing meets it, in the order the operating system
// lists them. A directory is walked once, however many ways lead to it: one
// met again by device and inode (through a symbolic link, a loop or a
// second link to it) is passed over, so that each file is listed once and
// a loop ends. Throws OSError when a directory cannot be listed.
std::vector<std::string> list_tree(const std::string& dir);

// The lines of a text file in file order, each with its line end ("\n";
// "\r\n" and a lone "\r" also end a line and are kept as read). A last line
// without a line end is taken as it is. Throws OSError.
std::vector<std::string> read_lines(const std::string& path);

// What read_file_into does with a file whose size fstat does not tell: a
// device, a pipe, or a pseudo-file of size 0 such as those under /proc.
enum class Unsized {
  kRead,   // read it to its end, as the host's read() does
  kLeave,  // read nothing of it, so that the caller can hand the path to a
           // reader that takes only as much as its format needs
};

// The content of the file at `path` into *data, reusing its storage (for a
// caller that reads many files). A regular file is read no further than
// the size fstat gives once it is open: one that grows meanwhile is cut
// there, one that shrinks is read to its end. A file of unknown size is
// read to its end (so an endless one runs out of memory, as the host's
// read() does) or, with Unsized::kLeave, not opened for more than fstat
// and not read. Returns true when *data holds the file; false, *data
// empty, for a file left unread. Throws OSError (EISDIR for a directory);
// *data is unspecified after a throw.
bool read_file_into(const std::string& path, std::string* data,
                    Unsized unsized = Unsized::kRead);

// What read_file_head found.
enum class FileHead {
  kWhole,  // *data holds the whole file
  kHead,   // *data holds the first bytes of a file larger than the limit
  kLeft,   // a file of unknown size, left unread (Unsized::kLeave)
};

// read_file_into() with Unsized::kLeave for a caller that reads a large
// file itself as it needs it: of a regular file larger than `limit` bytes
// only the first `head` bytes (head <= limit) are read. Throws OSError as
// read_file_into() does.
FileHead read_file_head(const std::string& path, std::string* data,
                        std::size_t limit, std::size_t head);

// The content of the file, as read_file_into reads it (Unsized::kRead).
// Throws OSError.
std::string read_file(const std::string& path);

// Writes `data` to the file at `path`, replacing any file there. Throws
// OSError naming the path when it cannot be created or written whole.
void write_file(const std::string& path, std::string_view data);

// Writes the whole of `data` to the open descriptor `fd`, writing on where
// a signal (EINTR) or a short write stops a write before the end. Throws
// OSError with the write's errno and `path`, the file's name for messages
// (EIO for a write that takes nothing).
void write_all(int fd, std::string_view data, const std::string& path);

// The host's name as it stands in temporary file names: ASCII letters,
// digits, '.' and '-' as they are, every other byte as "%XX" (upper-case
// hex), so that distinct names stay distinct and none holds a '/'.
std::string host_label(std::string_view hostname);

// The writer a temporary file's name records.
struct TemporaryOwner {
  std::string host;  // as host_label spells it
  long pid = 0;
  std::string mark;  // its run's mark; empty in the earlier naming
  bool operator==(const TemporaryOwner& o) const {
    return host == o.host && pid == o.pid && mark == o.mark;
  }
};

// The mark of this process's run in temporary names: 16 lower-case hex
// digits drawn at random once per process, so that a later process given
// the same id (a container's restarted pid 1) never takes an earlier one's
// temporaries for its own, nor picks their names.
const std::string& this_run_mark();

// Files written whole and then renamed into place, so that no reader ever
// sees a part of one. Temporary files are named
// ".morvell-tmp-<host>-<pid>-<mark>-<n>" in the target's directory (<mark>
// is this_run_mark(), <n> counts through the whole process): a name that
// ends in neither ".xml" nor ".jpg". A name found taken when the file is
// created is passed over for the next one. stage() and open() may be called
// from several threads, and several AtomicWrites may stage into one
// directory, at once.
class AtomicWrites {
 public:
  // Takes this machine's host name. Throws OSError when it cannot be read.
  AtomicWrites();

  // Writes `data` to a new temporary file beside `target` and returns its
  // path. Throws OSError naming `target` when that cannot be done whole;
  // nothing is then left behind.
  std::string stage(const std::string& target, std::string_view data);

  // A new temporary file beside `target`, created empty as stage() creates
  // one, for a writer that streams into it. The caller closes `file`, then
  // commits or removes `path`.
  struct Opened {
    std::string path;
    std::FILE* file = nullptr;
  };
  // Throws OSError naming `target`; nothing is then left behind.
  Opened open(const std::string& target);

  // Renames a staged file onto its target. Throws OSError naming `target`.
  static void commit(const std::string& staged, const std::string& target);

  // Whether `name` (a directory entry) starts as a temporary file does,
  // of this naming or of an earlier one.
  static bool is_temporary(std::string_view name);

  // The writer recorded in a temporary file's name; nothing when the name
  // is of neither this naming nor the earlier one without the mark
  // (".morvell-tmp-<host>-<pid>-<n>").
  static std::optional<TemporaryOwner> owner_of(std::string_view name);

 private:
  // Creates a new temporary file beside `target` and returns its path and
  // descriptor. Throws OSError naming `target`.
  std::pair<std::string, int> create(const std::string& target);

  std::string host_;
};

// This machine's host name (gethostname) as host_label spells it. Throws
// OSError when it cannot be read.
std::string this_host_label();

// Removes the temporary files directly inside `dir` whose writer is gone,
// as a killed run leaves them: those written on this host by a process id
// that no process has now, or by this process's id under another run's mark
// (or none), which an earlier process with the same id wrote. Every other
// one may belong to a run still going (here or on another machine sharing
// the directory) and stays, as do names of the naming without the host. A
// missing directory is no error.
void remove_stale_temporaries(const std::string& dir);

// Removes the file if it exists; a missing file is not an error. Throws
// OSError for any other failure.
void remove_file(const std::string& path);

// A file read a piece at a time, for a reader that may stop at any piece
// (a parser that fails at its first bad byte). A regular file is read no
// further than the size it had when opened, even if it grows; any other
// file (a device, a pipe) until its end. Throws OSError naming the path: at
// construction for a file that cannot be opened or is a directory, at
// read() for a failed read.
class FileReader {
 public:
  explicit FileReader(const std::string& path);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // The next piece, at most `max` bytes; empty at the end of the file. The
  // view stays valid until the next call.
  std::string_view read(std::size_t max);

 private:
  int fd_ = -1;
  std::string path_;
  bool bounded_ = false;
  unsigned long long left_ = 0;  // bytes a bounded file still holds
  std::string buffer_;
};

}  // namespace morvell
