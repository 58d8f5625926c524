#include "driver/pass/parallel_pass.h"

#include <signal.h>

#include <chrono>
#include <exception>
#include <new>
#include <utility>

#include "driver/pass/commit.h"
#include "host/errors.h"

namespace morvell {

namespace {

// How far ahead of the first sample not yet taken a worker looks for the
// costliest one, per job: far enough that the big pictures near the end of
// a list start while there is still other work beside them (on the mixed
// benchmark set, 16 left most of the idle tail, 32 and more none).
constexpr std::size_t kLookaheadPerJob = 32;

// The memory a computed sample holds while it waits: its names, and the
// names of its staged tiles.
std::size_t memory_held(const SampleWork& w) {
  std::size_t n = sizeof(SampleWork) + w.name.capacity() + w.ext.capacity() +
                  w.jpg_in_file.capacity() + w.label_in_file.capacity() +
                  w.preview_png.capacity();
  for (const TileOutput& t : w.tiles) {
    n += sizeof(TileOutput) + t.new_name.capacity() +
         t.label_out_file.capacity() + t.jpg_out_file.capacity() +
         t.jpg_staged.capacity() + t.label_staged.capacity() +
         t.objects.capacity() * sizeof(KeptObject);
  }
  return n;
}

// Whether a sample's failure is a lack of memory.
bool out_of_memory(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.kind() == ErrorKind::kMemory;
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    return false;
  }
}

void remove_staged(SampleWork& w) {
  for (TileOutput& t : w.tiles) remove_staged(t);
}

}  // namespace

ParallelPass::ParallelPass(const SampleBlock& block, int jobs,
                           std::vector<std::uint64_t> costs, Compute compute,
                           HeldLimits limits)
    : jobs_(jobs),
      compute_(std::move(compute)),
      limits_(limits),
      block_(block),
      order_(block.first, std::move(costs),
             kLookaheadPerJob * static_cast<std::size_t>(jobs)),
      committed_(block.first) {}

ParallelPass::~ParallelPass() {
  stop_workers();
  drop_done();
}

void ParallelPass::drop_done() {
  for (auto& [i, d] : done_) remove_staged(d.work);
  done_.clear();
}

std::size_t ParallelPass::run(const std::function<void()>& poll,
                              const Commit& commit) {
  for (int k = 0; k < jobs_; ++k) {
    workers_.emplace_back([this] { work(); });
  }
  for (std::size_t i = block_.first; i < block_.end; ++i) {
    poll();
    SampleWork w = take(i, poll);
    if (w.error && out_of_memory(w.error)) {
      remove_staged(w);
      stop_workers();
      drop_done();
      return i;
    }
    struct Cleanup {
      SampleWork& w;
      ~Cleanup() { remove_staged(w); }
    } cleanup{w};
    commit(i, w);
  }
  stop_workers();
  return block_.end;
}

// Whether a worker may take a sample now (the lock held).
bool ParallelPass::may_take() const {
  // The one the committer awaits is taken first.
  if (committed_ < block_.end && !order_.taken(committed_)) return true;
  return held_.memory < limits_.memory_bytes &&
         held_.files < limits_.staged_files &&
         held_.bytes < limits_.staged_bytes;
}

void ParallelPass::work() {
  // Signals are for the calling thread, which polls the host for them:
  // a blocked write of its own is interrupted by them, never a worker.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    std::size_t i;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      space_.wait(lock,
                  [&] { return stop_ || order_.all_taken() || may_take(); });
      if (stop_ || order_.all_taken()) return;
      i = order_.take(committed_);
    }
    // The tiles are written to temporary files here, in parallel; a
    // failure to write one is the sample's failure at that tile, as it
    // would be for the committer. Only the renames are left to it.
    SampleWork w;
    try {
      compute_(i, w);
    } catch (...) {
      w.error = std::current_exception();
    }
    Held held;
    for (const TileOutput& t : w.tiles) {
      held.bytes += t.staged_bytes;
      held.files += 2;
    }
    held.memory = memory_held(w);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_.memory += held.memory;
      held_.files += held.files;
      held_.bytes += held.bytes;
      done_.emplace(i, Done{std::move(w), held});
    }
    ready_.notify_all();
  }
}

// The computed sample i, polling the host while it is not ready.
SampleWork ParallelPass::take(std::size_t i,
                              const std::function<void()>& poll) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto ready = [&] { return done_.count(i) != 0; };
  while (!ready()) {
    if (ready_.wait_for(lock, std::chrono::milliseconds(50), ready)) break;
    lock.unlock();
    poll();
    lock.lock();
  }
  auto node = done_.extract(i);
  const Held& held = node.mapped().held;
  held_.memory -= held.memory;
  held_.files -= held.files;
  held_.bytes -= held.bytes;
  committed_ = i + 1;
  lock.unlock();
  space_.notify_all();
  return std::move(node.mapped().work);
}

void ParallelPass::stop_workers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  space_.notify_all();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

}  // namespace morvell
