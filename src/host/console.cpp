/*
 * Writes console lines to the C stdout, flushing each one, and builds the padded progress text.
 */
#include "host/console.h"

#include <cerrno>
#include <cstdio>

#include "host/errors.h"

namespace morvell {

void StdoutConsole::print_line(std::string_view text) {
  // The flush is checked too, since buffered bytes may fail only there.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
      std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0) {
    throw OSError(errno, "<stdout>");
  }
}

std::string format_progress(std::int64_t position, std::int64_t count,
                            std::string_view name, std::int64_t written) {
  std::string line = std::to_string(position);
  line += '/';
  line += std::to_string(count);
  line += ' ';
  line += name;
  // The guard keeps the unsigned 40 - name.size() from wrapping on longer names.
  if (name.size() < 40) line.append(40 - name.size(), ' ');
  line += " split to ";
  line += std::to_string(written);
  line += " images";
  return line;
}

}  // namespace morvell
