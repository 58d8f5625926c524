#include "driver/pass/commit.h"

#include <signal.h>
#include <unistd.h>

#include <utility>

#include "host/errors.h"
#include "host/stop_signals.h"

namespace morvell {

namespace {

// Holds back the signals that stop a run (Ctrl-C and host/stop_signals.h's)
// on the calling thread while it lives; workers block every signal, so a
// signal sent meanwhile waits and takes effect when this ends. (A caught
// one is only recorded, but one that is not caught ends the process.)
class StopSignalsHeld {
 public:
  StopSignalsHeld() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    for (const int sig : stop_signals()) sigaddset(&stop, sig);
    pthread_sigmask(SIG_BLOCK, &stop, &before_);
  }
  ~StopSignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t before_;
};

}  // namespace

void stage_tile_from(TileOutput& t, AtomicWrites& writes,
                     const std::string& jpeg) {
  t.jpg_staged = writes.stage(t.jpg_out_file, jpeg);
  t.staged_bytes = jpeg.size();
  if (!t.label_out_file.empty()) {
    try {
      t.label_staged = writes.stage(t.label_out_file, t.label);
    } catch (const OSError&) {
      remove_file(t.jpg_staged);
      t.jpg_staged.clear();
      throw;
    }
    t.staged_bytes += t.label.size();
    t.label.clear();
    t.label.shrink_to_fit();
  }
  for (TileOutput::SideFile& side : t.side_files) {
    try {
      side.staged = writes.stage(side.target, side.text);
    } catch (const OSError&) {
      remove_staged(t);
      throw;
    }
    t.staged_bytes += side.text.size();
    side.text.clear();
  }
}

void stage_tile(TileOutput& t, AtomicWrites& writes) {
  if (!t.jpg_staged.empty()) return;
  stage_tile_from(t, writes, t.jpeg);
  t.jpeg.clear();
  t.jpeg.shrink_to_fit();
}

void remove_staged(TileOutput& t) {
  for (std::string* staged : {&t.jpg_staged, &t.label_staged}) {
    if (!staged->empty()) ::unlink(staged->c_str());
    staged->clear();
  }
  for (TileOutput::SideFile& side : t.side_files) {
    if (!side.staged.empty()) ::unlink(side.staged.c_str());
    side.staged.clear();
  }
}

namespace {

// Removes the side files renamed into place already.
void remove_placed_sides(const TileOutput& t) {
  for (const TileOutput::SideFile& side : t.side_files) {
    if (side.staged.empty()) ::unlink(side.target.c_str());
  }
}

}  // namespace

void commit_tile(TileOutput& t, PassObserver& observer) {
  StopSignalsHeld held;
  // The side files first: a reader that sees the picture sees them too.
  for (TileOutput::SideFile& side : t.side_files) {
    try {
      AtomicWrites::commit(side.staged, side.target);
      side.staged.clear();
    } catch (const OSError&) {
      ::unlink(side.staged.c_str());
      side.staged.clear();
      remove_placed_sides(t);
      remove_staged(t);
      throw;
    }
  }
  std::string* staged[2] = {&t.jpg_staged, &t.label_staged};
  const std::string* target[2] = {&t.jpg_out_file, &t.label_out_file};
  if (t.label_first) {
    std::swap(staged[0], staged[1]);
    std::swap(target[0], target[1]);
  }
  try {
    AtomicWrites::commit(*staged[0], *target[0]);
    staged[0]->clear();
  } catch (const OSError&) {
    staged[0]->clear();
    remove_staged(t);
    remove_placed_sides(t);
    throw;
  }
  if (!staged[1]->empty()) {
    try {
      AtomicWrites::commit(*staged[1], *target[1]);
      staged[1]->clear();
    } catch (const OSError&) {
      staged[1]->clear();
      remove_file(*target[0]);
      remove_placed_sides(t);
      throw;
    }
  }
  try {
    observer.tile_committed(t);
  } catch (const OSError&) {
    if (!t.label_out_file.empty()) remove_file(t.label_out_file);
    remove_file(t.jpg_out_file);
    remove_placed_sides(t);
    throw;
  }
}

}  // namespace morvell
