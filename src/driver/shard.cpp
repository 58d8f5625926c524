/*
 * Computes each shard's block from the counts alone, so separate runs agree without communicating,
 * and derives its record file names.
 */
#include "driver/shard.h"

#include <algorithm>

#include "host/paths.h"

namespace morvell {

SampleBlock shard_block(std::size_t count, const Shard& shard) {
  const auto n = static_cast<std::uint64_t>(shard.count);
  const auto k = static_cast<std::uint64_t>(shard.index);
  const std::uint64_t base = count / n;
  const std::uint64_t longer = count % n;
  SampleBlock b;
  // Ten samples in 4 shards give base 2 and longer 2, hence [0,3), [3,6), [6,8) and [8,10).
  b.first = static_cast<std::size_t>(k * base + std::min(k, longer));
  b.end = b.first + static_cast<std::size_t>(base + (k < longer ? 1 : 0));
  return b;
}

std::string shard_file(const std::string& file, const Shard& shard) {
  if (!shard.given || file.empty()) return file;
  const auto [stem, ext] = path_splitext(file);
  return stem + "." + std::to_string(shard.index) + ext;
}

}  // namespace morvell
