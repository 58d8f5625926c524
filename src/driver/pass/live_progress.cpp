/*
 * Formats the line that shows how far a run has come and keeps it drawn on a descriptor. An update
 * stores the count before it decides whether to draw, so a skipped draw loses nothing and a later
 * tick() shows the newest count. The erasing paths write only while showing_ says a line is up.
 */
#include "driver/pass/live_progress.h"

#include <cmath>
#include <cstdio>

#include "host/errors.h"
#include "host/paths.h"

namespace morvell {

namespace {

constexpr auto kQuiet = std::chrono::seconds(1);            // before the first
constexpr auto kInterval = std::chrono::milliseconds(100);  // between draws

std::string clock_time(double seconds) {
  // Rounding comes before the split into fields, so 59.6 gives 1:00 and not 0:60.
  const long long s = static_cast<long long>(std::llround(seconds));
  char text[48];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600,
                  s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  }
  return text;
}

}  // namespace

std::string format_live_line(std::int64_t done, std::int64_t total,
                             double elapsed_seconds) {
  const double rate =
      elapsed_seconds > 0 ? static_cast<double>(done) / elapsed_seconds : 0.0;
  char text[128];
  std::snprintf(text, sizeof text, "%lld/%lld samples  %.1f/s",
                static_cast<long long>(done), static_cast<long long>(total),
                rate);
  std::string line = text;
  // With 10 of 40 done in 2 s the rate is 5.0, and the 30 left take 6 s. A zero rate would divide
  // by zero here.
  if (done > 0 && rate > 0) {
    line +=
        "  " + clock_time(static_cast<double>(total - done) / rate) + " left";
  }
  return line;
}

LiveProgress::LiveProgress(int fd, std::int64_t total, bool shares_terminal)
    : fd_(fd),
      total_(total),
      shares_terminal_(shares_terminal),
      start_(Clock::now()) {}

LiveProgress::~LiveProgress() { finish(); }

void LiveProgress::draw(const std::string& text) {
  try {
    write_all(fd_, text, "the live progress line");
  } catch (const OSError&) {
  }
}

void LiveProgress::update(std::int64_t done) {
  done_ = done;
  if (fd_ < 0) return;
  const Clock::time_point now = Clock::now();
  if (now - start_ < kQuiet) return;
  // last_draw_ holds no real time until something is drawn, so drawn_once_ lets the first draw
  // past this test.
  if (drawn_once_ && now - last_draw_ < kInterval) return;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  // Carriage return and "erase to the end of the line": the line is
  // rewritten in place.
  draw("\r" + format_live_line(done_, total_, elapsed) + "\033[K");
  last_draw_ = now;
  drawn_once_ = true;
  showing_ = true;
}

void LiveProgress::before_line() {
  if (showing_ && shares_terminal_) {
    draw("\r\033[K");
    // last_draw_ stays as it was, so the redraw after a printed line still waits out kInterval.
    showing_ = false;
  }
}

void LiveProgress::finish() {
  if (showing_) draw("\r\033[K");
  showing_ = false;
}

void LiveConsole::print_line(std::string_view text) {
  live_.before_line();
  inner_.print_line(text);
  live_.update(++printed_);
}

}  // namespace morvell
