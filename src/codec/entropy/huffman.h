// A scan's Huffman tables made ready for the copy: each table as a decoder
// (a lookup of its short codes, libjpeg's search for the long ones) for
// parsing, and as an encoder (each symbol's code) for re-coding.
//
// Entries of Decoder::lookup. A DC entry holds the code's length and its
// symbol, and kFound. An AC entry holds the bits it takes, codes and values
// (bits 0-5), how far it moves along the block (17-23), and its kind
// (24-26); kMissing where no code of up to kLook bits begins with the
// index. Where a coefficient's code and bits leave room in the lookup's
// bits for more, the entry is a group (kGrouped): every code that lies
// whole within those bits, coefficients and at most an end of block after
// them, with the bits and move of the first in bits 6-10 and 11-15 (for a
// block that ends within the group). So an entry shifted right by 17 is
// the move of a group of coefficients or of a single one, and 128 or more
// for anything else.
#pragma once

#include <cstdint>

#include "codec/entropy/scan_layout.h"

namespace morvell::codec::entropy {

// Codes up to kLook bits long are looked up in one step, and as many as
// lie whole within kLook bits.
constexpr int kLook = 12;

struct Decoder {  // a table, for parsing
  std::uint32_t lookup[1 << kLook];
  std::int32_t max_code[18];  // the last code of each length, or -1
  std::int32_t value_offset[18];
  std::uint8_t values[256];
  bool valid;
};

struct Encoder {  // the same table, for writing
  std::uint32_t code[256];
  std::uint8_t size[256];  // 0: no code for the symbol
};

constexpr std::uint32_t kFound = 1u << 31;  // DC; else: longer, or none
constexpr std::uint32_t kNormal = 0, kEob = 1, kZrl = 2, kRefused = 3,
                        kGroupEob = 4;  // a group of coefficients is kNormal
constexpr std::uint32_t kGrouped = 1u << 16;
constexpr std::uint32_t kMissing = 1u << 27;
constexpr int kMoveShift = 17;

inline std::uint32_t ac_used(std::uint32_t e) { return e & 63; }
inline std::uint32_t ac_moved(std::uint32_t e) {
  return (e >> kMoveShift) & 127;
}
inline std::uint32_t ac_kind(std::uint32_t e) { return (e >> 24) & 7; }
inline std::uint32_t ac_first_used(std::uint32_t e) { return (e >> 6) & 31; }
inline std::uint32_t ac_first_moved(std::uint32_t e) { return (e >> 11) & 31; }

// The lookup entry of an AC code of `length` bits for `symbol`.
inline std::uint32_t ac_entry(int length, std::uint8_t symbol) {
  const int run = symbol >> 4, s = symbol & 15;
  std::uint32_t kind = kNormal;
  if (symbol == 0x00) {
    kind = kEob;
  } else if (symbol == 0xF0) {
    kind = kZrl;
  } else if (s == 0 || s > 10) {
    // libjpeg reads (r, 0) as an end of block, and no 8-bit coefficient
    // takes more than 10 bits: neither is written back the same.
    kind = kRefused;
  }
  const std::uint32_t moved =
      kind == kNormal ? static_cast<std::uint32_t>(run + 1) : 0;
  return (kind << 24) | (moved << kMoveShift) |
         static_cast<std::uint32_t>(length + (kind == kNormal ? s : 0));
}

// The symbol of a code longer than the lookup's `shortest` - 1 bits, as
// libjpeg decodes it, from the top of `w`. (No shorter prefix of the code
// can be a code.) False where there is none: libjpeg's "bad Huffman code".
inline bool slow_symbol(const Decoder& t, std::uint64_t w, int shortest,
                        int* length, int* symbol) {
  const std::uint32_t code16 = static_cast<std::uint32_t>(w >> 48);
  for (int l = shortest; l <= 16; ++l) {
    const std::int32_t code = static_cast<std::int32_t>(code16 >> (16 - l));
    if (code <= t.max_code[l]) {
      *length = l;
      *symbol = t.values[t.value_offset[l] + code];
      return true;
    }
  }
  return false;
}

// Builds *d and *e (zeroed first) from `table`, a DC table's lookup or (for
// `ac`) an AC table's; d->valid false where the table does not decode, as
// libjpeg checks it. Returns false, *d invalid, where the table has more
// codes than symbols or than 256 and nothing was built.
bool build_table(const HuffmanTable& table, bool ac, Decoder* d, Encoder* e);

}  // namespace morvell::codec::entropy
