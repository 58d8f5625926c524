// Writing a tile's entropy-coded data from a read scan (write_tile() in
// scan.h): the source's bits MCU row by MCU row, runs of whole MCUs copied
// at once, the DC codes re-coded whose predecessor changes at the tile's
// edges, and libjpeg's dummy blocks where the tile ends inside an MCU.
#include "codec/entropy/bit_reader.h"
#include "codec/entropy/bit_writer.h"
#include "codec/entropy/block_parser.h"
#include "codec/entropy/scan.h"

namespace morvell::codec::entropy {

namespace {

// The blocks of `mcu`, the tile's MCU (mx, my), one at a time: each copied,
// with its DC code re-coded where out_pred[] is not its predecessor, or
// written as a dummy block where it lies past the tile's out_w[] x out_h[]
// blocks of its component. False where a code is missing from the tables.
bool write_mcu_blocks(const Scan& scan, const Mcu& mcu, std::int64_t mx,
                      std::int64_t my, const std::int64_t out_w[3],
                      const std::int64_t out_h[3], int out_pred[3],
                      BitWriter* bits) {
  const std::uint8_t* data = scan.clean.data();
  std::uint64_t pos = mcu.start;
  for (std::size_t c = 0; c < scan.layout.components.size(); ++c) {
    const ScanComponent& comp = scan.layout.components[c];
    const Encoder& dc = scan.encoders[comp.dc_table];
    const Encoder& ac = scan.encoders[4 + comp.ac_table];
    const int cols = scan.interleaved ? comp.h_samp : 1;
    const int rows = scan.interleaved ? comp.v_samp : 1;
    int pred = mcu.pred[c];
    for (int yi = 0; yi < rows; ++yi) {
      for (int xi = 0; xi < cols; ++xi) {
        const std::uint64_t start = pos;
        int diff;
        std::uint64_t dc_end;
        BitReader block;
        start_at(data, pos, &block);
        if (!parse_block(data, &block, scan.decoders[comp.dc_table],
                         scan.decoders[4 + comp.ac_table], &diff, &dc_end)) {
          return false;  // read_scan() parsed it: not reached
        }
        pos = block.pos();
        const int value = pred + diff;
        const bool dummy =
            scan.interleaved && (mx * comp.h_samp + xi >= out_w[c] ||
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

}  // namespace

bool write_tile(const Scan& scan, std::int64_t x1, std::int64_t y1,
                std::int64_t width, std::int64_t height, std::string* out) {
  const std::size_t n = scan.layout.components.size();
  const int max_h = scan.max_h, max_v = scan.max_v;
  const std::int64_t unit_w = scan.interleaved ? 8 * max_h : 8;
  const std::int64_t unit_h = scan.interleaved ? 8 * max_v : 8;
  if (x1 < 0 || y1 < 0 || width <= 0 || height <= 0 || x1 % unit_w != 0 ||
      y1 % unit_h != 0 || x1 + width > scan.layout.width ||
      y1 + height > scan.layout.height) {
    return false;
  }
  const std::int64_t sx = x1 / unit_w, sy = y1 / unit_h;
  const std::int64_t out_mx = (width + unit_w - 1) / unit_w;
  const std::int64_t out_my = (height + unit_h - 1) / unit_h;
  // Each component's blocks in the tile, as libjpeg counts them, and
  // whether its last MCU column or row holds dummy blocks.
  std::int64_t out_w[3] = {0, 0, 0}, out_h[3] = {0, 0, 0};
  bool edge_col = false, edge_row = false;
  for (std::size_t c = 0; c < n && scan.interleaved; ++c) {
    const ScanComponent& comp = scan.layout.components[c];
    out_w[c] = (width * comp.h_samp + 8 * max_h - 1) / (8 * max_h);
    out_h[c] = (height * comp.v_samp + 8 * max_v - 1) / (8 * max_v);
    edge_col = edge_col || out_w[c] < out_mx * comp.h_samp;
    edge_row = edge_row || out_h[c] < out_my * comp.v_samp;
  }
  const std::uint8_t* data = scan.clean.data();
  BitWriter bits(out);
  int out_pred[3] = {0, 0, 0};
  for (std::int64_t my = 0; my < out_my; ++my) {
    const bool row_edge = edge_row && my == out_my - 1;
    // MCUs copied whole, gathered into one run of bits.
    std::uint64_t run_start = 0, run_bits = 0;
    for (std::int64_t mx = 0; mx < out_mx; ++mx) {
      const Mcu& mcu = scan.mcus[static_cast<std::size_t>(
          (sy + my) * scan.mcus_x + sx + mx)];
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
      if (!write_mcu_blocks(scan, mcu, mx, my, out_w, out_h, out_pred, &bits)) {
        return false;
      }
    }
    if (run_bits != 0) bits.copy(data, run_start, run_bits);
  }
  bits.finish();
  return true;
}

}  // namespace morvell::codec::entropy
