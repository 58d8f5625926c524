#include "tiling/empty_tiles.h"

namespace morvell {

bool keep_empty_tile(const std::string& name, std::int64_t idx,
                     std::uint64_t seed, double fraction) {
  if (fraction <= 0) return false;
  if (fraction >= 1) return true;
  // FNV-1a over the name, then SplitMix64's finaliser over it, the index
  // and the seed: well spread, and the same on every platform.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : name) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  const auto mix = [](std::uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  h = mix(h ^ mix(static_cast<std::uint64_t>(idx) ^ mix(seed)));
  const double u = static_cast<double>(h >> 11) * 0x1.0p-53;  // [0, 1)
  return u < fraction;
}

}  // namespace morvell
