// A shard (--shard K/N) is one of N contiguous blocks of the sample list,
// so that N runs, on one machine or many, share one job: each writes its
// block's tiles and its own list and manifest, and the N shards together
// give exactly one run's files, lines and rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace morvell {

// The block of the sample list a run takes: K of N. A run without --shard
// is the single block 0 of 1.
struct Shard {
  std::int64_t index = 0;  // K, 0 <= K < N
  std::int64_t count = 1;  // N
  bool given = false;      // --shard given: the records are per shard
};

// The samples [first, end) of shard K of N over a list of `count`: N
// contiguous blocks in list order, of count / N samples each, the first
// count % N of them one longer (blocks past the list's end are empty).
struct SampleBlock {
  std::size_t first = 0;
  std::size_t end = 0;
};
SampleBlock shard_block(std::size_t count, const Shard& shard);

// The file a run writes for a list or manifest given as `file`: itself
// without --shard, else with ".K" before its extension ("m.csv" as
// "m.3.csv", "m" as "m.3"), so that the shards of a job never share one.
// An empty name (no such file) stays empty.
std::string shard_file(const std::string& file, const Shard& shard);

}  // namespace morvell
