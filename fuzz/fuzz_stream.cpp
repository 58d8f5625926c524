// Fuzzes the streaming codec: arbitrary bytes as a picture file, cut into a
// grid whose count comes from the first byte. Whenever the stream accepts
// the bytes, cv::imread must decode the file too (its file reader, which
// goes on past damage where the memory reader gives up), and every tile
// must be the bytes OpenCV encodes for that region of its picture.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "host/paths.h"
#include "tiling/grid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 1) return 0;
  const std::int64_t splits = 1 + data[0] % 4;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  int width = 0, height = 0;
  std::vector<morvell::TilePosition> tiles;
  if (morvell::stream_size(bytes, &width, &height)) {
    // A header may claim a huge picture: OpenCV would allocate it whole, or
    // refuse it beyond its cap where the stream still cuts it; and the
    // stream would take seconds to decode it.
    if (std::int64_t{width} * height > (1 << 20)) return 0;
    const morvell::Grid grid(width, height, splits);
    if (grid.tiles_have_pixels()) {
      for (std::int64_t r = 0; r < grid.side(); ++r) {
        for (std::int64_t c = 0; c < grid.side(); ++c) {
          tiles.push_back(grid.position(r, c));
        }
      }
    }
  }
  std::vector<std::string> jpegs;
  if (!morvell::stream_tiles(bytes, tiles, &jpegs)) return 0;
  static const std::string path =
      "/tmp/fuzz_stream-" + std::to_string(::getpid()) + ".jpg";
  morvell::write_file(path, bytes);
  const cv::Mat picture =
      morvell::read_picture(path, morvell::CodecPath::kOpenCV);
  if (picture.cols != width || picture.rows != height) std::abort();
  if (jpegs.size() != tiles.size()) std::abort();
  for (std::size_t k = 0; k < tiles.size(); ++k) {
    std::string want;
    if (!morvell::encode_tile(morvell::tile_view(picture, tiles[k]), &want,
                              morvell::CodecPath::kOpenCV) ||
        want != jpegs[k]) {
      std::abort();
    }
  }
  return 0;
}
