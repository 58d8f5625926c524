// A large scan without restart markers parsed by several threads at once
// (parse_in_lanes() in scan.h). The data is cut in shares, one a lane.
// Lane 0 parses from the start; every other lane from the start of its
// share, as if an MCU began there, starting again a bit further on where
// its codes go wrong, as two_lanes.cpp's second lane does. Each notes
// where its MCUs end, with its DC values as it has them, until it passes
// the start of the next share. Huffman codes find their step again after
// a wrong start, so where the true parse (lane 0's, then each lane's once
// joined) meets an MCU edge of the next lane's, that lane's parse from
// there is the true one: the same bits read from the same state, its DC
// values off by a constant. Where they do not meet at once, the true
// parse goes on alone (a bridge) until they do. The MCUs are then written
// from the lanes' edges, on the lanes' threads.
#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>
#include <thread>

#include "codec/entropy/bit_reader.h"
#include "codec/entropy/block_parser.h"
#include "codec/entropy/scan.h"

namespace morvell::codec::entropy {

namespace {

// Where every DC value at an MCU's edges is within this, those inside it
// are within 16 bits too (at most 9 more blocks of a component, each
// moving its DC by at most 2047); else read_scan()'s own loop decides.
constexpr std::int32_t kSafe = 32767 - 9 * 2047;

bool safe(const std::uint32_t pred[3]) {
  for (int c = 0; c < 3; ++c) {
    const auto v = static_cast<std::int32_t>(pred[c]);
    if (v < -kSafe || v > kSafe) return false;
  }
  return true;
}

struct Lane {
  std::uint64_t from;  // where it starts
  std::uint64_t stop;  // it ends at its first edge at or past this
  std::vector<Edge> edges;
  std::vector<std::size_t> starts;  // the edges it started again at
};

// The MCU at *bits, pred[] moved by its DC differences (wrapping): false
// where a block is wrong.
bool parse_mcu(const Scan& scan, BitReader* bits, std::uint32_t pred[3]) {
  const std::uint8_t* data = scan.clean.data();
  for (const Slot& slot : scan.slots) {
    int diff;
    std::uint64_t dc_end;
    if (!parse_block(data, bits, *slot.dc, *slot.ac, &diff, &dc_end)) {
      return false;
    }
    pred[slot.component] += static_cast<std::uint32_t>(diff);
  }
  return true;
}

void run_lane(const Scan& scan, Lane* lane) {
  std::uint64_t at = lane->from;
  for (;;) {  // a start, then MCUs until one goes wrong
    lane->starts.push_back(lane->edges.size());
    lane->edges.push_back({at, {0, 0, 0}});
    if (at >= lane->stop) return;
    BitReader bits;
    start_at(scan.clean.data(), at, &bits);
    Edge e{at, {0, 0, 0}};
    while (parse_mcu(scan, &bits, e.pred)) {
      e.start = bits.pos();
      lane->edges.push_back(e);
      if (e.start >= lane->stop) return;
    }
    at = bits.pos() + 1;
  }
}

// A run of MCUs to write: those between edges[i] and edges[i + 1] for i in
// [first, last), the first being MCU m, each DC value base + the edge's.
struct Piece {
  const std::vector<Edge>* edges;
  std::size_t first, last;
  std::uint32_t base[3];
  std::size_t m;
};

// Writes the piece's MCUs: false where a DC value is not safe.
bool write_piece(const Piece& p, std::vector<Mcu>* mcus) {
  const std::vector<Edge>& edges = *p.edges;
  for (std::size_t i = p.first; i < p.last; ++i) {
    const Edge& from = edges[i];
    const Edge& to = edges[i + 1];
    std::uint32_t after[3];
    for (int c = 0; c < 3; ++c) after[c] = p.base[c] + to.pred[c];
    if (!safe(after)) return false;
    Mcu& mcu = (*mcus)[p.m + (i - p.first)];
    mcu.start = from.start;
    mcu.bits = static_cast<std::uint32_t>(to.start - from.start);
    for (int c = 0; c < 3; ++c) {
      mcu.pred[c] = static_cast<std::int16_t>(
          static_cast<std::int32_t>(p.base[c] + from.pred[c]));
      mcu.last[c] =
          static_cast<std::int16_t>(static_cast<std::int32_t>(after[c]));
    }
  }
  return true;
}

// Runs work(k) for k in [0, count), k > 0 on threads of their own: false
// where a thread could not be made (the others are joined).
template <typename Work>
bool on_threads(int count, Work&& work) {
  std::vector<std::thread> threads;
  bool made = true;
  try {
    for (int k = 1; k < count; ++k) threads.emplace_back(work, k);
  } catch (const std::system_error&) {
    made = false;
  }
  if (made) work(0);
  for (std::thread& t : threads) t.join();
  return made;
}

}  // namespace

Parse parse_in_lanes(Scan* scan, std::size_t clean_size, int count) {
  const std::uint64_t end = std::uint64_t{clean_size} * 8;
  const auto total = static_cast<std::size_t>(scan->mcus_x * scan->mcus_y);
  std::vector<Lane> lanes(static_cast<std::size_t>(count));
  for (std::size_t k = 0; k < lanes.size(); ++k) {
    lanes[k].from = k == 0 ? 0 : clean_size * k / lanes.size() * 8;
  }
  for (std::size_t k = 0; k < lanes.size(); ++k) {
    // The last lane runs past the data's end, so that its last MCU ends
    // where the data does.
    lanes[k].stop = k + 1 < lanes.size() ? lanes[k + 1].from : end + 1;
    lanes[k].edges.reserve(total / lanes.size() + total / 64 + 16);
  }
  const Scan& s = *scan;
  // A lane short of memory leaves the scan to read_scan()'s own loop.
  std::atomic<bool> short_of_memory{false};
  const auto parse = [&](int k) {
    try {
      run_lane(s, &lanes[static_cast<std::size_t>(k)]);
    } catch (const std::bad_alloc&) {
      short_of_memory = true;
    }
  };
  if (!on_threads(count, parse) || short_of_memory) return Parse::kUndecided;

  // The lanes joined in turn: where each meets the true parse, its DC
  // values' offset, and the MCUs it gives.
  std::vector<Piece> pieces;
  std::vector<std::vector<Edge>> bridges(lanes.size());
  if (lanes[0].starts.size() != 1) return Parse::kUndecided;
  std::size_t m = 0;
  std::uint32_t base[3] = {0, 0, 0};
  std::size_t j = 0;  // the true parse's edge in lanes[k]
  for (std::size_t k = 0;; ++k) {
    const Lane& lane = lanes[k];
    const bool last_lane = k + 1 == lanes.size();
    // Its MCUs from edge j on, to its last edge or, in the last lane, to
    // the picture's last MCU; none where it started again in them.
    std::size_t to = lane.edges.size() - 1;
    if (last_lane) {
      if (total - m > to - j) return Parse::kUndecided;
      to = j + (total - m);
    }
    const auto again =
        std::upper_bound(lane.starts.begin(), lane.starts.end(), j);
    if (again != lane.starts.end() && *again <= to) return Parse::kUndecided;
    Piece p{&lane.edges, j, to, {}, m};
    for (int c = 0; c < 3; ++c) p.base[c] = base[c];
    pieces.push_back(p);
    m += to - j;
    if (m > total) return Parse::kUndecided;
    std::uint32_t pred[3];
    for (int c = 0; c < 3; ++c) pred[c] = base[c] + lane.edges[to].pred[c];
    if (last_lane) {
      const std::uint64_t pos = lane.edges[to].start;
      if (pos > end || (pos + 7) / 8 != clean_size) return Parse::kWrong;
      break;
    }
    // The next lane, met where the true parse is or after a bridge.
    const Lane& next = lanes[k + 1];
    const auto meets = [&](std::uint64_t at, std::size_t* found) {
      const auto it = std::lower_bound(
          next.edges.begin(), next.edges.end(), at,
          [](const Edge& e, std::uint64_t v) { return e.start < v; });
      if (it == next.edges.end() || it->start != at) return false;
      *found = static_cast<std::size_t>(it - next.edges.begin());
      return true;
    };
    std::uint64_t at = lane.edges[to].start;
    std::vector<Edge>& bridge = bridges[k + 1];
    bridge.push_back({at, {pred[0], pred[1], pred[2]}});
    BitReader bits;
    start_at(s.clean.data(), at, &bits);
    while (!meets(at, &j)) {
      if (at > next.edges.back().start || !parse_mcu(s, &bits, pred)) {
        return Parse::kUndecided;
      }
      at = bits.pos();
      bridge.push_back({at, {pred[0], pred[1], pred[2]}});
    }
    if (bridge.size() > 1) {
      pieces.push_back({&bridge, 0, bridge.size() - 1, {0, 0, 0}, m});
      m += bridge.size() - 1;
      if (m > total) return Parse::kUndecided;
    }
    for (int c = 0; c < 3; ++c) base[c] = pred[c] - next.edges[j].pred[c];
  }
  if (m != total) return Parse::kUndecided;

  std::atomic<bool> unsafe{false};
  const auto write = [&](int t) {
    for (std::size_t i = static_cast<std::size_t>(t); i < pieces.size();
         i += static_cast<std::size_t>(count)) {
      if (!write_piece(pieces[i], &scan->mcus)) unsafe = true;
    }
  };
  if (!on_threads(count, write) || unsafe) return Parse::kUndecided;
  return Parse::kDone;
}

}  // namespace morvell::codec::entropy
