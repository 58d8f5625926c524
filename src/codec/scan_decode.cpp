#include "codec/scan_decode.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace morvell {

namespace {

// Entries of a table's lookup, indexed by the next kLook bits. The bits the
// entry takes are in bits 0-4: its code's, and its value's where the entry
// holds the value. Such an entry (kValue) holds the value in bits 16-31 and
// the coefficient's move along the block (its run of zeros, plus one) in
// bits 8-14. Every other entry has 64 or more there (its run in bits 8-11),
// so that a move that stays within the block is the one test of the usual
// case, and its kind in bits 5-7; a kBits entry, whose value's bits follow
// outside the index, has their count in bits 16-19.
constexpr std::uint32_t kValue = 0, kBits = 1, kEob = 2, kZrl = 3, kLong = 4,
                        kRefused = 5;
constexpr std::uint32_t kOther = 64u << 8;  // the move of any other entry

std::uint32_t entry_used(std::uint32_t e) { return e & 31; }
std::uint32_t entry_kind(std::uint32_t e) { return (e >> 5) & 7; }
int entry_move(std::uint32_t e) { return static_cast<int>((e >> 8) & 127); }
int entry_value(std::uint32_t e) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(e >> 16));
}

// A coded value of `s` bits as libjpeg extends it.
int extend(std::uint64_t v, int s) {
  return v < (std::uint64_t{1} << (s - 1))
             ? static_cast<int>(v) - static_cast<int>((1u << s) - 1)
             : static_cast<int>(v);
}

// libjpeg's zigzag order, with 16 more entries so that a run past the
// block's end lands on its last coefficient, as libjpeg's does.
constexpr std::uint8_t kNatural[64 + 16] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
    63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};

// Bytes of zeros after the data, so that a parse may read a whole MCU past
// its end before it is found out: at most 10 blocks of 64 codes of 26 bits.
constexpr std::size_t kPad = 4096;

// The largest value sizes libjpeg's encoder writes for 8-bit samples; a
// larger one is left to libjpeg, so that no entry takes more than 26 bits.
constexpr int kMaxDcSize = 11, kMaxAcSize = 10;

}  // namespace


namespace {

// The entry of a code of `length` bits for `symbol`, whose value's bits
// (where it has some) are the `room` bits after it in the lookup's index
// `rest`; `dc`: a DC table's.
std::uint32_t make_entry(bool dc, int length, int symbol, int room,
                         std::uint32_t rest) {
  const int run = dc ? 0 : symbol >> 4;
  const int s = dc ? symbol : symbol & 15;
  if (!dc && s == 0) {
    return kOther | ((run == 15 ? kZrl : kEob) << 5) |
           static_cast<std::uint32_t>(length);
  }
  if (s > (dc ? kMaxDcSize : kMaxAcSize)) return kOther | (kRefused << 5);
  if (s > room) {
    return kOther | (static_cast<std::uint32_t>(s) << 16) |
           (static_cast<std::uint32_t>(run) << 8) | (kBits << 5) |
           static_cast<std::uint32_t>(length);
  }
  const int value = s == 0 ? 0 : extend(rest >> (room - s), s);
  return (static_cast<std::uint32_t>(static_cast<std::uint16_t>(value)) << 16) |
         (static_cast<std::uint32_t>(run + 1) << 8) | (kValue << 5) |
         static_cast<std::uint32_t>(length + s);
}

// The symbol of a code longer than kLook bits, as libjpeg decodes it.
template <typename T>
bool long_symbol(const T& t, std::uint64_t w, int shortest, int* length,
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

namespace {
std::atomic<std::size_t> two_lanes_bytes{64 * 1024};
}  // namespace

void ScanDecode::set_two_lanes_bytes(std::size_t bytes) {
  two_lanes_bytes.store(bytes, std::memory_order_relaxed);
}

bool ScanDecode::build_tables(const ScanLayout& layout) {
  tables_.resize(8);
  for (int k = 0; k < 8; ++k) tables_[k].valid = false;
  for (const ScanComponent& c : layout.components) {
    for (int k : {c.dc_table, 4 + c.ac_table}) {
      Table& t = tables_[static_cast<std::size_t>(k)];
      if (t.valid) continue;
      const bool dc = k < 4;
      const HuffmanTable& table = dc ? layout.dc[k] : layout.ac[k - 4];
      std::size_t count = 0;
      for (int l = 1; l <= 16; ++l) count += table.bits[l];
      if (count > 256 || count > table.values.size()) return false;
      std::copy(table.values.begin(), table.values.begin() + count, t.values);
      for (std::uint32_t& e : t.lookup) e = kOther | (kLong << 5);
      std::int32_t code = 0;
      std::size_t p = 0;
      for (int l = 1; l <= 16; ++l) {
        t.value_offset[l] = static_cast<std::int32_t>(p) - code;
        for (int i = 0; i < table.bits[l]; ++i, ++p, ++code) {
          const int symbol = t.values[p];
          if (dc && symbol > 15) return false;  // libjpeg refuses the table
          if (l > kLook) continue;
          const int room = kLook - l;
          for (int j = 0; j < (1 << room); ++j) {
            t.lookup[(code << room) | j] =
                make_entry(dc, l, symbol, room, static_cast<std::uint32_t>(j));
          }
        }
        t.max_code[l] = table.bits[l] != 0 ? code - 1 : -1;
        // libjpeg refuses a table whose codes overflow their length.
        if (code > (std::int32_t{1} << l)) return false;
        code <<= 1;
      }
      t.valid = true;
    }
  }
  return true;
}

// Bits read from the unstuffed data: `ahead` holds the next `count` bits at
// its top; `next` is the next byte to take into it.
class ScanDecode::Lane {
 public:
  Lane(const std::uint8_t* data, std::uint64_t pos) : data_(data) {
    next_ = pos >> 3;
    refill();
    ahead_ <<= pos & 7;
    count_ -= static_cast<int>(pos & 7);
  }

  std::uint64_t pos() const {
    return next_ * 8 - static_cast<unsigned>(count_);
  }

  // One block's codes into *out (its head, then its coefficients), moved
  // past them; false where libjpeg would warn or the value sizes are
  // larger than an 8-bit encoder's.
  [[gnu::always_inline]] bool block(const Table& dc, const Table& ac,
                                    std::uint32_t** out) {
    std::uint32_t* head = (*out)++;
    int diff;
    if (!dc_code(dc, &diff)) return false;
    std::uint32_t* put = *out;
    int k = 1;
    // The DC code's refill leaves bits for one AC entry more.
    int r = ac_code(ac, &k, &put);
    while (r > 0) {
      refill();
      r = ac_code(ac, &k, &put);
      if (r > 0) r = ac_code(ac, &k, &put);
    }
    *head = (static_cast<std::uint32_t>(static_cast<std::uint16_t>(diff))
             << 16) |
            static_cast<std::uint32_t>(put - *out);
    *out = put;
    return r == 0;
  }

 private:
  void refill() {
    // Whole bytes, as many as fit after the bits still held: at least 56
    // bits are then held, without a branch.
    std::uint64_t v;
    std::memcpy(&v, data_ + next_, sizeof v);
    ahead_ |= __builtin_bswap64(v) >> count_;
    next_ += static_cast<unsigned>(63 - count_) >> 3;
    count_ |= 56;
  }
  void consume(unsigned n) {
    ahead_ <<= n;
    count_ -= static_cast<int>(n);
  }

  bool dc_code(const Table& dc, int* diff) {
    refill();
    const std::uint32_t e = dc.lookup[ahead_ >> (64 - kLook)];
    if (entry_move(e) == 1) {  // a value held: the usual case
      *diff = entry_value(e);
      consume(entry_used(e));
      return true;
    }
    int length, s;
    if (entry_kind(e) == kBits) {
      length = static_cast<int>(entry_used(e));
      s = static_cast<int>((e >> 16) & 15);
    } else if (entry_kind(e) != kLong ||
               !long_symbol(dc, ahead_, kLook + 1, &length, &s)) {
      return false;
    }
    if (s > kMaxDcSize) return false;
    *diff = s == 0 ? 0 : extend((ahead_ << length) >> (64 - s), s);
    consume(static_cast<unsigned>(length + s));
    return true;
  }

  // One AC entry: 1 where the block goes on, 0 where it has ended, -1
  // where it is wrong. *k is the next coefficient's index.
  [[gnu::always_inline]] int ac_code(const Table& ac, int* k,
                                     std::uint32_t** put) {
    const std::uint32_t e = ac.lookup[ahead_ >> (64 - kLook)];
    const int move = entry_move(e);
    if (__builtin_expect(*k + move < 64, 1)) {
      *k += move;
      *(*put)++ = (e & 0xFFFF0000u) | kNatural[*k - 1];
      consume(entry_used(e));
      return 1;
    }
    return other_code(ac, e, k, put);
  }

  // An entry that is not a held coefficient within the block: a
  // coefficient that ends it, one whose value follows, an end of block, a
  // run of 16 zeros, or a code longer than the lookup's.
  int other_code(const Table& ac, std::uint32_t e, int* k,
                 std::uint32_t** put) {
    int length, run, s;
    std::uint32_t kind = entry_kind(e);
    if (entry_move(e) < 64) {  // a held value, past the block's end
      *k += entry_move(e) - 1;
      *(*put)++ = (e & 0xFFFF0000u) | kNatural[*k];
      consume(entry_used(e));
      return ++*k < 64 ? 1 : 0;
    }
    if (kind == kEob || kind == kZrl) {
      consume(entry_used(e));
      if (kind == kEob) return 0;
      *k += 16;
      return *k < 64 ? 1 : 0;
    }
    if (kind == kBits) {
      length = static_cast<int>(entry_used(e));
      run = static_cast<int>((e >> 8) & 15);
      s = static_cast<int>((e >> 16) & 15);
    } else if (kind != kLong) {
      return -1;
    } else {
      int symbol;
      if (!long_symbol(ac, ahead_, kLook + 1, &length, &symbol)) return -1;
      run = symbol >> 4;
      s = symbol & 15;
      if (s == 0) {
        consume(static_cast<unsigned>(length));
        if (run != 15) return 0;
        *k += 16;
        return *k < 64 ? 1 : 0;
      }
    }
    if (s > kMaxAcSize) return -1;
    *k += run;
    const int value = extend((ahead_ << length) >> (64 - s), s);
    *(*put)++ = (static_cast<std::uint32_t>(static_cast<std::uint16_t>(value))
                 << 16) |
                kNatural[*k];
    consume(static_cast<unsigned>(length + s));
    return ++*k < 64 ? 1 : 0;
  }

  const std::uint8_t* data_;
  std::uint64_t next_ = 0;
  std::uint64_t ahead_ = 0;
  int count_ = 0;
};

bool ScanDecode::read(const ScanLayout& layout, const unsigned char* data,
                      std::size_t size) {
  layout_ = layout;
  next_ = 0;
  mcu_ = 0;
  pred_[0] = pred_[1] = pred_[2] = 0;
  const std::size_t n = layout.components.size();
  if (n < 1 || n > 3 || layout.width <= 0 || layout.height <= 0) return false;
  const bool interleaved = n > 1;
  int max_h = 1, max_v = 1;
  for (const ScanComponent& c : layout.components) {
    if (c.h_samp < 1 || c.h_samp > 4 || c.v_samp < 1 || c.v_samp > 4 ||
        c.dc_table < 0 || c.dc_table > 3 || c.ac_table < 0 || c.ac_table > 3) {
      return false;
    }
    max_h = std::max(max_h, c.h_samp);
    max_v = std::max(max_v, c.v_samp);
  }
  if (!build_tables(layout)) return false;
  slots_.clear();
  for (std::size_t c = 0; c < n; ++c) {
    const ScanComponent& comp = layout.components[c];
    const int count = interleaved ? comp.h_samp * comp.v_samp : 1;
    for (int b = 0; b < count; ++b) {
      slots_.push_back({&tables_[static_cast<std::size_t>(comp.dc_table)],
                        &tables_[static_cast<std::size_t>(4 + comp.ac_table)],
                        static_cast<int>(c)});
    }
  }
  if (slots_.size() > 10) return false;  // libjpeg refuses such a scan
  const std::int64_t unit_w = interleaved ? 8 * max_h : 8;
  const std::int64_t unit_h = interleaved ? 8 * max_v : 8;
  total_ = ((layout.width + unit_w - 1) / unit_w) *
           ((layout.height + unit_h - 1) / unit_h);
  if (total_ > std::int64_t{1} << 31) return false;
  if (!unstuff_scan(data, size, layout.restart_interval, kPad, &clean_,
                    &restarts_, &data_bytes_)) {
    return false;
  }
  const std::size_t clean_size = clean_.size() - kPad;

  // Room for the MCUs' entries, grown as they come: an MCU takes at most
  // 64 entries a block.
  const std::size_t mcu_room = slots_.size() * 64;
  // (Kept from one picture to the next, so only grown.)
  const std::size_t guess = std::max(clean_size + clean_size / 2, 4 * mcu_room);
  if (coefficients_.size() < guess) coefficients_.resize(guess);
  std::uint32_t* out = coefficients_.data();
  std::uint64_t pos = 0;
  std::size_t segment = 0;
  const std::uint8_t* clean = clean_.data();
  const unsigned interval = layout.restart_interval;
  std::int64_t m = 0;
  while (m < total_) {
    // The MCUs up to the next restart marker (or the end).
    std::int64_t run_end = total_;
    if (interval != 0) run_end = std::min<std::int64_t>(total_, m + interval);
    const std::uint64_t seg_end =
        (segment < restarts_.size() ? restarts_[segment] : clean_size) * 8;
    Lane lane(clean, pos);
    for (; m < run_end; ++m) {
      std::size_t used = static_cast<std::size_t>(out - coefficients_.data());
      if (coefficients_.size() - used < mcu_room) {
        coefficients_.resize(coefficients_.size() * 2);
        out = coefficients_.data() + used;
      }
      for (const Slot& slot : slots_) {
        if (!lane.block(*slot.dc, *slot.ac, &out)) return false;
      }
      if (lane.pos() > seg_end) return false;  // past its data
    }
    pos = lane.pos();
    if (m < total_) {
      // The segment must end here, with no whole byte to spare.
      if (segment >= restarts_.size() || (pos + 7) / 8 != restarts_[segment]) {
        return false;
      }
      pos = restarts_[segment] * 8;
      ++segment;
    }
  }
  if (segment != restarts_.size() || (pos + 7) / 8 != clean_size) {
    return false;
  }
  // Every DC value within 16 bits, as libjpeg keeps them.
  int pred[3] = {0, 0, 0};
  std::size_t at = 0;
  for (std::int64_t i = 0; i < total_; ++i) {
    if (interval != 0 && i % interval == 0) pred[0] = pred[1] = pred[2] = 0;
    for (const Slot& slot : slots_) {
      const std::uint32_t head = coefficients_[at];
      int& value = pred[slot.component];
      value += static_cast<std::int16_t>(static_cast<std::uint16_t>(head >> 16));
      if (value < -32768 || value > 32767) return false;
      at += 1 + (head & 0xFFFF);
    }
  }
  return true;
}

void ScanDecode::next_mcu(std::int16_t* const* blocks) {
  const unsigned interval = layout_.restart_interval;
  if (interval != 0 && mcu_ % interval == 0) {
    pred_[0] = pred_[1] = pred_[2] = 0;
  }
  ++mcu_;
  const std::uint32_t* p = coefficients_.data() + next_;
  for (std::size_t b = 0; b < slots_.size(); ++b) {
    const std::uint32_t head = *p++;
    int& pred = pred_[slots_[b].component];
    pred += static_cast<std::int16_t>(static_cast<std::uint16_t>(head >> 16));
    const std::uint32_t count = head & 0xFFFF;
    if (blocks != nullptr) {
      std::int16_t* block = blocks[b];
      block[0] = static_cast<std::int16_t>(pred);
      for (std::uint32_t i = 0; i < count; ++i) {
        block[p[i] & 63] =
            static_cast<std::int16_t>(static_cast<std::uint16_t>(p[i] >> 16));
      }
    }
    p += count;
  }
  next_ = static_cast<std::size_t>(p - coefficients_.data());
}

}  // namespace morvell
