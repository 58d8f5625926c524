// The signals that stop a run, beside the host's Ctrl-C.
//
// SIGINT is the host's: its handler raises KeyboardInterrupt when the run
// polls the host, and the run ends as after any failure, its output written
// for the tiles in place. Every other signal that can be caught and whose
// default action ends the process (SIGTERM from kill, timeout, Slurm or
// docker stop; SIGHUP from a closed terminal; SIGQUIT, the alarms, the user
// signals, a CPU limit, the real-time signals) would end it at once, before
// the run has written what it owes (a COCO dataset file). While a
// StopSignalCatch lives, each of them that has its default action is caught
// instead: its arrival is recorded, nothing more, and the run, polling,
// stops as after a failure (throw_if_stopped()). When its output is
// written the program ends itself by that signal (end_by_signal()), so that
// whoever sent it sees the process die by it. A signal that is ignored
// (nohup) or handled by someone else stays so; one sent again while the run
// stops is recorded as the first was, since tools such as timeout send it
// both to the process and to its group.
#pragma once

#include <signal.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace morvell {

// The signals a StopSignalCatch catches.
const std::vector<int>& stop_signals();

// "SIGTERM" for SIGTERM: the signal's abbreviation with "SIG", or
// "signal N" for a number without one.
std::string signal_name(int sig);

// Catches the stop signals that have their default action for as long as
// it lives, and puts back what they had when it ends. One at a time.
class StopSignalCatch {
 public:
  // Forgets any signal caught before.
  StopSignalCatch();
  ~StopSignalCatch();
  StopSignalCatch(const StopSignalCatch&) = delete;
  StopSignalCatch& operator=(const StopSignalCatch&) = delete;

 private:
  std::vector<std::pair<int, struct sigaction>> replaced_;
};

// The first stop signal caught since the latest StopSignalCatch began; 0
// when none was.
int caught_stop_signal();

// What throw_if_stopped() throws: not one of the host's error kinds, since
// nothing failed; the run unwinds as for one (its staged files removed,
// its dataset file and records written for the tiles in place).
class Stopped : public std::exception {
 public:
  explicit Stopped(int sig);
  int signal() const { return signal_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  int signal_;
  std::string message_;  // "stopped by SIGTERM"
};

// Throws Stopped when a stop signal was caught.
void throw_if_stopped();

// The signal that a Stopped carried out of the run since the latest
// StopSignalCatch began; 0 when the run was not stopped so.
int stopped_by();

// Ends the process by `sig` as its default action does, for a program
// whose output is written. Does not return.
[[noreturn]] void end_by_signal(int sig);

}  // namespace morvell
