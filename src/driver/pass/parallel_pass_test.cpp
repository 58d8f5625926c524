#include "driver/pass/parallel_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/errors.h"
#include "host/paths.h"
#include "test_support/temp_dir.h"

namespace morvell {
namespace {

using std::chrono::milliseconds;

// How a made-up sample behaves on a worker.
struct FakeSample {
  int compute_ms = 0;
  std::vector<std::size_t> after;  // samples it waits to see finished first
  int tiles = 1;
  enum Failure { kNone, kBadAlloc, kMemoryError, kValueError } fails = kNone;
  std::uint64_t cost = 1;
};

// Samples whose work is real staged files in a temporary directory
// ("s3-0.staged"), which the commit renames into place ("s3-0.jpg"). It
// records the order in which workers finish and the committer commits, and
// how many samples were computed but not yet committed at most.
class FakePass {
 public:
  explicit FakePass(std::vector<FakeSample> samples)
      : samples_(std::move(samples)) {}

  std::vector<std::uint64_t> costs(const SampleBlock& block) const {
    std::vector<std::uint64_t> c;
    for (std::size_t i = block.first; i < block.end; ++i) {
      c.push_back(samples_[i].cost);
    }
    return c;
  }

  ParallelPass::Compute compute() {
    return [this](std::size_t i, SampleWork& w) {
      const FakeSample& s = samples_[i];
      std::this_thread::sleep_for(milliseconds(s.compute_ms));
      {
        // Bounded, so that a pass that never takes them fails, not hangs.
        std::unique_lock<std::mutex> lock(mutex_);
        finished_cv_.wait_for(lock, milliseconds(10000), [&] {
          return std::all_of(
              s.after.begin(), s.after.end(), [&](std::size_t k) {
                return std::count(finished_.begin(), finished_.end(), k) != 0;
              });
        });
      }
      w.name = "s" + std::to_string(i);
      for (int k = 0; k < s.tiles; ++k) {
        TileOutput t;
        t.new_name = w.name + "-" + std::to_string(k);
        t.jpg_out_file = tmp_ / (t.new_name + ".jpg");
        t.jpg_staged = tmp_.write(t.new_name + ".staged", "tile");
        t.staged_bytes = 4;
        w.tiles.push_back(std::move(t));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_.push_back(i);
        ++computed_;
        ahead_ = std::max(ahead_, computed_ - committed_);
      }
      finished_cv_.notify_all();
      switch (s.fails) {
        case FakeSample::kNone:
          break;
        case FakeSample::kBadAlloc:
          throw std::bad_alloc();
        case FakeSample::kMemoryError:
          throw MemoryError("");
        case FakeSample::kValueError:
          throw ValueError("sample " + std::to_string(i));
      }
    };
  }

  // Renames the sample's staged tiles into place, after `commit_ms` (and,
  // with `all_first`, once every sample is computed); a sample that failed
  // throws its failure once its tiles are in place, as the pass does.
  ParallelPass::Commit commit(int commit_ms = 0, bool all_first = false) {
    return [this, commit_ms, all_first](std::size_t i, SampleWork& w) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (all_first) {
          finished_cv_.wait_for(lock, milliseconds(10000), [&] {
            return finished_.size() == samples_.size();
          });
        }
        committed_order_.push_back(i);
        ++committed_;
        names_.push_back(w.name);
      }
      std::this_thread::sleep_for(milliseconds(commit_ms));
      for (TileOutput& t : w.tiles) {
        AtomicWrites::commit(t.jpg_staged, t.jpg_out_file);
        t.jpg_staged.clear();
      }
      if (w.error) std::rethrow_exception(w.error);
    };
  }

  // Fails the test rather than hang where the pass stalls.
  std::function<void()> poll() {
    const auto deadline =
        std::chrono::steady_clock::now() + milliseconds(10000);
    return [deadline] {
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("stalled");
      }
    };
  }

  // The directory's files of each kind, sorted.
  std::vector<std::string> files(const std::string& ext) const {
    std::vector<std::string> found;
    for (const std::string& e : list_dir(tmp_.path())) {
      if (e.size() > ext.size() &&
          e.compare(e.size() - ext.size(), ext.size(), ext) == 0) {
        found.push_back(e);
      }
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  std::vector<std::string> expected_placed(const SampleBlock& committed) const {
    std::vector<std::string> placed;
    for (std::size_t i = committed.first; i < committed.end; ++i) {
      for (int k = 0; k < samples_[i].tiles; ++k) {
        placed.push_back("s" + std::to_string(i) + "-" + std::to_string(k) +
                         ".jpg");
      }
    }
    std::sort(placed.begin(), placed.end());
    return placed;
  }

  std::vector<std::size_t> finished() const { return finished_; }
  std::vector<std::size_t> committed_order() const { return committed_order_; }
  std::vector<std::string> names() const { return names_; }
  std::size_t most_ahead() const { return ahead_; }

 private:
  testing::TempDir tmp_;
  std::vector<FakeSample> samples_;
  std::mutex mutex_;
  std::condition_variable finished_cv_;
  std::vector<std::size_t> finished_, committed_order_;
  std::vector<std::string> names_;
  std::size_t computed_ = 0, committed_ = 0, ahead_ = 0;
};

std::vector<std::size_t> range(std::size_t first, std::size_t end) {
  std::vector<std::size_t> r;
  for (std::size_t i = first; i < end; ++i) r.push_back(i);
  return r;
}

std::vector<FakeSample> timed(std::vector<int> compute_ms) {
  std::vector<FakeSample> s;
  for (int ms : compute_ms) {
    s.emplace_back();
    s.back().compute_ms = ms;
  }
  return s;
}

// Whatever order the workers finish in, the committer gets the samples in
// list order, each with its own work, and every tile ends in place.
TEST(ParallelPassTest, CommitsInListOrderWhateverOrderWorkersFinish) {
  // Samples that wait for others to finish first (FakeSample::after).
  const auto waiting =
      [](std::size_t n,
         std::vector<std::pair<std::size_t, std::size_t>> waits) {
        std::vector<FakeSample> s(n);
        for (const auto& [sample, first] : waits)
          s[sample].after.push_back(first);
        return s;
      };
  std::vector<FakeSample> costly_last = waiting(8, {{1, 7}});
  costly_last.back().cost = 100;  // taken second, before 1
  std::vector<FakeSample> tiles = waiting(6, {{0, 2}, {3, 4}});
  tiles[1].tiles = tiles[3].tiles = 0;
  tiles[2].tiles = 5;
  struct Case {
    const char* what;
    int jobs;
    std::vector<FakeSample> samples;
    SampleBlock block;
  };
  const Case cases[] = {
      {"first finished last", 4, waiting(8, {{0, 1}, {0, 2}, {0, 3}}), {0, 8}},
      {"by turns", 3, waiting(6, {{0, 1}, {2, 3}, {4, 5}}), {0, 6}},
      {"costly last taken early", 3, costly_last, {0, 8}},
      {"tiles of their own", 3, tiles, {0, 6}},
      {"a block of the list", 2, waiting(8, {{3, 5}}), {3, 6}},
      {"more jobs than samples", 8, waiting(3, {{0, 2}}), {0, 3}},
  };
  for (const Case& c : cases) {
    FakePass fake(c.samples);
    std::size_t end = 0;
    {
      ParallelPass pass(c.block, c.jobs, fake.costs(c.block), fake.compute());
      end = pass.run(fake.poll(), fake.commit());
    }
    EXPECT_EQ(end, c.block.end) << c.what;
    EXPECT_EQ(fake.committed_order(), range(c.block.first, c.block.end))
        << c.what;
    std::vector<std::string> names;
    for (std::size_t i = c.block.first; i < c.block.end; ++i) {
      names.push_back("s" + std::to_string(i));
    }
    EXPECT_EQ(fake.names(), names) << c.what;
    // The fixture does what it is about.
    EXPECT_NE(fake.finished(), range(c.block.first, c.block.end)) << c.what;
    EXPECT_EQ(fake.files(".jpg"), fake.expected_placed(c.block)) << c.what;
    EXPECT_EQ(fake.files(".staged"), std::vector<std::string>()) << c.what;
  }
}

// Workers stop taking samples ahead while those waiting hold what the
// limits allow, yet always take the one the committer waits for, so a
// limit too small to hold even one sample slows the pass and never stalls
// it. Samples here have one tile: two files, 4 bytes.
TEST(ParallelPassTest, HeldLimitsBoundWhatWaitsWithoutStalling) {
  constexpr std::size_t kMany = std::size_t{1} << 40;
  struct Case {
    const char* what;
    HeldLimits limits;
    std::size_t most_ahead;  // computed and not yet committed
  };
  const int jobs = 4;
  const Case cases[] = {
      // Only the awaited sample is taken (two at once where a worker ends
      // the next before the committer counts the one it took).
      {"nothing may wait", {0, 0, 0}, 2},
      // Others are taken only while no sample waits: at most one a worker
      // beside the one the committer took.
      {"no memory", {1, kMany, kMany}, 1 + jobs},
      {"no staged file", {kMany, 1, kMany}, 1 + jobs},
      {"no staged byte", {kMany, kMany, 1}, 1 + jobs},
      // Others are taken only while one sample waits.
      {"one sample's files", {kMany, 3, kMany}, 2 + jobs},
      {"one sample's bytes", {kMany, kMany, 5}, 2 + jobs},
  };
  const std::size_t n = 24;
  const SampleBlock block{0, n};
  for (const Case& c : cases) {
    FakePass fake(timed(std::vector<int>(n, 0)));
    std::size_t end = 0;
    {
      ParallelPass pass(block, jobs, fake.costs(block), fake.compute(),
                        c.limits);
      end = pass.run(fake.poll(), fake.commit(5));
    }
    EXPECT_EQ(end, n) << c.what;
    EXPECT_EQ(fake.committed_order(), range(0, n)) << c.what;
    EXPECT_LE(fake.most_ahead(), c.most_ahead) << c.what;
    EXPECT_EQ(fake.files(".staged"), std::vector<std::string>()) << c.what;
  }
  // Without a binding limit the same samples run far ahead of the commits:
  // the bounds above are the limits' doing.
  FakePass fake(timed(std::vector<int>(n, 0)));
  {
    ParallelPass pass(block, jobs, fake.costs(block), fake.compute());
    pass.run(fake.poll(), fake.commit(0, true));
  }
  EXPECT_EQ(fake.most_ahead(), n);
}

// A sample that runs out of memory is handed back to be computed again
// alone: the samples before it are committed, it and every sample computed
// beyond it are dropped with their staged files, and the workers stop. Any
// other failure is the sample's own and goes to its commit, and one thrown
// there (or by the poll) ends the pass leaving no staged file.
TEST(ParallelPassTest, OutOfMemoryIsHandedBackOtherFailuresAreCommitted) {
  struct Case {
    const char* what;
    std::size_t at;
    FakeSample::Failure fails;
    std::size_t end;     // what run() returns, where it returns
    const char* throws;  // what run() throws, else nullptr
  };
  const Case cases[] = {
      {"bad_alloc", 3, FakeSample::kBadAlloc, 3, nullptr},
      {"MemoryError", 3, FakeSample::kMemoryError, 3, nullptr},
      {"at the first sample", 0, FakeSample::kMemoryError, 0, nullptr},
      {"at the last sample", 9, FakeSample::kBadAlloc, 9, nullptr},
      {"ValueError", 3, FakeSample::kValueError, 0, "sample 3"},
  };
  const std::size_t n = 10;
  for (const Case& c : cases) {
    std::vector<FakeSample> samples = timed(std::vector<int>(n, 0));
    for (std::size_t i = 0; i < n; ++i) {
      samples[i].compute_ms = i > c.at ? 0 : 20;  // the later ones run ahead
    }
    samples[c.at].fails = c.fails;
    samples[c.at].tiles = 2;  // staged before it failed
    FakePass fake(samples);
    std::size_t end = 0;
    std::string thrown;
    {
      ParallelPass pass(SampleBlock{0, n}, 4, fake.costs({0, n}),
                        fake.compute());
      try {
        end = pass.run(fake.poll(), fake.commit());
      } catch (const Error& e) {
        thrown = e.what();
      }
    }
    const std::vector<std::string> none;
    if (c.throws != nullptr) {
      EXPECT_EQ(thrown, c.throws) << c.what;
      // The failed sample's tiles were committed before its failure.
      EXPECT_EQ(fake.committed_order(), range(0, c.at + 1)) << c.what;
      EXPECT_EQ(fake.files(".jpg"), fake.expected_placed({0, c.at + 1}))
          << c.what;
    } else {
      EXPECT_EQ(thrown, "") << c.what;
      EXPECT_EQ(end, c.end) << c.what;
      EXPECT_EQ(fake.committed_order(), range(0, c.at)) << c.what;
      EXPECT_EQ(fake.files(".jpg"), fake.expected_placed({0, c.at})) << c.what;
    }
    EXPECT_EQ(fake.files(".staged"), none) << c.what;
  }
}

// A poll that throws (the host's interrupt, a stop signal) ends the pass
// before the next sample's commit; what workers computed ahead leaves no
// staged file.
TEST(ParallelPassTest, APollThatThrowsEndsThePass) {
  const std::size_t n = 12;
  FakePass fake(timed(std::vector<int>(n, 0)));
  std::size_t polls = 0;
  bool stopped = false;
  {
    ParallelPass pass(SampleBlock{0, n}, 4, fake.costs({0, n}), fake.compute());
    try {
      pass.run(
          [&] {
            if (++polls == 5) throw std::runtime_error("stop");
          },
          fake.commit(2));
    } catch (const std::runtime_error&) {
      stopped = true;
    }
  }
  EXPECT_TRUE(stopped);
  const std::vector<std::size_t> committed = fake.committed_order();
  ASSERT_LT(committed.size(), n);
  EXPECT_EQ(committed, range(0, committed.size()));
  EXPECT_EQ(fake.files(".jpg"), fake.expected_placed({0, committed.size()}));
  EXPECT_EQ(fake.files(".staged"), std::vector<std::string>());
}

}  // namespace
}  // namespace morvell
