// Building a table's decoder and encoder (huffman.h).
#include "codec/entropy/huffman.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>

namespace morvell::codec::entropy {

namespace {

// Turns the AC entries of `d` that leave room for more codes into groups
// (see the lookup's entries in huffman.h).
void group_entries(Decoder* d) {
  constexpr std::uint32_t kMask = (1u << kLook) - 1;
  std::uint32_t single[1 << kLook];
  std::memcpy(single, d->lookup, sizeof single);
  for (std::uint32_t i = 0; i <= kMask; ++i) {
    const std::uint32_t first = single[i];
    if ((first & kMissing) || ac_kind(first) != kNormal) continue;
    const std::uint32_t first_used = ac_used(first);
    const std::uint32_t first_moved = ac_moved(first);
    std::uint32_t used = first_used, moved = first_moved, kind = kNormal;
    int codes = 1;
    // Then as many codes as lie whole within the bits known, up to an end
    // of block.
    while (used < static_cast<std::uint32_t>(kLook) && kind == kNormal) {
      const std::uint32_t next = single[(i << used) & kMask];
      const std::uint32_t next_kind = ac_kind(next);
      if ((next & kMissing) || ac_used(next) > kLook - used ||
          (next_kind != kNormal && next_kind != kEob)) {
        break;
      }
      used += ac_used(next);
      if (next_kind == kNormal) moved += ac_moved(next);
      kind = next_kind == kNormal ? kNormal : kGroupEob;
      ++codes;
    }
    if (codes == 1) continue;
    d->lookup[i] = kGrouped | (kind << 24) | (moved << kMoveShift) |
                   (first_moved << 11) | (first_used << 6) | used;
  }
}

}  // namespace

bool build_table(const HuffmanTable& table, bool ac, Decoder* d, Encoder* e) {
  *d = Decoder{};
  *e = Encoder{};
  std::size_t count = 0;
  for (int l = 1; l <= 16; ++l) count += table.bits[l];
  d->valid = count <= 256 && count <= table.values.size();
  if (!d->valid) return false;
  std::copy(table.values.begin(), table.values.begin() + count, d->values);
  if (ac) std::fill(std::begin(d->lookup), std::end(d->lookup), kMissing);
  std::int32_t code = 0;
  std::size_t p = 0;
  for (int l = 1; l <= 16; ++l) {
    d->value_offset[l] = static_cast<std::int32_t>(p) - code;
    for (int i = 0; i < table.bits[l]; ++i, ++p, ++code) {
      if (code >= (std::int32_t{1} << l)) {
        // More codes of this length than it holds: libjpeg refuses the
        // table, and the code would fall outside the lookup.
        d->valid = false;
        return true;
      }
      const std::uint8_t symbol = d->values[p];
      if (e->size[symbol] == 0) {
        e->code[symbol] = static_cast<std::uint32_t>(code);
        e->size[symbol] = static_cast<std::uint8_t>(l);
      }
      if (l <= kLook) {
        const std::uint32_t entry =
            !ac ? kFound | (static_cast<std::uint32_t>(symbol) << 8) |
                      static_cast<std::uint32_t>(l)
                : ac_entry(l, symbol);
        const int shift = kLook - l;
        for (int j = 0; j < (1 << shift); ++j) {
          d->lookup[(code << shift) | j] = entry;
        }
      }
    }
    d->max_code[l] = table.bits[l] != 0 ? code - 1 : -1;
    if (p > 0 && code >= (std::int32_t{1} << l)) d->valid = false;
    code <<= 1;
  }
  if (ac) group_entries(d);
  return true;
}

}  // namespace morvell::codec::entropy
