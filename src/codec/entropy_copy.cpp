#include "codec/entropy_copy.h"

#include <algorithm>
#include <cstring>

namespace morvell {

namespace {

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
constexpr std::uint32_t kFound = 1u << 31;  // DC; else: longer, or none
constexpr std::uint32_t kNormal = 0, kEob = 1, kZrl = 2, kRefused = 3,
                        kGroupEob = 4;  // a group of coefficients is kNormal
constexpr std::uint32_t kGrouped = 1u << 16;
constexpr std::uint32_t kMissing = 1u << 27;
constexpr int kMoveShift = 17;
// Set in the next coefficient's index after a run of 16 zeros, so that the
// next entry is not taken as a plain coefficient (an end of block must not
// follow at once).
constexpr int kAfterZrl = 128;

std::uint32_t ac_used(std::uint32_t e) { return e & 63; }
std::uint32_t ac_moved(std::uint32_t e) { return (e >> kMoveShift) & 127; }
std::uint32_t ac_kind(std::uint32_t e) { return (e >> 24) & 7; }
std::uint32_t ac_first_used(std::uint32_t e) { return (e >> 6) & 31; }
std::uint32_t ac_first_moved(std::uint32_t e) { return (e >> 11) & 31; }

// Bytes of zeros after the data, so that a parse may read a whole MCU past
// its end before it is found out: at most 10 blocks of 64 codes of 26 bits.
constexpr std::size_t kPad = 4096;

std::uint64_t peek(const std::uint8_t* data, std::uint64_t pos) {
  std::uint64_t v;
  std::memcpy(&v, data + (pos >> 3), sizeof v);
  return __builtin_bswap64(v) << (pos & 7);  // 57 bits at least are valid
}

int extend(std::uint64_t v, int s) {
  return v < (std::uint64_t{1} << (s - 1))
             ? static_cast<int>(v) - static_cast<int>((1u << s) - 1)
             : static_cast<int>(v);
}

std::uint32_t ac_entry(int length, std::uint8_t symbol) {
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

}  // namespace

void EntropyCopy::group_entries(Decoder* d) {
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

// Bits appended to a string as libjpeg's encoder writes them: a 0xFF byte
// is followed by a zero byte, and the last byte is padded with ones.
class EntropyCopy::BitWriter {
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

  // `n` bits of `data` from bit `pos`.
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

namespace {

// The symbol of a code longer than the lookup's `shortest` - 1 bits, as
// libjpeg decodes it. (No shorter prefix of the code can be a code.)
template <typename Decoder>
bool slow_symbol(const Decoder& t, std::uint64_t w, int shortest, int* length,
                 int* symbol) {
  const std::uint32_t code16 = static_cast<std::uint32_t>(w >> 48);
  for (int l = shortest; l <= 16; ++l) {
    const std::int32_t code = static_cast<std::int32_t>(code16 >> (16 - l));
    if (code <= t.max_code[l]) {
      *length = l;
      *symbol = t.values[t.value_offset[l] + code];
      return true;
    }
  }
  return false;  // no code: libjpeg's "bad Huffman code"
}

}  // namespace

std::atomic<std::size_t> EntropyCopy::two_lanes_bytes_{kTwoLanesBytes};

void EntropyCopy::set_two_lanes_bytes(std::size_t bytes) {
  two_lanes_bytes_.store(bytes, std::memory_order_relaxed);
}

bool EntropyCopy::read(const ScanLayout& layout, const unsigned char* data,
                       std::size_t size) {
  layout_ = layout;
  const std::size_t n = layout.components.size();
  if (n < 1 || n > 3 || layout.width <= 0 || layout.height <= 0) return false;
  interleaved_ = n > 1;
  max_h_ = max_v_ = 1;
  for (const ScanComponent& c : layout.components) {
    if (c.h_samp < 1 || c.h_samp > 4 || c.v_samp < 1 || c.v_samp > 4 ||
        c.dc_table < 0 || c.dc_table > 3 || c.ac_table < 0 || c.ac_table > 3) {
      return false;
    }
    max_h_ = std::max(max_h_, c.h_samp);
    max_v_ = std::max(max_v_, c.v_samp);
  }
  int blocks = 0;
  for (const ScanComponent& c : layout.components) {
    blocks += interleaved_ ? c.h_samp * c.v_samp : 1;
  }
  if (blocks > 10) return false;  // libjpeg refuses such a scan
  const std::int64_t unit_w = interleaved_ ? 8 * max_h_ : 8;
  const std::int64_t unit_h = interleaved_ ? 8 * max_v_ : 8;
  mcus_x_ = (layout.width + unit_w - 1) / unit_w;
  mcus_y_ = (layout.height + unit_h - 1) / unit_h;

  // The tables the scan uses, checked as libjpeg checks them; the others
  // stay empty and invalid.
  bool used[8] = {};
  for (const ScanComponent& c : layout.components) {
    used[c.dc_table] = used[4 + c.ac_table] = true;
  }
  // A table the last picture had too (most pictures have libjpeg's
  // standard ones) is not built again.
  decoders_.resize(8);
  encoders_.resize(8);
  built_.resize(8);
  for (int k = 0; k < 8; ++k) {
    if (!used[k]) continue;
    const HuffmanTable& table = k < 4 ? layout.dc[k] : layout.ac[k - 4];
    if (built_[k] &&
        std::equal(std::begin(table.bits), std::end(table.bits),
                   std::begin(built_[k]->bits)) &&
        table.values == built_[k]->values) {
      continue;
    }
    built_[k].reset();
    decoders_[k] = Decoder{};
    encoders_[k] = Encoder{};
    Decoder& d = decoders_[k];
    Encoder& e = encoders_[k];
    std::size_t count = 0;
    for (int l = 1; l <= 16; ++l) count += table.bits[l];
    d.valid = count <= 256 && count <= table.values.size();
    if (!d.valid) continue;
    std::copy(table.values.begin(), table.values.begin() + count, d.values);
    if (k >= 4) std::fill(std::begin(d.lookup), std::end(d.lookup), kMissing);
    std::int32_t code = 0;
    std::size_t p = 0;
    for (int l = 1; l <= 16; ++l) {
      d.value_offset[l] = static_cast<std::int32_t>(p) - code;
      for (int i = 0; i < table.bits[l]; ++i, ++p, ++code) {
        const std::uint8_t symbol = d.values[p];
        if (e.size[symbol] == 0) {
          e.code[symbol] = static_cast<std::uint32_t>(code);
          e.size[symbol] = static_cast<std::uint8_t>(l);
        }
        if (l <= kLook) {
          const std::uint32_t entry =
              k < 4 ? kFound | (static_cast<std::uint32_t>(symbol) << 8) |
                          static_cast<std::uint32_t>(l)
                    : ac_entry(l, symbol);
          const int shift = kLook - l;
          for (int j = 0; j < (1 << shift); ++j) {
            d.lookup[(code << shift) | j] = entry;
          }
        }
      }
      d.max_code[l] = table.bits[l] != 0 ? code - 1 : -1;
      if (p > 0 && code >= (std::int32_t{1} << l)) d.valid = false;
      code <<= 1;
    }
    if (k >= 4) group_entries(&d);
    built_[k] = table;
  }
  for (const ScanComponent& c : layout.components) {
    if (!decoders_[c.dc_table].valid || !decoders_[4 + c.ac_table].valid) {
      return false;
    }
  }

  // The data unstuffed, up to the EOI marker; the restart markers' places.
  clean_.clear();
  clean_.reserve(size + kPad);
  std::vector<std::uint64_t> restarts;
  std::size_t i = 0;
  for (;;) {
    const void* ff = i < size ? std::memchr(data + i, 0xFF, size - i) : nullptr;
    if (ff == nullptr) return false;  // no EOI: libjpeg warns
    const std::size_t at = static_cast<const unsigned char*>(ff) - data;
    clean_.insert(clean_.end(), data + i, data + at);
    if (at + 1 >= size) return false;
    const unsigned char m = data[at + 1];
    i = at + 2;
    if (m == 0x00) {
      clean_.push_back(0xFF);
    } else if (m >= 0xD0 && m <= 0xD7 && layout.restart_interval != 0 &&
               m - 0xD0 == static_cast<int>(restarts.size() % 8)) {
      restarts.push_back(clean_.size());
    } else if (m == 0xD9) {
      break;
    } else {
      return false;  // any other marker, fill bytes, an unexpected restart
    }
  }
  const std::size_t clean_size = clean_.size();
  clean_.resize(clean_size + kPad, 0);

  const std::int64_t total = mcus_x_ * mcus_y_;
  if (total > std::int64_t{1} << 31) return false;
  mcus_.resize(static_cast<std::size_t>(total));
  // The MCU's blocks in scan order.
  slots_.clear();
  for (std::size_t c = 0; c < n; ++c) {
    const ScanComponent& comp = layout.components[c];
    const int count = interleaved_ ? comp.h_samp * comp.v_samp : 1;
    for (int b = 0; b < count; ++b) {
      slots_.push_back({&decoders_[comp.dc_table],
                        &decoders_[4 + comp.ac_table], static_cast<int>(c)});
    }
  }
  if (layout.restart_interval == 0 &&
      clean_size >= two_lanes_bytes_.load(std::memory_order_relaxed)) {
    const Parse parsed = parse_in_two(clean_size);
    if (parsed != Parse::kUndecided) return parsed == Parse::kDone;
  }
  std::uint64_t pos = 0;
  std::size_t segment = 0;
  const auto segment_end = [&] {
    return (segment < restarts.size() ? restarts[segment] : clean_size) * 8;
  };
  std::uint64_t end = segment_end();
  int pred[3] = {0, 0, 0};
  for (std::int64_t m = 0; m < total; ++m) {
    if (layout.restart_interval != 0 && m > 0 &&
        m % layout.restart_interval == 0) {
      // The segment must end here, with no whole byte to spare.
      if (segment >= restarts.size() || (pos + 7) / 8 != restarts[segment]) {
        return false;
      }
      pos = restarts[segment] * 8;
      ++segment;
      end = segment_end();
      pred[0] = pred[1] = pred[2] = 0;
    }
    Mcu& mcu = mcus_[static_cast<std::size_t>(m)];
    mcu.start = pos;
    for (std::size_t c = 0; c < 3; ++c) {
      mcu.pred[c] = static_cast<std::int16_t>(pred[c]);
    }
    if (!parse_mcu(&pos, pred) || pos > end) return false;
    mcu.bits = static_cast<std::uint32_t>(pos - mcu.start);
    for (std::size_t c = 0; c < 3; ++c) {
      mcu.last[c] = static_cast<std::int16_t>(pred[c]);
    }
  }
  return segment == restarts.size() && (pos + 7) / 8 == clean_size;
}

inline void EntropyCopy::refill(const std::uint8_t* data, BitReader* bits) {
  // Whole bytes, as many as fit after the bits still held: at least 56
  // bits are then held, without a branch.
  std::uint64_t v;
  std::memcpy(&v, data + bits->next, sizeof v);
  bits->ahead |= __builtin_bswap64(v) >> bits->count;
  bits->next += static_cast<unsigned>(63 - bits->count) >> 3;
  bits->count |= 56;
}

inline void EntropyCopy::start_at(const std::uint8_t* data, std::uint64_t pos,
                                  BitReader* bits) {
  bits->next = pos >> 3;
  bits->ahead = 0;
  bits->count = 0;
  refill(data, bits);
  bits->ahead <<= pos & 7;
  bits->count -= static_cast<int>(pos & 7);
}

inline void EntropyCopy::consume(BitReader* bits, unsigned n) {
  bits->ahead <<= n;
  bits->count -= static_cast<int>(n);
}

inline bool EntropyCopy::dc_code(const std::uint8_t* data, BitReader* bits,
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

inline EntropyCopy::Step EntropyCopy::other_code(BitReader* bits,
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

inline EntropyCopy::Step EntropyCopy::ac_code(BitReader* bits,
                                              const Decoder& ac, int* k) {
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
inline EntropyCopy::Step EntropyCopy::ac_codes(const std::uint8_t* data,
                                               BitReader* bits,
                                               const Decoder& ac, int* k) {
  refill(data, bits);
  const Step r = ac_code(bits, ac, k);
  return r == Step::kMore ? ac_code(bits, ac, k) : r;
}

inline bool EntropyCopy::parse_block(const std::uint8_t* data, BitReader* bits,
                                     const Decoder& dc, const Decoder& ac,
                                     int* diff, std::uint64_t* dc_end) {
  if (!dc_code(data, bits, dc, diff)) return false;
  *dc_end = bits->pos();
  int k = 1;
  // The DC code's refill leaves bits for one AC entry more.
  Step r = ac_code(bits, ac, &k);
  while (r == Step::kMore) r = ac_codes(data, bits, ac, &k);
  return r == Step::kEnd;
}

inline bool EntropyCopy::pair_blocks(Lane* a, Lane* b, bool* b_good) const {
  const std::uint8_t* data = clean_.data();
  const Slot& sa = slots_[static_cast<std::size_t>(a->slot)];
  const Slot& sb = slots_[static_cast<std::size_t>(b->slot)];
  const Decoder& aa = *sa.ac;
  const Decoder& ba = *sb.ac;
  // The lanes' bits in locals, and so in registers.
  BitReader ra = a->bits, rb = b->bits;
  int da = 0, db = 0;
  if (!dc_code(data, &ra, *sa.dc, &da)) return false;
  int ka = 1, kb = 1;
  // Each DC code's refill leaves bits for one AC entry more.
  Step a_end = ac_code(&ra, aa, &ka);
  Step b_end = Step::kWrong;
  if (dc_code(data, &rb, *sb.dc, &db)) {
    b_end = ac_code(&rb, ba, &kb);
    // Side by side until either block ends; then the other alone.
    while (a_end == Step::kMore && b_end == Step::kMore) {
      if ((a_end = ac_codes(data, &ra, aa, &ka)) != Step::kMore) break;
      b_end = ac_codes(data, &rb, ba, &kb);
    }
  }
  while (a_end == Step::kMore) a_end = ac_codes(data, &ra, aa, &ka);
  while (b_end == Step::kMore) b_end = ac_codes(data, &rb, ba, &kb);
  a->bits = ra;
  b->bits = rb;
  a->pred[sa.component] += static_cast<std::uint32_t>(da);
  b->pred[sb.component] += static_cast<std::uint32_t>(db);
  *b_good = b_end == Step::kEnd;
  return a_end == Step::kEnd;
}

// Two lanes, whose codes the processor parses side by side. Lane A parses
// from the start, as read()'s own loop does. Lane B starts at a guess: the
// middle of the data, as if an MCU began there. Huffman codes find their
// step again after a wrong start, so B soon parses the true MCUs (where its
// codes go wrong, it starts again a bit further on). Once an MCU of A's
// starts where one of B's did, B's parse from there is A's: the same bits
// read from the same state. Only the DC values differ, by a constant that
// A's give.
EntropyCopy::Parse EntropyCopy::parse_in_two(std::size_t clean_size) {
  const std::uint8_t* data = clean_.data();
  const std::int64_t total = mcus_x_ * mcus_y_;
  const std::size_t blocks = slots_.size();
  const std::uint64_t end = std::uint64_t{clean_size} * 8;
  // Where every DC value at an MCU's edges is within this, those inside it
  // are within 16 bits too (at most 9 more blocks of a component, each
  // moving its DC by at most 2047); else read()'s own loop decides.
  constexpr std::int32_t kSafe = 32767 - 9 * 2047;
  const auto value = [](std::uint32_t v) {
    return static_cast<std::int32_t>(v);
  };
  const auto safe = [&](const std::uint32_t pred[3]) {
    for (int c = 0; c < 3; ++c) {
      if (value(pred[c]) < -kSafe || value(pred[c]) > kSafe) return false;
    }
    return true;
  };
  std::vector<Edge>& edges = edges_;
  edges.clear();
  std::size_t last_start = 0;  // the first edge of B's last start

  Lane a, b;
  start_at(data, 0, &a.bits);
  bool b_running = true;
  const auto start_b = [&](std::uint64_t at) {
    if (at >= end) {
      b_running = false;
      return;
    }
    b = Lane{};
    start_at(data, at, &b.bits);
    last_start = edges.size();
    edges.push_back({at, {0, 0, 0}});
  };
  start_b(clean_size / 2 * 8);
  // A block of the lane's, parsed by it alone: false where it is wrong.
  const auto alone = [&](Lane* lane) {
    const Slot& slot = slots_[static_cast<std::size_t>(lane->slot)];
    int diff;
    std::uint64_t dc_end;
    if (!parse_block(data, &lane->bits, *slot.dc, *slot.ac, &diff, &dc_end)) {
      return false;
    }
    lane->pred[slot.component] += static_cast<std::uint32_t>(diff);
    return true;
  };
  // After a block of B's (`good`: parsed): B starts again a bit further on
  // after a wrong one, and notes where each MCU of its ends.
  const auto b_block = [&](bool good) {
    if (!good) {
      start_b(b.bits.pos() + 1);
    } else if (++b.slot == static_cast<int>(blocks)) {
      b.slot = 0;
      edges.push_back({b.bits.pos(), {b.pred[0], b.pred[1], b.pred[2]}});
      if (edges.back().start > end) b_running = false;
    }
  };

  std::int64_t m = 0;
  std::size_t j = 0;
  mcus_[0].start = 0;
  for (std::int16_t& p : mcus_[0].pred) p = 0;
  for (;;) {
    if (b_running) {
      bool b_good;
      if (!pair_blocks(&a, &b, &b_good)) return Parse::kWrong;
      b_block(b_good);
    } else if (!alone(&a)) {
      return Parse::kWrong;
    }
    if (++a.slot < static_cast<int>(blocks)) continue;
    a.slot = 0;
    const std::uint64_t pos = a.bits.pos();
    if (pos > end || !safe(a.pred)) return Parse::kUndecided;
    Mcu& mcu = mcus_[static_cast<std::size_t>(m)];
    mcu.bits = static_cast<std::uint32_t>(pos - mcu.start);
    for (int c = 0; c < 3; ++c) {
      mcu.last[c] = static_cast<std::int16_t>(value(a.pred[c]));
    }
    if (++m == total) {
      return (pos + 7) / 8 == clean_size ? Parse::kDone : Parse::kWrong;
    }
    Mcu& next = mcus_[static_cast<std::size_t>(m)];
    next.start = pos;
    for (int c = 0; c < 3; ++c) next.pred[c] = mcu.last[c];
    while (j < edges.size() && edges[j].start < pos) ++j;
    if (j < edges.size() && edges[j].start == pos) break;
  }

  // In step: B's edges from j on are A's MCUs from m on, if B has not
  // started again since. B, alone now, goes on until it has them all, goes
  // wrong, or runs past the end.
  if (j < last_start) return Parse::kUndecided;
  const std::size_t needed = static_cast<std::size_t>(total - m);
  while (b_running && edges.size() <= j + needed && alone(&b)) {
    b_block(true);  // never starts B again
  }
  if (edges.size() <= j + needed) return Parse::kUndecided;
  const Edge& last = edges[j + needed];
  if (last.start > end || (last.start + 7) / 8 != clean_size) {
    return Parse::kUndecided;
  }
  std::uint32_t base[3];
  for (int c = 0; c < 3; ++c) {
    base[c] =
        static_cast<std::uint32_t>(mcus_[static_cast<std::size_t>(m)].pred[c]) -
        edges[j].pred[c];
  }
  for (std::size_t i = 0; i < needed; ++i) {
    const Edge& from = edges[j + i];
    const Edge& to = edges[j + i + 1];
    std::uint32_t after[3];
    for (int c = 0; c < 3; ++c) after[c] = base[c] + to.pred[c];
    if (!safe(after)) return Parse::kUndecided;
    Mcu& mcu = mcus_[static_cast<std::size_t>(m) + i];
    mcu.start = from.start;
    mcu.bits = static_cast<std::uint32_t>(to.start - from.start);
    for (int c = 0; c < 3; ++c) {
      mcu.pred[c] = static_cast<std::int16_t>(value(base[c] + from.pred[c]));
      mcu.last[c] = static_cast<std::int16_t>(value(after[c]));
    }
  }
  return Parse::kDone;
}

bool EntropyCopy::parse_mcu(std::uint64_t* pos, int pred[3]) const {
  const std::uint8_t* data = clean_.data();
  BitReader bits;
  start_at(data, *pos, &bits);
  for (const Slot& slot : slots_) {
    int diff;
    std::uint64_t dc_end;
    if (!parse_block(data, &bits, *slot.dc, *slot.ac, &diff, &dc_end)) {
      return false;
    }
    int& value = pred[slot.component];
    value += diff;
    if (value < -32768 || value > 32767) return false;
  }
  *pos = bits.pos();
  return true;
}

bool EntropyCopy::write_mcu_blocks(const Mcu& mcu, std::int64_t mx,
                                   std::int64_t my, const std::int64_t out_w[3],
                                   const std::int64_t out_h[3], int out_pred[3],
                                   BitWriter* bits) const {
  const std::uint8_t* data = clean_.data();
  std::uint64_t pos = mcu.start;
  for (std::size_t c = 0; c < layout_.components.size(); ++c) {
    const ScanComponent& comp = layout_.components[c];
    const Encoder& dc = encoders_[comp.dc_table];
    const Encoder& ac = encoders_[4 + comp.ac_table];
    const int cols = interleaved_ ? comp.h_samp : 1;
    const int rows = interleaved_ ? comp.v_samp : 1;
    int pred = mcu.pred[c];
    for (int yi = 0; yi < rows; ++yi) {
      for (int xi = 0; xi < cols; ++xi) {
        const std::uint64_t start = pos;
        int diff;
        std::uint64_t dc_end;
        BitReader block;
        start_at(data, pos, &block);
        if (!parse_block(data, &block, decoders_[comp.dc_table],
                         decoders_[4 + comp.ac_table], &diff, &dc_end)) {
          return false;  // read() parsed it: not reached
        }
        pos = block.pos();
        const int value = pred + diff;
        const bool dummy = interleaved_ && (mx * comp.h_samp + xi >= out_w[c] ||
                                            my * comp.v_samp + yi >= out_h[c]);
        if (dummy) {
          // As libjpeg writes a block past the tile's edge: the DC of the
          // block before it (a difference of 0), no AC.
          if (dc.size[0] == 0 || ac.size[0] == 0) return false;
          bits->put(dc.code[0], dc.size[0]);
          bits->put(ac.code[0], ac.size[0]);
        } else if (out_pred[c] == pred) {
          bits->copy(data, start, pos - start);
          out_pred[c] = value;
        } else {
          const int d = value - out_pred[c];
          const unsigned magnitude = static_cast<unsigned>(d < 0 ? -d : d);
          const int nbits = magnitude == 0 ? 0 : 32 - __builtin_clz(magnitude);
          if (nbits > 11 || dc.size[nbits] == 0) return false;
          bits->put(dc.code[nbits], dc.size[nbits]);
          bits->put(static_cast<std::uint64_t>(d < 0 ? d - 1 : d), nbits);
          bits->copy(data, dc_end, pos - dc_end);
          out_pred[c] = value;
        }
        pred = value;
      }
    }
  }
  return true;
}

bool EntropyCopy::write_tile(std::int64_t x1, std::int64_t y1,
                             std::int64_t width, std::int64_t height,
                             std::string* out) const {
  const std::size_t n = layout_.components.size();
  const std::int64_t unit_w = interleaved_ ? 8 * max_h_ : 8;
  const std::int64_t unit_h = interleaved_ ? 8 * max_v_ : 8;
  if (x1 < 0 || y1 < 0 || width <= 0 || height <= 0 || x1 % unit_w != 0 ||
      y1 % unit_h != 0 || x1 + width > layout_.width ||
      y1 + height > layout_.height) {
    return false;
  }
  const std::int64_t sx = x1 / unit_w, sy = y1 / unit_h;
  const std::int64_t out_mx = (width + unit_w - 1) / unit_w;
  const std::int64_t out_my = (height + unit_h - 1) / unit_h;
  // Each component's blocks in the tile, as libjpeg counts them, and
  // whether its last MCU column or row holds dummy blocks.
  std::int64_t out_w[3] = {0, 0, 0}, out_h[3] = {0, 0, 0};
  bool edge_col = false, edge_row = false;
  for (std::size_t c = 0; c < n && interleaved_; ++c) {
    const ScanComponent& comp = layout_.components[c];
    out_w[c] = (width * comp.h_samp + 8 * max_h_ - 1) / (8 * max_h_);
    out_h[c] = (height * comp.v_samp + 8 * max_v_ - 1) / (8 * max_v_);
    edge_col = edge_col || out_w[c] < out_mx * comp.h_samp;
    edge_row = edge_row || out_h[c] < out_my * comp.v_samp;
  }
  const std::uint8_t* data = clean_.data();
  BitWriter bits(out);
  int out_pred[3] = {0, 0, 0};
  for (std::int64_t my = 0; my < out_my; ++my) {
    const bool row_edge = edge_row && my == out_my - 1;
    // MCUs copied whole, gathered into one run of bits.
    std::uint64_t run_start = 0, run_bits = 0;
    for (std::int64_t mx = 0; mx < out_mx; ++mx) {
      const Mcu& mcu =
          mcus_[static_cast<std::size_t>((sy + my) * mcus_x_ + sx + mx)];
      bool same = !(row_edge || (edge_col && mx == out_mx - 1));
      for (std::size_t c = 0; c < n && same; ++c) {
        same = out_pred[c] == mcu.pred[c];
      }
      if (same) {
        if (run_bits != 0 && run_start + run_bits != mcu.start) {
          bits.copy(data, run_start, run_bits);
          run_bits = 0;
        }
        if (run_bits == 0) run_start = mcu.start;
        run_bits += mcu.bits;
        for (std::size_t c = 0; c < n; ++c) out_pred[c] = mcu.last[c];
        continue;
      }
      if (run_bits != 0) bits.copy(data, run_start, run_bits);
      run_bits = 0;
      if (!write_mcu_blocks(mcu, mx, my, out_w, out_h, out_pred, &bits)) {
        return false;
      }
    }
    if (run_bits != 0) bits.copy(data, run_start, run_bits);
  }
  bits.finish();
  return true;
}

}  // namespace morvell
