// The live progress line: done/total, the rate and the time left, drawn on
// a terminal and rewritten in place while a run goes on.
//
// Nothing is drawn before the run is a second old, the line is redrawn at
// most ten times a second, and finish() erases it. When standard output
// goes to the same terminal its lines would land on the live line, so
// before_line() erases it first; the next update draws it again below.
// Writes go to the descriptor given; a failed write is ignored, as the
// line only adorns the run. LiveConsole puts the pass's progress lines and
// the live line on one terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/console.h"

namespace morvell {

// "  12/40 samples  3.1/s  0:09 left": the time left is omitted until a
// sample is done.
std::string format_live_line(std::int64_t done, std::int64_t total,
                             double elapsed_seconds);

class LiveProgress {
 public:
  using Clock = std::chrono::steady_clock;

  // fd < 0: draws nothing. `shares_terminal`: standard output is the same
  // terminal.
  LiveProgress(int fd, std::int64_t total, bool shares_terminal);
  ~LiveProgress();
  LiveProgress(const LiveProgress&) = delete;
  LiveProgress& operator=(const LiveProgress&) = delete;

  // Records `done` samples and redraws when a redraw is due.
  void update(std::int64_t done);
  // Redraws when due, with the count as it stands.
  void tick() { update(done_); }
  void before_line();
  void finish();

 private:
  void draw(const std::string& text);

  int fd_;
  std::int64_t total_;
  bool shares_terminal_;
  std::int64_t done_ = 0;
  Clock::time_point start_, last_draw_;
  bool drawn_once_ = false;
  bool showing_ = false;
};

// A console whose lines go to `inner` with the live line erased before each
// and redrawn, with the count of lines printed as the samples done, after.
class LiveConsole : public Console {
 public:
  LiveConsole(Console& inner, LiveProgress& live)
      : inner_(inner), live_(live) {}
  void print_line(std::string_view text) override;

 private:
  Console& inner_;
  LiveProgress& live_;
  std::int64_t printed_ = 0;
};

}  // namespace morvell
