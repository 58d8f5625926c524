#include "codec/region.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/codec.h"
#include "codec/libjpeg_glue.h"

namespace morvell {

namespace {

// Everything the decode works on, made before it starts, so that a jump
// out of libjpeg skips no destructor (run_guarded).
struct Region {
  const std::string* bytes;
  TilePosition tile;
  JDIMENSION width, height;
  cv::Mat* out;
  std::vector<JSAMPLE> row;  // one decoded row of the cropped columns
  std::jmp_buf jump;
  codec::JumpingErrors errors;
  jpeg_decompress_struct d;
  bool decompressor_created;
};

// The decode; false when the picture is not what the fast path decodes.
// libjpeg may jump out of it at any call.
bool region_body(Region* s) {
  jpeg_decompress_struct* d = &s->d;
  if (!codec::start_decoder(d, &s->errors, &s->decompressor_created, *s->bytes,
                            s->width, s->height)) {
    return false;
  }
  const TilePosition& t = s->tile;
  const std::int64_t inside_x2 = std::min<std::int64_t>(t.x2, s->width);
  const std::int64_t inside_y2 = std::min<std::int64_t>(t.y2, s->height);
  // The margins of the stream: where the cropped or skipped decode sees no
  // neighbour, upsampling (and block smoothing of an incomplete
  // progressive picture) may differ from the whole decode's.
  const std::int64_t col_margin = d->max_h_samp_factor * DCTSIZE;
  const std::int64_t row_margin = 2 * d->max_v_samp_factor * DCTSIZE;
  bool skip = true;
  if (d->progressive_mode) {
    for (int c = 0; c < d->num_components && skip; ++c) {
      for (int k = 0; k < 10; ++k) skip = skip && d->coef_bits[c][k] == 0;
    }
  }
  std::int64_t x_offset = 0;
  std::int64_t decoded_width = s->width;
  if (skip) {
    const std::int64_t from = std::max<std::int64_t>(0, t.x1 - col_margin);
    const std::int64_t to =
        std::min<std::int64_t>(s->width, inside_x2 + col_margin);
    if (from > 0 || to < s->width) {
      auto offset = static_cast<JDIMENSION>(from);
      auto width = static_cast<JDIMENSION>(to - from);
      jpeg_crop_scanline(d, &offset, &width);  // widened to the iMCU grid
      x_offset = offset;
      decoded_width = width;
    }
    const std::int64_t first = t.y1 - row_margin;
    if (first > 0) jpeg_skip_scanlines(d, static_cast<JDIMENSION>(first));
  }
  s->row.resize(static_cast<std::size_t>(decoded_width) * 3);
  const std::size_t inside_bytes =
      static_cast<std::size_t>(inside_x2 - t.x1) * 3;
  while (d->output_scanline < inside_y2) {
    const std::int64_t y = d->output_scanline;
    JSAMPROW row = s->row.data();
    if (jpeg_read_scanlines(d, &row, 1) != 1) return false;
    if (y < t.y1) continue;
    std::memcpy(s->out->ptr(static_cast<int>(y - t.y1)),
                row + (t.x1 - x_offset) * 3, inside_bytes);
  }
  // The rows below the tile are not needed; a damaged picture is told
  // by its warnings only up to here.
  jpeg_abort_decompress(d);
  return s->errors.mgr.num_warnings == 0;
}

}  // namespace

bool decode_region(const std::string& bytes, const TilePosition& tile,
                   int pad_value, cv::Mat* out) {
  int width = 0, height = 0;
  if (!stream_size(bytes, &width, &height)) return false;
  if (tile.x1 < 0 || tile.y1 < 0 || tile.x1 >= width || tile.y1 >= height ||
      tile.x2 <= tile.x1 || tile.y2 <= tile.y1) {
    return false;
  }
  out->create(static_cast<int>(tile.y2 - tile.y1),
              static_cast<int>(tile.x2 - tile.x1), CV_8UC3);
  if (tile.x2 > width || tile.y2 > height) {
    out->setTo(cv::Scalar::all(pad_value));
  }
  Region s{};
  s.bytes = &bytes;
  s.tile = tile;
  s.width = static_cast<JDIMENSION>(width);
  s.height = static_cast<JDIMENSION>(height);
  s.out = out;
  s.errors.jump = &s.jump;
  const bool ok = codec::run_guarded(s.jump, [&s] { return region_body(&s); });
  if (s.decompressor_created) jpeg_destroy_decompress(&s.d);
  return ok;
}

}  // namespace morvell
