#include "driver/pass/raster_parallel.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/pass/commit.h"

namespace morvell {

namespace {

// How long the calling thread waits for a tile before it polls again.
constexpr std::chrono::milliseconds kPollEvery{50};

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// What one raster's readers may hold together beside the block cache, so
// that its memory does not grow with the machine's cores. A reader holds
// its window, its encoded tile, its encoder's buffers and the blocks of its
// window in GDAL's cache: under four windows of BGR pixels (10.6 MB a
// reader for 1024 px JPEG tiles of a 50,000 px tiled raster, DEFLATE or
// JPEG, measured by peak RSS at 2 to 15 readers).
constexpr std::int64_t kReadersBytes = std::int64_t{256} << 20;
constexpr std::int64_t kWindowsPerReader = 4;

// A row of tiles of a tiled raster is dealt out in runs, about this many
// to a thread, so that the threads end together: the last run taken is
// short. Neighbouring runs read the blocks they share once each.
constexpr std::int64_t kRunsPerThread = 16;

// How far the readers may run ahead of the tile the calling thread waits
// for, in runs a thread: the tiles read but not yet handed on stay few, so
// that the memory they and their allocations hold does not grow with the
// raster when the calling thread's commits are the slower side.
constexpr std::size_t kLeadRunsPerThread = 2;

// One tile to write, as the threads leave it.
struct TileJob {
  TileOutput tile;  // staged once done, unless blank or failed
  bool done = false;
  bool blank = false;
  std::exception_ptr failed;
};

// What the reading threads and the calling thread share, under `m`.
struct Shared {
  const Layout* layout = nullptr;
  std::string path;  // the raster's file
  std::int64_t width = 0;
  std::int64_t block_columns = 1;
  const std::shared_ptr<const MapPlace>* place = nullptr;
  AtomicWrites* writes = nullptr;
  bool nodata = false;
  std::vector<TileJob> jobs;
  // Runs of tiles, each taken whole by one thread: a run lies in one band
  // (the tiles whose first row lies in one row of the file's blocks).
  std::vector<std::size_t> run_starts;  // into jobs; then jobs.size()

  std::mutex m;
  std::condition_variable done_cv;
  std::condition_variable lead_cv;  // `waited` moved on, or a stop
  std::size_t lead = kNone;         // tiles a run may start past `waited`
  std::size_t waited = 0;           // the tile the calling thread waits for
  int held_back = 0;                // readers waiting for `waited`
  std::size_t next_run = 0;         // the next run a thread takes
  std::size_t failed_run = kNone;   // runs past it are not needed
  bool stopped = false;             // the calling thread is gone
};

// Whether a reader may take the next run, if any is left (under s.m).
bool may_start(const Shared& s) {
  return s.next_run + 1 >= s.run_starts.size() ||
         s.run_starts[s.next_run] <= s.waited + s.lead;
}

// A reading thread's own buffers, reused from tile to tile so that they
// are not allocated and faulted in afresh for each.
struct ThreadStorage {
  cv::Mat window;
  std::string encoded;
};

// Reads, tests and encodes tile k into s->jobs[k], and stages it.
void make_tile(Shared* s, RasterFile& raster, ThreadStorage& mine,
               std::size_t k) {
  const Recipe& recipe = s->layout->recipe;
  TileJob& job = s->jobs[k];
  bool blank = false;
  const cv::Mat window =
      raster.read(job.tile.position, recipe.pad_value,
                  s->nodata ? &blank : nullptr, &mine.window);
  job.blank = blank;
  if (blank) return;
  mine.encoded.clear();
  job.tile.jpeg.swap(mine.encoded);
  encode_raster_tile(recipe, *s->place, window, job.tile);
  job.tile.jpeg.swap(mine.encoded);
  stage_tile_from(job.tile, *s->writes, mine.encoded);
  // The side files' texts are on disk: their memory is let go, rather
  // than held by every tile to the sample's end.
  for (TileOutput::SideFile& side : job.tile.side_files) {
    std::string().swap(side.text);
  }
}

// A reading thread: its own dataset, then run after run until none is
// left, one before it failed, or the calling thread is gone.
void read_runs(Shared* s) {
  // Signals are for the calling thread, which polls.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_ptr<RasterFile> raster;
  ThreadStorage mine;
  std::exception_ptr opened;
  try {
    raster =
        std::make_unique<RasterFile>(s->path, s->layout->recipe.rescale, false);
  } catch (...) {
    opened = std::current_exception();
  }
  const std::size_t runs = s->run_starts.size() - 1;
  for (;;) {
    std::size_t run = 0;
    {
      std::unique_lock<std::mutex> lock(s->m);
      ++s->held_back;
      s->lead_cv.wait(lock, [&] { return s->stopped || may_start(*s); });
      --s->held_back;
      if (s->stopped || s->next_run >= runs || s->next_run > s->failed_run) {
        return;
      }
      run = s->next_run++;
    }
    const std::size_t first = s->run_starts[run];
    const std::size_t end = s->run_starts[run + 1];
    // The run's rows and columns; a run of one row of tiles lets go of the
    // blocks left of its next tile as it goes, any run of those it crossed
    // at its end.
    std::int64_t top = s->jobs[first].tile.position.y1, bottom = top;
    std::int64_t right = 0;
    bool one_row = true;
    for (std::size_t k = first; k < end; ++k) {
      const TilePosition& p = s->jobs[k].tile.position;
      bottom = std::max(bottom, p.y2);
      right = std::max(right, p.x2);
      one_row = one_row && p.y1 == top;
    }
    const std::int64_t past =
        std::min(s->width, (right + s->block_columns - 1) / s->block_columns *
                               s->block_columns);
    // The blocks left of it are let go.
    std::int64_t released = s->jobs[first].tile.position.x1;
    for (std::size_t k = first; k < end; ++k) {
      {
        std::lock_guard<std::mutex> lock(s->m);
        if (s->stopped || run > s->failed_run) return;
      }
      std::exception_ptr failed = opened;
      if (!failed) {
        try {
          make_tile(s, *raster, mine, k);
          const std::int64_t to = k + 1 < end && one_row
                                      ? s->jobs[k + 1].tile.position.x1
                                  : k + 1 == end ? past
                                                 : released;
          raster->release_blocks(released, to, top, bottom);
          released = std::max(released, to);
        } catch (...) {
          failed = std::current_exception();
        }
      }
      {
        std::lock_guard<std::mutex> lock(s->m);
        s->jobs[k].failed = failed;
        s->jobs[k].done = true;
        if (failed) s->failed_run = std::min(s->failed_run, run);
      }
      s->done_cv.notify_all();
      if (failed) return;
    }
  }
}

// The reading threads, stopped and joined when it ends, and the staged
// files of the tiles not handed on removed.
class Readers {
 public:
  Readers(Shared* s, int count) : s_(s) {
    for (int t = 0; t < count; ++t) threads_.emplace_back(read_runs, s);
  }
  ~Readers() {
    {
      std::lock_guard<std::mutex> lock(s_->m);
      s_->stopped = true;
    }
    s_->lead_cv.notify_all();
    for (std::thread& t : threads_) t.join();
    for (std::size_t k = handed_on; k < s_->jobs.size(); ++k) {
      remove_staged(s_->jobs[k].tile);
    }
  }
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  std::size_t handed_on = 0;  // the jobs before it are emit's

 private:
  Shared* s_;
  std::vector<std::thread> threads_;
};

// Tile k once a thread is done with it, polling while it waits; its
// failure thrown.
TileJob& wait_for(Shared* s, std::size_t k, const std::function<void()>& poll) {
  std::unique_lock<std::mutex> lock(s->m);
  if (k > s->waited) {
    s->waited = k;
    if (s->held_back > 0 && may_start(*s)) s->lead_cv.notify_all();
  }
  while (
      !s->done_cv.wait_for(lock, kPollEvery, [&] { return s->jobs[k].done; })) {
    lock.unlock();
    poll();
    lock.lock();
  }
  if (s->jobs[k].failed) std::rethrow_exception(s->jobs[k].failed);
  return s->jobs[k];
}

}  // namespace

bool raster_tiles_in_parallel(const Layout& layout,
                              const std::function<void()>& poll,
                              AtomicWrites& writes, SampleWork& w,
                              const EmitTile& emit, const RasterFile& raster,
                              const Tiling& tiling,
                              const std::shared_ptr<const MapPlace>& place,
                              int threads) {
  if (threads < 2) return false;
  Shared s;
  s.layout = &layout;
  s.path = w.jpg_in_file;
  s.width = raster.width();
  s.block_columns = std::max<std::int64_t>(1, raster.block_columns());
  s.place = &place;
  s.writes = &writes;
  s.nodata = raster.has_nodata();
  // The tiles to write, as one thread finds them, every one taken for
  // holding pixels: the nodata test is the threads' own. A stop is met
  // while they are read.
  {
    SampleWork plan = w;
    plan.preview = false;
    const BlankTile not_blank = [](const TilePosition&) { return false; };
    try {
      clip_tiles(
          layout, tiling, [] {}, plan,
          [&](TileOutput&& t) {
            s.jobs.emplace_back();
            s.jobs.back().tile = std::move(t);
          },
          nullptr, s.nodata ? not_blank : BlankTile());
    } catch (...) {
      return false;
    }
  }
  if (s.jobs.size() <= static_cast<std::size_t>(threads)) return false;
  // Bands: the tiles whose first row lies in one row of the file's blocks,
  // which their windows mostly share.
  const std::int64_t block_rows =
      std::max<std::int64_t>(1, raster.block_rows());
  std::int64_t widest = 0, tallest = 0;
  std::vector<std::size_t> band_starts;
  for (std::size_t k = 0; k < s.jobs.size(); ++k) {
    const TilePosition& p = s.jobs[k].tile.position;
    widest = std::max(widest, p.x2 - p.x1);
    tallest = std::max(tallest, p.y2 - p.y1);
    if (k == 0 ||
        p.y1 / block_rows != s.jobs[k - 1].tile.position.y1 / block_rows) {
      band_starts.push_back(k);
    }
  }
  band_starts.push_back(s.jobs.size());
  // Runs: a band of one row of tiles whose blocks are narrower than the
  // raster is cut into runs of about `length` tiles; another band (several
  // rows of tiles crossing the same blocks, or strips that span the width)
  // is one run, so that its blocks are decoded once.
  const std::int64_t length = std::max<std::int64_t>(
      1, static_cast<std::int64_t>(s.jobs.size()) / (kRunsPerThread * threads));
  for (std::size_t b = 0; b + 1 < band_starts.size(); ++b) {
    const std::size_t first = band_starts[b], end = band_starts[b + 1];
    const bool one_row =
        s.jobs[first].tile.position.y1 == s.jobs[end - 1].tile.position.y1;
    const std::int64_t tiles = static_cast<std::int64_t>(end - first);
    const std::int64_t cuts = one_row && s.block_columns < s.width
                                  ? (tiles + length - 1) / length
                                  : 1;
    for (std::int64_t c = 0; c < cuts; ++c) {
      s.run_starts.push_back(first +
                             static_cast<std::size_t>(tiles * c / cuts));
    }
  }
  const std::size_t runs = s.run_starts.size();
  s.run_starts.push_back(s.jobs.size());
  // Each thread keeps the blocks its row of windows crosses in the cache:
  // no more threads than it holds (a striped raster's strips span its
  // width), else they would decode each other's blocks again and again.
  const std::int64_t per_thread =
      std::max<std::int64_t>(1, raster.row_cache_bytes(widest, tallest));
  const std::int64_t held = raster_cache_bytes() / per_thread;
  // And no more than the readers' budget affords.
  const std::int64_t afforded =
      kReadersBytes /
      std::max<std::int64_t>(1, kWindowsPerReader * widest * tallest * 3);
  const int count = static_cast<int>(std::min<std::int64_t>(
      {std::int64_t{threads}, static_cast<std::int64_t>(runs), held,
       afforded}));
  if (count < 2) return false;
  // The runs are about equal: a reader may start one while those of the
  // runs before it that all threads could hold are not yet handed on.
  s.lead = std::max<std::size_t>(1, s.jobs.size() * kLeadRunsPerThread *
                                        static_cast<std::size_t>(count) / runs);
  Readers readers(&s, count);
  // The tiles met in index order as one thread meets them: the nodata
  // test and the tile's files are the threads'.
  std::size_t next = 0, at = 0;
  BlankTile blank;
  if (s.nodata) {
    blank = [&](const TilePosition&) {
      at = next++;
      return wait_for(&s, at, poll).blank;
    };
  }
  clip_tiles(
      layout, tiling, poll, w,
      [&](TileOutput&&) {
        if (!s.nodata) at = next++;
        TileJob& job = wait_for(&s, at, poll);
        readers.handed_on = at + 1;
        emit(std::move(job.tile));
      },
      nullptr, blank);
  return true;
}

}  // namespace morvell
