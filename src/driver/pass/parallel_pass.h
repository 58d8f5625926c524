// The parallel pass's scheduler: samples computed ahead by worker threads
// and committed in list order by the calling thread, so that the files,
// the lines and the first failure are those of one thread.
//
// Workers take samples in TakeOrder (driver/pass/take_order.h: by turns
// the costliest of the next ones and the first not yet taken) for as long
// as what the computed samples hold while they wait stays within
// HeldLimits; the sample the committer waits for is always taken first, so
// the pass cannot stall. Workers block every signal: signals are for the
// calling thread, which polls while it waits. Samples computed but never
// committed (the pass failed or stopped first) leave no staged file.
//
// A sample that runs out of memory while others are computed beside it is
// not failed for that: run() stops the workers there and hands the sample
// back to the caller, which computes it again alone, as one thread would.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/pass/sample_work.h"
#include "driver/pass/take_order.h"
#include "driver/recipe.h"

namespace morvell {

// What samples computed ahead may hold while they wait for the committer.
// A sample waiting for its commit holds only names in memory and its tiles
// in staged temporary files, so the bound is on those, not on a count of
// samples: one slow picture must not idle the workers behind it.
struct HeldLimits {
  std::size_t memory_bytes = std::size_t{64} << 20;
  std::size_t staged_files = 16384;
  std::size_t staged_bytes = std::size_t{2} << 30;
};

class ParallelPass {
 public:
  // Computes sample i on a worker thread into `work`, its tiles staged
  // (SampleWork::tiles). What it throws is the sample's failure, kept in
  // SampleWork::error for the committer.
  using Compute = std::function<void(std::size_t i, SampleWork& work)>;
  // Commits sample i on the calling thread; may throw to end the pass.
  // Staged files it leaves in `work` are removed after it.
  using Commit = std::function<void(std::size_t i, SampleWork& work)>;

  // The samples of `block` on `jobs` workers; costs[k] is the cost of
  // sample block.first + k (its picture file's size).
  ParallelPass(const SampleBlock& block, int jobs,
               std::vector<std::uint64_t> costs, Compute compute,
               HeldLimits limits = HeldLimits());
  ~ParallelPass();
  ParallelPass(const ParallelPass&) = delete;
  ParallelPass& operator=(const ParallelPass&) = delete;

  // Commits the block's samples in order, calling `poll` before each and
  // while it waits for one. Returns the block's end when all are done, or
  // the first that ran out of memory (Error of kind kMemory, or
  // std::bad_alloc): its work is dropped and the workers stopped, so that
  // the caller computes it again alone rather than fail for the memory that
  // other samples held then. What `poll` or `commit` throws ends it.
  std::size_t run(const std::function<void()>& poll, const Commit& commit);

 private:
  struct Held {
    std::size_t memory = 0, files = 0, bytes = 0;
  };
  struct Done {
    SampleWork work;
    Held held;
  };

  bool may_take() const;
  void work();
  SampleWork take(std::size_t i, const std::function<void()>& poll);
  void stop_workers();
  void drop_done();

  const int jobs_;
  const Compute compute_;
  const HeldLimits limits_;
  const SampleBlock block_;  // the samples of the pass
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable ready_, space_;
  std::map<std::size_t, Done> done_;  // computed, not yet committed
  Held held_;                         // the sum over done_
  TakeOrder order_;                   // which sample a worker takes next
  std::size_t committed_;             // samples taken by the committer
  bool stop_ = false;
};

}  // namespace morvell
