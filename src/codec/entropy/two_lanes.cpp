// A large scan without restart markers parsed by two lanes at once
// (parse_in_two() in scan.h), whose codes the processor parses side by
// side. Lane A parses from the start, as read_scan()'s own loop does. Lane
// B starts at a guess: the middle of the data, as if an MCU began there.
// Huffman codes find their step again after a wrong start, so B soon
// parses the true MCUs (where its codes go wrong, it starts again a bit
// further on). Once an MCU of A's starts where one of B's did, B's parse
// from there is A's: the same bits read from the same state. Only the DC
// values differ, by a constant that A's give.
#include "codec/entropy/bit_reader.h"
#include "codec/entropy/block_parser.h"
#include "codec/entropy/scan.h"

namespace morvell::codec::entropy {

namespace {

struct Lane {
  BitReader bits;
  int slot = 0;                       // the next block within the MCU
  std::uint32_t pred[3] = {0, 0, 0};  // each component's DC, wrapping
};

// A block in each lane, their codes parsed side by side: false where A's
// block is wrong (as parse_block() is false), *b_good false where B's is.
[[gnu::always_inline]] inline bool pair_blocks(const Scan& scan, Lane* a,
                                               Lane* b, bool* b_good) {
  const std::uint8_t* data = scan.clean.data();
  const Slot& sa = scan.slots[static_cast<std::size_t>(a->slot)];
  const Slot& sb = scan.slots[static_cast<std::size_t>(b->slot)];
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

}  // namespace

Parse parse_in_two(Scan* scan, std::size_t clean_size) {
  const std::uint8_t* data = scan->clean.data();
  const std::int64_t total = scan->mcus_x * scan->mcus_y;
  const std::size_t blocks = scan->slots.size();
  std::vector<Mcu>& mcus = scan->mcus;
  const std::uint64_t end = std::uint64_t{clean_size} * 8;
  // Where every DC value at an MCU's edges is within this, those inside it
  // are within 16 bits too (at most 9 more blocks of a component, each
  // moving its DC by at most 2047); else read_scan()'s own loop decides.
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
  std::vector<Edge>& edges = scan->edges;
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
    const Slot& slot = scan->slots[static_cast<std::size_t>(lane->slot)];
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
  mcus[0].start = 0;
  for (std::int16_t& p : mcus[0].pred) p = 0;
  for (;;) {
    if (b_running) {
      bool b_good;
      if (!pair_blocks(*scan, &a, &b, &b_good)) return Parse::kWrong;
      b_block(b_good);
    } else if (!alone(&a)) {
      return Parse::kWrong;
    }
    if (++a.slot < static_cast<int>(blocks)) continue;
    a.slot = 0;
    const std::uint64_t pos = a.bits.pos();
    if (pos > end || !safe(a.pred)) return Parse::kUndecided;
    Mcu& mcu = mcus[static_cast<std::size_t>(m)];
    mcu.bits = static_cast<std::uint32_t>(pos - mcu.start);
    for (int c = 0; c < 3; ++c) {
      mcu.last[c] = static_cast<std::int16_t>(value(a.pred[c]));
    }
    if (++m == total) {
      return (pos + 7) / 8 == clean_size ? Parse::kDone : Parse::kWrong;
    }
    Mcu& next = mcus[static_cast<std::size_t>(m)];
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
        static_cast<std::uint32_t>(mcus[static_cast<std::size_t>(m)].pred[c]) -
        edges[j].pred[c];
  }
  for (std::size_t i = 0; i < needed; ++i) {
    const Edge& from = edges[j + i];
    const Edge& to = edges[j + i + 1];
    std::uint32_t after[3];
    for (int c = 0; c < 3; ++c) after[c] = base[c] + to.pred[c];
    if (!safe(after)) return Parse::kUndecided;
    Mcu& mcu = mcus[static_cast<std::size_t>(m) + i];
    mcu.start = from.start;
    mcu.bits = static_cast<std::uint32_t>(to.start - from.start);
    for (int c = 0; c < 3; ++c) {
      mcu.pred[c] = static_cast<std::int16_t>(value(base[c] + from.pred[c]));
      mcu.last[c] = static_cast<std::int16_t>(value(after[c]));
    }
  }
  return Parse::kDone;
}

}  // namespace morvell::codec::entropy
