#include "host/stop_signals.h"

#include <pthread.h>
#include <string.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace morvell {

namespace {

// Written by the handler, on whichever thread the signal lands.
std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free,
              "the handler may only touch a lock-free atomic");
int thrown = 0;

extern "C" void note_stop_signal(int sig) {
  int none = 0;
  caught.compare_exchange_strong(none, sig);
}

}  // namespace

const std::vector<int>& stop_signals() {
  static const std::vector<int> signals = [] {
    std::vector<int> s = {SIGHUP,  SIGQUIT, SIGALRM, SIGTERM,
                          SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM,
                          SIGPROF, SIGIO,   SIGPWR};
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) s.push_back(sig);
    return s;
  }();
  return signals;
}

std::string signal_name(int sig) {
  const char* abbreviation = ::sigabbrev_np(sig);
  if (abbreviation == nullptr) return "signal " + std::to_string(sig);
  return std::string("SIG") + abbreviation;
}

StopSignalCatch::StopSignalCatch() {
  caught = 0;
  thrown = 0;
  struct sigaction catching = {};
  catching.sa_handler = note_stop_signal;
  sigemptyset(&catching.sa_mask);
  // A call the signal lands in goes on: the run sees the signal when it
  // polls, not as a failure of whatever the call was.
  catching.sa_flags = SA_RESTART;
  for (const int sig : stop_signals()) {
    struct sigaction before;
    if (::sigaction(sig, nullptr, &before) != 0) continue;
    if ((before.sa_flags & SA_SIGINFO) != 0 || before.sa_handler != SIG_DFL) {
      continue;
    }
    if (::sigaction(sig, &catching, nullptr) == 0) {
      replaced_.emplace_back(sig, before);
    }
  }
}

StopSignalCatch::~StopSignalCatch() {
  // Only where the action is still this one: a library that took a signal
  // meanwhile keeps it.
  for (const auto& [sig, before] : replaced_) {
    struct sigaction now;
    if (::sigaction(sig, nullptr, &now) == 0 &&
        (now.sa_flags & SA_SIGINFO) == 0 &&
        now.sa_handler == note_stop_signal) {
      ::sigaction(sig, &before, nullptr);
    }
  }
}

int caught_stop_signal() { return caught.load(); }

Stopped::Stopped(int sig)
    : signal_(sig), message_("stopped by " + signal_name(sig)) {}

void throw_if_stopped() {
  if (const int sig = caught.load()) {
    thrown = sig;
    throw Stopped(sig);
  }
}

int stopped_by() { return thrown; }

void end_by_signal(int sig) {
  std::fflush(nullptr);
  struct sigaction by_default = {};
  by_default.sa_handler = SIG_DFL;
  sigemptyset(&by_default.sa_mask);
  ::sigaction(sig, &by_default, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  // A signal whose default action does not end the process.
  std::_Exit(128 + sig);
}

}  // namespace morvell
