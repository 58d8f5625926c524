// Bits appended to a string as libjpeg's encoder writes them: a 0xFF byte
// is followed by a zero byte, and the last byte is padded with ones. Whole
// in this header, so that the tile writer's calls are inlined.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "codec/entropy/bit_reader.h"

namespace morvell::codec::entropy {

class BitWriter {
 public:
  // Appends to *out, which it holds until finish().
  explicit BitWriter(std::string* out) : out_(out), used_(out->size()) {
    reserve(64);
  }

  // `n` (0-32) bits, the low bits of `v`.
  void put(std::uint64_t v, int n) {
    acc_ = (acc_ << n) | (v & ((std::uint64_t{1} << n) - 1));
    count_ += n;
    if (count_ >= 32) {
      count_ -= 32;
      emit(static_cast<std::uint32_t>(acc_ >> count_));
    }
  }

  // `n` bits of `data` (unstuffed, followed by kPadBytes) from bit `pos`.
  void copy(const std::uint8_t* data, std::uint64_t pos, std::uint64_t n) {
    reserve(n / 8 * 2 + 16);  // every byte may be stuffed
    if (n >= 64) {
      // The bits held made up to a whole word, so that none are held:
      // then 56 bits (whole bytes) at a time.
      const int first = 32 - count_;
      put(peek(data, pos) >> (64 - first), first);
      pos += static_cast<unsigned>(first);
      n -= static_cast<unsigned>(first);
      char* out = out_->data();
      std::size_t used = used_;
      for (; n >= 56; n -= 56, pos += 56) {
        const std::uint64_t v = peek(data, pos) & ~std::uint64_t{0xFF};
        if (no_ff(v)) {
          const std::uint64_t be = __builtin_bswap64(v);
          std::memcpy(out + used, &be, 8);  // the room reserved holds 8
          used += 7;
          continue;
        }
        for (int s = 56; s >= 8; s -= 8) {
          const auto b = static_cast<std::uint8_t>(v >> s);
          out[used++] = static_cast<char>(b);
          if (b == 0xFF) out[used++] = '\0';
        }
      }
      used_ = used;
    }
    for (; n >= 32; n -= 32, pos += 32) put(peek(data, pos) >> 32, 32);
    if (n > 0) put(peek(data, pos) >> (64 - n), static_cast<int>(n));
  }

  // Pads the last byte with ones and gives *out its length.
  void finish() {
    if (count_ % 8 != 0) put(0xFF, 8 - count_ % 8);
    for (int n = count_; n > 0; n -= 8) {
      byte(static_cast<std::uint8_t>(acc_ >> (n - 8)));
    }
    count_ = 0;
    out_->resize(used_);
  }

 private:
  // Room for `bytes` more, and for the 8 an emit() may write.
  void reserve(std::size_t bytes) {
    if (out_->size() - used_ >= bytes + 8) return;
    out_->resize(std::max(out_->size() + out_->size() / 4, used_ + bytes + 8));
  }
  void byte(std::uint8_t b) {
    if (out_->size() - used_ < 2) reserve(2);
    (*out_)[used_++] = static_cast<char>(b);
    if (b == 0xFF) (*out_)[used_++] = '\0';
  }
  void emit(std::uint32_t w) {
    if (out_->size() - used_ < 8) reserve(8);
    if (no_ff(w)) {  // written at once
      const std::uint32_t be = __builtin_bswap32(w);
      std::memcpy(&(*out_)[used_], &be, 4);
      used_ += 4;
      return;
    }
    for (int s = 24; s >= 0; s -= 8) byte(static_cast<std::uint8_t>(w >> s));
  }

  // No byte of w (32 or 64 bits) is 0xFF: none of ~w is zero.
  template <typename Word>
  static bool no_ff(Word w) {
    constexpr Word kOnes = static_cast<Word>(~Word{0}) / 0xFF;  // 0x01 each
    const Word inv = ~w;
    return ((inv - kOnes) & ~inv & (kOnes << 7)) == 0;
  }

  std::string* out_;
  std::size_t used_;  // bytes of *out_ written; the rest is room
  std::uint64_t acc_ = 0;
  int count_ = 0;
};

}  // namespace morvell::codec::entropy
