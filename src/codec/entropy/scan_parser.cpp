// Reading a scan (scan.h): the layout checked, the tables made ready, the
// data unstuffed, and every MCU parsed a code at a time, unless the lanes
// (many_lanes.cpp, two_lanes.cpp) settle it.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "codec/entropy/bit_reader.h"
#include "codec/entropy/block_parser.h"
#include "codec/entropy/scan.h"

namespace morvell::codec::entropy {

namespace {

// The MCU at *pos: *pos moved past it, pred[] moved by its DC
// differences. False where a block is wrong or a DC value leaves 16 bits.
bool parse_mcu(const Scan& scan, std::uint64_t* pos, int pred[3]) {
  const std::uint8_t* data = scan.clean.data();
  BitReader bits;
  start_at(data, *pos, &bits);
  for (const Slot& slot : scan.slots) {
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

}  // namespace

bool read_scan(const ScanLayout& layout, const unsigned char* data,
               std::size_t size, std::size_t two_lanes_bytes, Scan* scan,
               int threads, std::size_t lane_bytes) {
  Scan& s = *scan;
  s.layout = layout;
  const std::size_t n = layout.components.size();
  if (n < 1 || n > 3 || layout.width <= 0 || layout.height <= 0) return false;
  s.interleaved = n > 1;
  s.max_h = s.max_v = 1;
  for (const ScanComponent& c : layout.components) {
    if (c.h_samp < 1 || c.h_samp > 4 || c.v_samp < 1 || c.v_samp > 4 ||
        c.dc_table < 0 || c.dc_table > 3 || c.ac_table < 0 || c.ac_table > 3) {
      return false;
    }
    s.max_h = std::max(s.max_h, c.h_samp);
    s.max_v = std::max(s.max_v, c.v_samp);
  }
  int blocks = 0;
  for (const ScanComponent& c : layout.components) {
    blocks += s.interleaved ? c.h_samp * c.v_samp : 1;
  }
  if (blocks > 10) return false;  // libjpeg refuses such a scan
  const std::int64_t unit_w = s.interleaved ? 8 * s.max_h : 8;
  const std::int64_t unit_h = s.interleaved ? 8 * s.max_v : 8;
  s.mcus_x = (layout.width + unit_w - 1) / unit_w;
  s.mcus_y = (layout.height + unit_h - 1) / unit_h;

  // The tables the scan uses, checked as libjpeg checks them; the others
  // stay empty and invalid.
  bool used[8] = {};
  for (const ScanComponent& c : layout.components) {
    used[c.dc_table] = used[4 + c.ac_table] = true;
  }
  // A table the last picture had too (most pictures have libjpeg's
  // standard ones) is not built again.
  s.decoders.resize(8);
  s.encoders.resize(8);
  s.built.resize(8);
  for (int k = 0; k < 8; ++k) {
    if (!used[k]) continue;
    const HuffmanTable& table = k < 4 ? layout.dc[k] : layout.ac[k - 4];
    if (s.built[k] &&
        std::equal(std::begin(table.bits), std::end(table.bits),
                   std::begin(s.built[k]->bits)) &&
        table.values == s.built[k]->values) {
      continue;
    }
    s.built[k].reset();
    if (build_table(table, k >= 4, &s.decoders[k], &s.encoders[k])) {
      s.built[k] = table;
    }
  }
  for (const ScanComponent& c : layout.components) {
    if (!s.decoders[c.dc_table].valid || !s.decoders[4 + c.ac_table].valid) {
      return false;
    }
  }

  // The data unstuffed, up to the EOI marker; the restart markers' places.
  std::vector<std::uint8_t>& clean = s.clean;
  clean.clear();
  clean.reserve(size + kPadBytes);
  std::vector<std::uint64_t> restarts;
  std::size_t i = 0;
  for (;;) {
    const void* ff = i < size ? std::memchr(data + i, 0xFF, size - i) : nullptr;
    if (ff == nullptr) return false;  // no EOI: libjpeg warns
    const std::size_t at = static_cast<const unsigned char*>(ff) - data;
    clean.insert(clean.end(), data + i, data + at);
    if (at + 1 >= size) return false;
    const unsigned char m = data[at + 1];
    i = at + 2;
    if (m == 0x00) {
      clean.push_back(0xFF);
    } else if (m >= 0xD0 && m <= 0xD7 && layout.restart_interval != 0 &&
               m - 0xD0 == static_cast<int>(restarts.size() % 8)) {
      restarts.push_back(clean.size());
    } else if (m == 0xD9) {
      break;
    } else {
      return false;  // any other marker, fill bytes, an unexpected restart
    }
  }
  const std::size_t clean_size = clean.size();
  clean.resize(clean_size + kPadBytes, 0);

  const std::int64_t total = s.mcus_x * s.mcus_y;
  if (total > std::int64_t{1} << 31) return false;
  s.mcus.resize(static_cast<std::size_t>(total));
  // The MCU's blocks in scan order.
  s.slots.clear();
  for (std::size_t c = 0; c < n; ++c) {
    const ScanComponent& comp = layout.components[c];
    const int count = s.interleaved ? comp.h_samp * comp.v_samp : 1;
    for (int b = 0; b < count; ++b) {
      s.slots.push_back({&s.decoders[comp.dc_table],
                         &s.decoders[4 + comp.ac_table], static_cast<int>(c)});
    }
  }
  if (layout.restart_interval == 0 && threads > 1 && lane_bytes > 0) {
    const int lanes = static_cast<int>(std::min<std::size_t>(
        static_cast<std::size_t>(threads), clean_size / lane_bytes));
    if (lanes > 1) {
      const Parse parsed = parse_in_lanes(scan, clean_size, lanes);
      if (parsed != Parse::kUndecided) return parsed == Parse::kDone;
    }
  }
  if (layout.restart_interval == 0 && clean_size >= two_lanes_bytes) {
    const Parse parsed = parse_in_two(scan, clean_size);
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
    Mcu& mcu = s.mcus[static_cast<std::size_t>(m)];
    mcu.start = pos;
    for (std::size_t c = 0; c < 3; ++c) {
      mcu.pred[c] = static_cast<std::int16_t>(pred[c]);
    }
    if (!parse_mcu(s, &pos, pred) || pos > end) return false;
    mcu.bits = static_cast<std::uint32_t>(pos - mcu.start);
    for (std::size_t c = 0; c < 3; ++c) {
      mcu.last[c] = static_cast<std::int16_t>(pred[c]);
    }
  }
  return segment == restarts.size() && (pos + 7) / 8 == clean_size;
}

}  // namespace morvell::codec::entropy
