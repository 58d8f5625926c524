// Standard output and the progress line.
//
// The driver prints through a Console so that the program can send its
// lines to the C standard output and the Python binding through the host's
// sys.stdout. A Console that cannot write throws one of the host's errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvell {

class Console {
 public:
  virtual ~Console() = default;
  // Writes `text` followed by one "\n".
  virtual void print_line(std::string_view text) = 0;
};

// The C standard output. A failed write is an OSError naming "<stdout>".
class StdoutConsole : public Console {
 public:
  void print_line(std::string_view text) override;
};

// "{}/{} {:40} split to {} images": the position from 1, the number of
// samples, the name left-aligned and padded with spaces to 40 bytes (never
// cut), and the number of tiles written.
std::string format_progress(std::int64_t position, std::int64_t count,
                            std::string_view name, std::int64_t written);

}  // namespace morvell
