// Bits read from a scan's entropy-coded data once it is unstuffed (every
// 0xFF 0x00 made 0xFF, the markers taken out), most significant first.
// The reads are unchecked: the data must be followed by kPadBytes zero
// bytes, so that a read past its end finds zeros and the parse that made it
// is found out afterwards, by its position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace morvell::codec::entropy {

// Bytes of zeros after the data, so that a parse may read a whole MCU past
// its end before it is found out: at most 10 blocks of 64 codes of 26 bits.
constexpr std::size_t kPadBytes = 4096;

// The 64 bits of `data` from bit `pos` (57 at least are valid).
inline std::uint64_t peek(const std::uint8_t* data, std::uint64_t pos) {
  std::uint64_t v;
  std::memcpy(&v, data + (pos >> 3), sizeof v);
  return __builtin_bswap64(v) << (pos & 7);
}

// A reader's place: `ahead` holds the next `count` bits at its top.
struct BitReader {
  std::uint64_t next;  // the next byte to take into `ahead`
  std::uint64_t ahead;
  int count;
  std::uint64_t pos() const { return next * 8 - static_cast<unsigned>(count); }
};

// Takes whole bytes into bits->ahead, as many as fit after the bits still
// held: at least 56 bits are then held, without a branch.
inline void refill(const std::uint8_t* data, BitReader* bits) {
  std::uint64_t v;
  std::memcpy(&v, data + bits->next, sizeof v);
  bits->ahead |= __builtin_bswap64(v) >> bits->count;
  bits->next += static_cast<unsigned>(63 - bits->count) >> 3;
  bits->count |= 56;
}

// *bits made a reader at bit `pos` of `data`, refilled.
inline void start_at(const std::uint8_t* data, std::uint64_t pos,
                     BitReader* bits) {
  bits->next = pos >> 3;
  bits->ahead = 0;
  bits->count = 0;
  refill(data, bits);
  bits->ahead <<= pos & 7;
  bits->count -= static_cast<int>(pos & 7);
}

// Drops the next `n` bits, which must be held.
inline void consume(BitReader* bits, unsigned n) {
  bits->ahead <<= n;
  bits->count -= static_cast<int>(n);
}

}  // namespace morvell::codec::entropy
