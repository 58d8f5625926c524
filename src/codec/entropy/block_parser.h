// One block's Huffman codes parsed as libjpeg's decoder reads them, and
// checked against the way libjpeg's encoder writes them: a block that
// either would not give back bit for bit is refused. Whole in this header
// and inlined, so that a parse keeps its state in registers.
#pragma once

#include <cstdint>

#include "codec/entropy/bit_reader.h"
#include "codec/entropy/huffman.h"

namespace morvell::codec::entropy {

// Where a block's parse stands after an AC entry (kEnd: the block has
// ended).
enum class Step { kMore, kEnd, kWrong };

// Set in the next coefficient's index after a run of 16 zeros, so that the
// next entry is not taken as a plain coefficient (an end of block must not
// follow at once).
constexpr int kAfterZrl = 128;

// The value of the `s` bits `v` of a coefficient or DC difference.
inline int extend(std::uint64_t v, int s) {
  return v < (std::uint64_t{1} << (s - 1))
             ? static_cast<int>(v) - static_cast<int>((1u << s) - 1)
             : static_cast<int>(v);
}

// A block's DC code and bits at bits->pos, after a refill: *diff its DC
// difference. False where libjpeg would warn.
inline bool dc_code(const std::uint8_t* data, BitReader* bits,
                    const Decoder& dc, int* diff) {
  refill(data, bits);
  const std::uint64_t w = bits->ahead;
  const std::uint32_t e = dc.lookup[w >> (64 - kLook)];
  int length, s;
  if (e & kFound) {
    length = static_cast<int>(e & 0xFF);
    s = static_cast<int>((e >> 8) & 0xFF);
  } else if (!slow_symbol(dc, w, kLook + 1, &length, &s)) {
    return false;
  }
  if (s > 11) return false;
  *diff = s > 0 ? extend((w << length) >> (64 - s), s) : 0;
  consume(bits, static_cast<unsigned>(length + s));
  return true;
}

// ac_code() takes one AC entry, other_code() one that is not a plain
// coefficient within the block, ac_codes() a refill and up to two; *k is
// the next coefficient's index.
[[gnu::always_inline]] inline Step other_code(BitReader* bits,
                                              const Decoder& ac,
                                              std::uint32_t e, int* k) {
  if (e & kMissing) {
    int length, symbol;
    if (!slow_symbol(ac, bits->ahead, kLook + 1, &length, &symbol)) {
      return Step::kWrong;
    }
    e = ac_entry(length, static_cast<std::uint8_t>(symbol));
  }
  const std::uint32_t kind = ac_kind(e);
  const bool after_zrl = (*k & kAfterZrl) != 0;
  *k &= ~kAfterZrl;
  if (kind == kEob) {
    consume(bits, ac_used(e));
    // libjpeg's encoder ends a block at once after its last coefficient.
    return after_zrl ? Step::kWrong : Step::kEnd;
  }
  int moved = static_cast<int>(ac_moved(e));
  if (kind == kGroupEob && *k + moved < 64) {
    consume(bits, ac_used(e));  // coefficients, then the block's end
    return Step::kEnd;
  }
  if (kind == kNormal && *k + moved <= 64) {
    consume(bits, ac_used(e));  // after a run of zeros, a long code's, or
    *k += moved;                // the block's last
    return *k < 64 ? Step::kMore : Step::kEnd;
  }
  if (kind == kNormal || kind == kGroupEob) {
    // The block ends within the group: its first coefficient alone.
    if (!(e & kGrouped)) return Step::kWrong;
    moved = static_cast<int>(ac_first_moved(e));
    if (*k + moved > 64) return Step::kWrong;
    consume(bits, ac_first_used(e));
    *k += moved;
    return *k < 64 ? Step::kMore : Step::kEnd;
  }
  if (kind != kZrl) return Step::kWrong;
  consume(bits, ac_used(e));
  *k += 16;
  if (*k >= 64) return Step::kWrong;  // zeros to the end: an EOB
  *k |= kAfterZrl;
  return Step::kMore;
}

[[gnu::always_inline]] inline Step ac_code(BitReader* bits, const Decoder& ac,
                                           int* k) {
  const std::uint32_t e = ac.lookup[bits->ahead >> (64 - kLook)];
  if (__builtin_expect(*k + static_cast<int>(e >> kMoveShift) < 64, 1)) {
    consume(bits, ac_used(e));
    *k += static_cast<int>(e >> kMoveShift);
    return Step::kMore;
  }
  return other_code(bits, ac, e, k);
}

// A refill leaves at least 56 bits ahead, and no entry takes more than 26
// (a 16-bit code and 10 bits of value): two entries per refill.
[[gnu::always_inline]] inline Step ac_codes(const std::uint8_t* data,
                                            BitReader* bits, const Decoder& ac,
                                            int* k) {
  refill(data, bits);
  const Step r = ac_code(bits, ac, k);
  return r == Step::kMore ? ac_code(bits, ac, k) : r;
}

// One block's codes at bits->pos: its DC difference, where its DC code
// ends, and *bits moved past it. False where libjpeg would warn, or where
// its encoder would code the same coefficients otherwise.
[[gnu::always_inline]] inline bool parse_block(const std::uint8_t* data,
                                               BitReader* bits,
                                               const Decoder& dc,
                                               const Decoder& ac, int* diff,
                                               std::uint64_t* dc_end) {
  if (!dc_code(data, bits, dc, diff)) return false;
  *dc_end = bits->pos();
  int k = 1;
  // The DC code's refill leaves bits for one AC entry more.
  Step r = ac_code(bits, ac, &k);
  while (r == Step::kMore) r = ac_codes(data, bits, ac, &k);
  return r == Step::kEnd;
}

}  // namespace morvell::codec::entropy
