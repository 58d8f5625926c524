// The per-image tile pass: for every sample in list order, the picture is
// read once and tiled as the recipe says; each tile that keeps a box (or
// an empty tile that --keep-empty picks) is written as a picture and an
// annotation named "{name}-{idx}", whose <size> and <filename> describe the
// tile, and one progress line per sample goes to the console. The list and
// the manifest (driver/records.h) get a line per tile as it is committed.
//
// Each sample's annotation is parsed once, at its first tile, and every
// tile clips its own copy, so each tile starts from the annotation as
// stored. Failures are the host's error kinds and end the pass; files
// written for earlier tiles and samples stay. A tile's two files appear
// whole, the picture first: a tile whose picture or annotation cannot be
// written leaves neither behind, and a run stopped by a signal leaves at
// worst temporary files (".morvell-tmp-*"), which a later run on the same
// host removes once their writer is gone (runs still going into the same
// output keep theirs); only SIGKILL between a tile's two renames leaves its
// picture alone.
//
// With several jobs, worker threads decode, clip and encode samples ahead
// (the biggest pictures early, so that the run does not end behind them)
// while the calling thread alone writes files, prints and polls, strictly
// in list order, so the output, the lines and the first failure are those
// of the one-thread pass. Where a later sample could read a file that an
// earlier one writes (output directories shared with the input), or where
// one sample's tiles are too many to hold, the pass runs on one thread.
// A sample that runs out of memory while other samples are computed beside
// it is not failed for that: the workers stop, and it and the rest go on
// one thread, so that it fails only where it would on one thread.
//
// A shard (Recipe::shard) walks only its block of the list; its progress
// lines keep the whole list's positions and count, so the shards' lines in
// shard order are one run's.
//
// The pass counts what it commits (driver/run_summary.h). With --preview
// the first samples' decisions are drawn (driver/preview.h) by the thread
// that computed them and written by the committer as each sample ends;
// without it nothing is recorded.
//
// This header is the pass's surface; the rest of driver/pass/ holds it by
// stage: the work of one sample (sample_work.h, stream_sample.h), the
// staging and commit of a tile (commit.h), what the pass tells of each
// sample and tile and who listens (observer.h, observers.h), the parallel
// scheduler (parallel_pass.h, take_order.h), the check whether it is safe
// (aliasing.h) and the live progress line (live_progress.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "codec/codec.h"
#include "driver/run_summary.h"
#include "driver/setup.h"
#include "host/console.h"
#include "tiling/tiling.h"

namespace morvell {

struct PassOptions {
  int jobs = 1;  // worker threads; 1 is the plain sequential pass
  CodecPath codec = CodecPath::kFast;
  // A picture file larger than this is not held whole: where the stream
  // takes it, it is read from the file as it decodes (a picture beyond
  // OpenCV's cap, say); the bytes written are the same.
  std::size_t held_file_bytes = std::size_t{16} << 20;
  // A terminal to draw the live progress line on (-1: none), and whether
  // standard output is that terminal too.
  int live_fd = -1;
  bool live_shares_stdout = false;
};

// The pass's named values when it ended: those of the last sample visited
// and of its last tile, as the host's globals of the same names would hold
// (xml_in_file and xml_out_file name YOLO labels too, as those do).
struct PassValues {
  std::int64_t num = 0;
  bool has_sample = false;
  std::int64_t i = 0;
  std::string name, ext, jpg_in_file;
  std::int64_t splits_num = 0;
  bool has_tile = false;  // a tile was visited in some sample
  std::int64_t idx = 0;
  TilePosition position;
  std::string xml_in_file;
  bool has_written = false;  // a tile was written in some sample
  std::string new_name, xml_out_file, jpg_out_file;
  RunCounts counts;  // of the tiles and samples committed
};

// Runs the pass over the recipe's block of layout.names. `poll` is called on
// the calling thread between tiles and between samples (and while waiting for
// workers); it may throw to stop the pass (the host's interrupt). The stop
// signals (host/stop_signals.h) are caught while the pass runs, and one
// caught stops it so, with Stopped. `values` is updated as the pass goes.
void run_tile_pass(const Layout& layout, const PassOptions& options,
                   Console& console, const std::function<void()>& poll,
                   PassValues& values);

// True when the pass may run on several threads without changing what any
// sample reads.
bool parallel_pass_is_safe(const Layout& layout);

}  // namespace morvell
