// Fuzzes the coefficient cut and the decodes that share its ground:
// arbitrary bytes as a JPEG, cut into a grid (the first byte's count) and
// into tiles on its iMCU grid. Whatever the bytes, nothing crashes, and
//  - a stream from the file, whatever part of it was read first (the
//    second byte), gives exactly the tiles the stream of the bytes gives;
//  - a cut that succeeds gives JPEGs of the tiles' sizes that decode;
//  - a copy of the coded bits that succeeds gives the bytes the transcoder
//    gives, which must then succeed too (whether the copy parses the scan
//    by two lanes or a code at a time);
//  - one decode that streams and cuts gives exactly what the stream and
//    the cut give apart;
//  - a whole picture copied from its coded data streams as the source
//    does, to the same pixels (the same tile re-encoded);
//  - the scan read for bands on several threads gives every band's scan
//    as one thread's read does.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/entropy/entropy_copy.h"
#include "codec/stream_bands.h"
#include "host/paths.h"
#include "tiling/grid.h"

namespace {

using morvell::TilePosition;

std::int64_t down_to(std::int64_t v, std::int64_t unit) {
  return v / unit * unit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 2) return 0;
  const std::int64_t splits = 1 + data[0] % 4;
  // The first byte's third bit: the copy parses the scan by two lanes, as
  // it does large pictures, or a code at a time.
  using morvell::codec::entropy::EntropyCopy;
  EntropyCopy::set_two_lanes_bytes(
      (data[0] & 4) != 0 ? 0 : EntropyCopy::kTwoLanesBytes);
  const std::size_t head_size = (std::size_t{data[1]} + 1) * 16;
  const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  int width = 0, height = 0;
  if (!morvell::fast_path_size(bytes, &width, &height)) return 0;
  // A header may claim a huge picture; the cut holds all its coefficients.
  if (std::int64_t{width} * height > (1 << 20)) return 0;
  std::vector<TilePosition> tiles;
  const morvell::Grid grid(width, height, splits);
  if (grid.tiles_have_pixels()) {
    for (std::int64_t r = 0; r < grid.side(); ++r) {
      for (std::int64_t c = 0; c < grid.side(); ++c) {
        tiles.push_back(grid.position(r, c));
      }
    }
  }

  std::vector<std::string> streamed;
  const bool stream_ok = morvell::stream_tiles(bytes, tiles, &streamed);

  static const std::string path =
      "/tmp/fuzz_lossless-" + std::to_string(::getpid()) + ".jpg";
  morvell::write_file(path, bytes);
  std::vector<std::string> from_file;
  if (morvell::stream_file_tiles(path, bytes.substr(0, head_size), tiles,
                                 &from_file) &&
      (!stream_ok || from_file != streamed)) {
    std::abort();
  }

  // The scan read for bands on several threads (shares of 64 bytes) is
  // taken or refused as one thread's read is, and gives every band's scan
  // bit for bit.
  {
    using morvell::codec::CodedScan;
    using morvell::codec::ScanIndex;
    EntropyCopy::set_lane_bytes(64);
    ScanIndex one_index, many_index;
    CodedScan one, many;
    const bool one_ok = morvell::codec::index_coded_scan(
        bytes, -1, width, height, 1, &one_index, &one);
    const bool many_ok = morvell::codec::index_coded_scan(
        bytes, -1, width, height, 3, &many_index, &many);
    if (one_ok != many_ok) std::abort();
    if (one_ok) {
      const std::vector<morvell::codec::Boundary>& at = one_index.at;
      for (std::size_t k = 0; k < at.size(); ++k) {
        const std::int64_t top = at[k].row;
        const std::int64_t bottom = k + 1 < at.size() ? at[k + 1].row : height;
        std::string a, b;
        if (morvell::codec::coded_band(one, top, bottom, width, &a) !=
                morvell::codec::coded_band(many, top, bottom, width, &b) ||
            a != b) {
          std::abort();
        }
      }
    }
    EntropyCopy::set_lane_bytes(EntropyCopy::kLaneBytes);
  }

  int mcu_w = 0, mcu_h = 0;
  if (!morvell::lossless_grid(bytes, &mcu_w, &mcu_h)) return 0;
  if (mcu_w <= 0 || mcu_h <= 0) std::abort();
  std::vector<TilePosition> cut;
  const std::int64_t x = down_to(width / 2, mcu_w);
  const std::int64_t y = down_to(height / 2, mcu_h);
  for (const TilePosition& t :
       {TilePosition{0, 0, width, height}, TilePosition{x, y, width, height},
        TilePosition{0, y, std::min<std::int64_t>(width, x + 1), height},
        TilePosition{x, 0, width, std::min<std::int64_t>(height, y + 3)}}) {
    if (morvell::lossless_aligned(t, width, height, mcu_w, mcu_h)) {
      cut.push_back(t);
    }
  }
  if (cut.empty()) return 0;
  std::vector<std::string> cut_jpegs;
  const bool cut_ok = morvell::lossless_tiles(bytes, cut, &cut_jpegs);
  if (cut_ok) {
    if (cut_jpegs.size() != cut.size()) std::abort();
    for (std::size_t k = 0; k < cut.size(); ++k) {
      int w = 0, h = 0;
      if (!morvell::fast_path_size(cut_jpegs[k], &w, &h) ||
          w != cut[k].x2 - cut[k].x1 || h != cut[k].y2 - cut[k].y1) {
        std::abort();
      }
      std::vector<std::string> whole;
      if (!morvell::stream_tiles(cut_jpegs[k], {TilePosition{0, 0, w, h}},
                                 &whole)) {
        std::abort();
      }
    }
  }

  std::vector<std::string> copied, transcoded;
  if (morvell::lossless_tiles(bytes, cut, &copied, morvell::CutPath::kCopy) &&
      (!morvell::lossless_tiles(bytes, cut, &transcoded,
                                morvell::CutPath::kCoefficients) ||
       copied != transcoded || !cut_ok || copied != cut_jpegs)) {
    std::abort();
  }

  const std::vector<TilePosition> all{TilePosition{0, 0, width, height}};
  std::vector<std::string> whole;
  if (morvell::lossless_tiles(bytes, all, &whole, morvell::CutPath::kWhole)) {
    std::vector<std::string> from_source, from_copy;
    const bool source_streams = morvell::stream_tiles(bytes, all, &from_source);
    if (morvell::stream_tiles(whole[0], all, &from_copy) != source_streams ||
        (source_streams && from_copy != from_source)) {
      std::abort();
    }
  }

  std::vector<std::string> both, both_cut;
  if (morvell::stream_and_cut_tiles(bytes, tiles, &both, cut, &both_cut) &&
      (!stream_ok || !cut_ok || both != streamed || both_cut != cut_jpegs)) {
    std::abort();
  }
  return 0;
}
