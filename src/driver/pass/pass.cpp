#include "driver/pass/pass.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "annotation/coco.h"
#include "driver/pass/aliasing.h"
#include "driver/pass/commit.h"
#include "driver/pass/live_progress.h"
#include "driver/pass/observers.h"
#include "driver/pass/parallel_pass.h"
#include "driver/pass/sample_work.h"
#include "driver/preview.h"
#include "driver/records.h"
#include "host/errors.h"
#include "host/paths.h"
#include "host/stop_signals.h"
#include "host/version.h"

namespace morvell {

namespace {

// Whether sample i of the list is drawn: the first samples of the run's
// block.
bool previewed(const Layout& layout, const SampleBlock& block, std::size_t i) {
  return !layout.recipe.preview_dir.empty() &&
         static_cast<std::int64_t>(i - block.first) <
             layout.recipe.preview_count;
}

// The one-thread pass over the samples of `block`: each tile is staged and
// committed as soon as it is made.
void run_sequential(const Layout& layout, const PassOptions& options,
                    const SampleBlock& block, PassObserver& observers,
                    const std::function<void()>& poll) {
  AtomicWrites writes;
  for (std::size_t i = block.first; i < block.end; ++i) {
    poll();
    observers.sample_begins(i);
    SampleWork w;
    w.preview = previewed(layout, block, i);
    std::optional<TileOutput> committing;  // kept for a failure's report
    try {
      compute_sample(layout, options, layout.names[i], poll, writes, w,
                     [&](TileOutput&& t) {
                       stage_tile(t, writes);
                       committing = std::move(t);
                       commit_tile(*committing, observers);
                       committing.reset();
                     });
    } catch (...) {
      observers.sample_ends(
          SampleEnd{w, true, committing ? &*committing : nullptr});
      throw;
    }
    observers.sample_ends(SampleEnd{w, false, nullptr});
  }
}

// Commits sample i as a worker computed it: its tiles in order, polling
// before each, then the failure it met, if it met one.
void commit_computed(std::size_t i, SampleWork& w, PassObserver& observers,
                     const std::function<void()>& poll) {
  observers.sample_begins(i);
  const TileOutput* committing = nullptr;  // kept for a failure's report
  try {
    for (TileOutput& t : w.tiles) {
      poll();
      committing = &t;
      commit_tile(t, observers);
      committing = nullptr;
    }
    if (w.error) std::rethrow_exception(w.error);
  } catch (...) {
    observers.sample_ends(SampleEnd{w, true, committing});
    throw;
  }
  observers.sample_ends(SampleEnd{w, false, nullptr});
}

// The pass over `block` on options.jobs threads where that is safe, else
// on one.
void run_samples(const Layout& layout, const PassOptions& options,
                 const SampleBlock& block, PassObserver& observers,
                 const std::function<void()>& poll) {
  ParallelPlan plan;
  if (options.jobs > 1 && block.end - block.first > 1) {
    plan = plan_parallel_pass(layout);
  }
  if (!plan.safe) {
    run_sequential(layout, options, block, observers, poll);
    return;
  }
  SampleBlock rest = block;
  {
    // The costs of the block's samples only.
    std::vector<std::uint64_t>& costs = plan.picture_bytes;
    costs.erase(costs.begin() + block.end, costs.end());
    costs.erase(costs.begin(), costs.begin() + block.first);
    AtomicWrites writes;
    const std::function<void()> no_poll = [] {};
    // A block of fewer samples than jobs shares the spare threads among
    // its pictures' streams.
    PassOptions each = options;
    each.jobs = std::max<int>(
        1, options.jobs / static_cast<int>(std::min<std::size_t>(
                              block.end - block.first, options.jobs)));
    ParallelPass pass(block, options.jobs, std::move(costs),
                      [&](std::size_t i, SampleWork& w) {
                        w.preview = previewed(layout, block, i);
                        compute_sample(layout, each, layout.names[i], no_poll,
                                       writes, w, [&](TileOutput&& t) {
                                         stage_tile(t, writes);
                                         w.tiles.push_back(std::move(t));
                                       });
                      });
    rest.first = pass.run(poll, [&](std::size_t i, SampleWork& w) {
      commit_computed(i, w, observers, poll);
    });
  }  // workers and what they held are gone
  // What is left after a sample that ran out of memory goes on one thread,
  // its pictures' streams too.
  PassOptions alone = options;
  alone.jobs = 1;
  run_sequential(layout, alone, rest, observers, poll);
}

// Sweeps every directory a run writes files to through temporaries: the
// output's, those of the tiles, and those of `sub/name` samples' tiles.
void remove_stale_temporaries_of(const Layout& layout) {
  std::set<std::string> dirs = {layout.out_dir, layout.jpg_out_dir,
                                layout.xml_out_dir};
  for (const std::string& entry : layout.names) {
    const std::string head = split_name(path_splitext(entry).first).first;
    if (head.empty()) continue;
    dirs.insert(path_join(layout.jpg_out_dir, head));
    dirs.insert(path_join(layout.xml_out_dir, head));
  }
  for (const std::string& dir : dirs) remove_stale_temporaries(dir);
}

}  // namespace

bool parallel_pass_is_safe(const Layout& layout) {
  return plan_parallel_pass(layout).safe;
}

void run_tile_pass(const Layout& layout, const PassOptions& options,
                   Console& console, const std::function<void()>& poll,
                   PassValues& values) {
  // A stop signal ends the pass as the host's interrupt does, at the next
  // poll; it is caught until the dataset file and the records are written
  // and closed (this is destroyed last).
  const StopSignalCatch catching;
  const std::function<void()> poll_or_stop = [&] {
    poll();
    throw_if_stopped();
  };
  // The number of samples is the whole list's, also in a shard.
  values.num = static_cast<std::int64_t>(layout.names.size());
  // A killed earlier run may have left temporary files of its tiles, of
  // its dataset file or of data.yaml.
  remove_stale_temporaries_of(layout);
  RunRecords records(layout);
  std::optional<CocoWriter> coco;
  if (layout.recipe.to == Format::kCoco) {
    coco.emplace(path_join(layout.out_dir, "annotations.json"), layout.classes,
                 CocoInfo{kVersion, layout.recipe.describe(), layout.splits});
  }
  // A shard walks its block only; the positions stay the whole list's.
  const SampleBlock block =
      shard_block(layout.names.size(), layout.recipe.shard);
  std::optional<PreviewSet> previews;
  if (!layout.recipe.preview_dir.empty()) {
    previews.emplace(layout.recipe.preview_dir,
                     shard_file("index.html", layout.recipe.shard));
  }
  LiveProgress live(options.live_fd,
                    static_cast<std::int64_t>(block.end - block.first),
                    options.live_shares_stdout);
  LiveConsole live_console(console, live);
  const std::function<void()> live_poll = [&] {
    poll_or_stop();
    live.tick();
  };
  Console& out = options.live_fd >= 0 ? live_console : console;
  const std::function<void()>& polled =
      options.live_fd >= 0 ? live_poll : poll_or_stop;

  // Those that may refuse a tile first, so that the others count exactly
  // the tiles in place (driver/pass/observers.h).
  PassObservers observers;
  std::optional<CocoObserver> coco_observer;
  if (coco) observers.add(coco_observer.emplace(*coco));
  RecordsObserver records_observer(records);
  observers.add(records_observer);
  CountsObserver counts_observer(values.counts);
  observers.add(counts_observer);
  std::optional<PreviewObserver> preview_observer;
  if (previews) observers.add(preview_observer.emplace(*previews));
  ValuesObserver values_observer(values);
  observers.add(values_observer);
  ProgressLines progress_lines(out, values.num);
  observers.add(progress_lines);
  try {
    run_samples(layout, options, block, observers, polled);
  } catch (...) {
    live.finish();
    // A failed run's dataset file names the tiles it left, and the page
    // shows the samples drawn before the failure; the failure itself is
    // what the run reports, even where those files cannot be written.
    if (coco) {
      try {
        coco->finish();
      } catch (const Error&) {
      }
    }
    if (previews) {
      try {
        previews->write_index();
      } catch (const Error&) {
      }
    }
    throw;
  }
  live.finish();
  if (coco) coco->finish();
  if (previews) previews->write_index();
}

}  // namespace morvell
