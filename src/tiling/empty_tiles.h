// Which empty tiles a run writes (--keep-empty F): a choice made per tile
// from its sample's name, its index and the seed alone.
#pragma once

#include <cstdint>
#include <string>

namespace morvell {

// True when the empty tile `idx` of sample `name` is written under
// keep_empty `fraction`: a hash of (name, idx, seed), so the choice is the
// same in every run, for any number of threads and any list order.
bool keep_empty_tile(const std::string& name, std::int64_t idx,
                     std::uint64_t seed, double fraction);

}  // namespace morvell
