// Cutting a picture while it decodes: the facade's stream_tiles(),
// stream_and_cut_tiles() and stream_file_tiles(). The picture is decoded a
// strip of rows at a time, and each tile's encoder takes its rows from the
// strip while they are still in the core's cache; rows and columns that no
// tile needs are skipped.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>

#include "codec/codec.h"
#include "codec/encode.h"
#include "codec/libjpeg_glue.h"
#include "codec/lossless_cut.h"
#include "codec/stream_bands.h"
#include "codec/stream_state.h"

namespace morvell {

namespace codec {

bool write_pad_rows(TileEncoder& e, const TilePosition& t, std::int64_t height,
                    int pad_value, std::vector<JSAMPLE>& padded,
                    JSAMPROW* rows) {
  const std::size_t tile_row_bytes = static_cast<std::size_t>(t.x2 - t.x1) * 3;
  std::memset(padded.data(), pad_value, kStripRows * tile_row_bytes);
  for (int r = 0; r < kStripRows; ++r) rows[r] = &padded[r * tile_row_bytes];
  for (std::int64_t y = height; y < t.y2;) {
    const auto lines =
        static_cast<JDIMENSION>(std::min<std::int64_t>(kStripRows, t.y2 - y));
    if (jpeg_write_scanlines(&e.c, rows, lines) != lines) return false;
    y += lines;
  }
  return true;
}

bool begin_decode(Stream* s, bool* skip_unneeded, std::int64_t* x_offset) {
  jpeg_decompress_struct* d = &s->d;
  const bool cutting = s->cut != nullptr;
  if (!codec::start_decoder(d, &s->errors, &s->decompressor_created, *s->bytes,
                            s->width, s->height, s->file, cutting, s->source)) {
    return false;
  }
  // A cut takes no damaged picture; and the rows and columns of a
  // buffered decode are all decoded, skipping them there being unproven.
  if (cutting &&
      (s->errors.mgr.num_warnings > 0 || !codec::on_block_grid(d, *s->cut))) {
    return false;
  }
  const std::vector<TilePosition>& tiles = *s->tiles;
  // Columns and rows that no tile needs are not decoded. The decode is
  // kept to the tiles' columns and one iMCU more on each side, and rows are
  // skipped up to two iMCU rows before the next tile's first: where the
  // cropped or skipped decode sees no neighbour, upsampling (and block
  // smoothing of an incomplete progressive picture) may differ from the
  // whole decode's, and those margins keep it outside every tile.
  const std::int64_t col_margin = d->max_h_samp_factor * DCTSIZE;
  // A progressive picture whose coefficients are not all known (cut, or
  // scans missing) is smoothed across blocks further than the margins
  // reach: it is decoded whole.
  bool& skip = *skip_unneeded;
  skip = s->skip && !cutting;
  if (d->progressive_mode) {
    for (int c = 0; c < d->num_components && skip; ++c) {
      for (int k = 0; k < 10; ++k) skip = skip && d->coef_bits[c][k] == 0;
    }
  }
  *x_offset = 0;
  if (skip && !tiles.empty()) {
    std::int64_t lo = s->width, hi = 0;
    for (const TilePosition& t : tiles) {
      lo = std::min(lo, t.x1);
      hi = std::max(hi, std::min<std::int64_t>(t.x2, s->width));
    }
    const std::int64_t from = std::max<std::int64_t>(0, lo - col_margin);
    const std::int64_t to = std::min<std::int64_t>(s->width, hi + col_margin);
    if (from > 0 || to < s->width) {
      auto offset = static_cast<JDIMENSION>(from);
      auto width = static_cast<JDIMENSION>(to - from);
      jpeg_crop_scanline(d, &offset, &width);  // widened to the iMCU grid
      *x_offset = offset;
    }
  }
  return true;
}

}  // namespace codec

namespace {

using codec::EncodeSettings;
using codec::kStripRows;
using codec::Stream;
using codec::TileEncoder;

bool hands_on(const Stream* s) { return s->done != nullptr && *s->done; }

// Starts the encoder of tile k, on a spare string's storage where there is
// one.
void start_tile(Stream* s, std::size_t k) {
  std::string& out = (*s->jpegs)[k];
  if (hands_on(s) && !s->spare.empty() &&
      s->spare.back().capacity() > out.capacity()) {
    out.swap(s->spare.back());
    s->spare.pop_back();
  }
  codec::start_tile_encoder(&s->encoders[k], (*s->tiles)[k], &out,
                            &s->encoder_errors, s->settings);
}

// Tile k is complete: its encoder ended, the caller told; what the caller
// left of its string goes to a tile not yet started.
void finish_tile(Stream* s, std::size_t k) {
  codec::finish_tile_encoder(&s->encoders[k]);
  if (!hands_on(s)) return;
  (*s->done)(k);
  std::string& out = (*s->jpegs)[k];
  if (out.capacity() > 0) {
    s->spare.emplace_back();
    s->spare.back().swap(out);
  }
}

}  // namespace

namespace codec {

bool stream_body(Stream* s) {
  jpeg_decompress_struct* d = &s->d;
  const bool cutting = s->cut != nullptr;
  bool skip = false;
  std::int64_t x_offset = 0;
  if (!begin_decode(s, &skip, &x_offset)) return false;
  const std::vector<TilePosition>& tiles = *s->tiles;
  const int pad_value = s->settings.pad_value;
  const std::size_t row_bytes = std::size_t{s->width} * 3;
  JSAMPROW rows[kStripRows];
  JSAMPROW tile_rows[kStripRows];
  for (int r = 0; r < kStripRows; ++r) rows[r] = &s->strip[r * row_bytes];
  // Rows are skipped up to two iMCU rows before the next tile's first
  // (begin_decode() tells why).
  const std::int64_t row_margin = 2 * d->max_v_samp_factor * DCTSIZE;
  std::size_t first_open = 0;  // tiles before it are finished
  while (d->output_scanline < s->height) {
    if (stopped(s)) return false;
    if (skip) {
      const std::int64_t now = d->output_scanline;
      std::int64_t need = s->height;  // the first row a tile still needs
      for (std::size_t k = first_open; k < tiles.size() && tiles[k].y1 < need;
           ++k) {
        if (!s->encoders[k].finished) {
          need = std::max<std::int64_t>(tiles[k].y1, now);
        }
      }
      if (need - row_margin > now) {
        jpeg_skip_scanlines(d,
                            static_cast<JDIMENSION>(need - row_margin - now));
        continue;
      }
    }
    const JDIMENSION top = d->output_scanline;
    const JDIMENSION count = std::min<JDIMENSION>(kStripRows, s->height - top);
    for (JDIMENSION got = 0; got < count;) {
      const JDIMENSION n = jpeg_read_scanlines(d, rows + got, count - got);
      if (n == 0) return false;
      got += n;
    }
    const std::int64_t bottom = top + count;
    for (std::size_t k = first_open; k < tiles.size() && tiles[k].y1 < bottom;
         ++k) {
      TileEncoder& e = s->encoders[k];
      const TilePosition& t = tiles[k];
      if (e.finished || t.y2 <= top) continue;
      if (!e.created) start_tile(s, k);
      const std::int64_t from = std::max<std::int64_t>(t.y1, top);
      const std::int64_t to = std::min(t.y2, bottom);
      const std::int64_t inside = std::min<std::int64_t>(t.x2, s->width);
      for (std::int64_t y = from; y < to; ++y) {
        JSAMPROW row = rows[y - top] + (t.x1 - x_offset) * 3;
        if (t.x2 > inside) {  // past the right edge: copy and pad
          JSAMPROW padded = &s->padded[(y - from) * (t.x2 - t.x1) * 3];
          std::memcpy(padded, row, (inside - t.x1) * 3);
          std::memset(padded + (inside - t.x1) * 3, pad_value,
                      (t.x2 - inside) * 3);
          row = padded;
        }
        tile_rows[y - from] = row;
      }
      const auto lines = static_cast<JDIMENSION>(to - from);
      if (jpeg_write_scanlines(&e.c, tile_rows, lines) != lines) return false;
      if (t.y2 <= bottom) finish_tile(s, k);
    }
    while (first_open < tiles.size() && s->encoders[first_open].finished) {
      ++first_open;
    }
  }
  if (cutting) {
    jpeg_finish_output(d);
    if (s->errors.mgr.num_warnings > 0) return false;
    jvirt_barray_ptr* source = jpeg_read_coefficients(d);
    if (source == nullptr) return false;
    codec::write_coefficient_tiles(&s->cutter, d, source, s->bytes->size(),
                                   *s->cut, s->cut_jpegs, &s->encoder_errors);
  }
  jpeg_finish_decompress(d);
  // Tiles that run past the bottom get rows of pad pixels to their end.
  for (std::size_t k = first_open; k < tiles.size(); ++k) {
    TileEncoder& e = s->encoders[k];
    const TilePosition& t = tiles[k];
    if (e.finished) continue;
    if (!e.created || t.y2 <= s->height) return false;
    if (!write_pad_rows(e, t, s->height, pad_value, s->padded, tile_rows)) {
      return false;
    }
    finish_tile(s, k);
  }
  return true;
}

}  // namespace codec

namespace {

// stream_tiles() from `bytes`, or from the file `file` reads, whose
// headers are in `bytes`; and the tiles `cut` cut from the same decode when
// not null.
bool stream_from(const std::string& bytes, codec::FileSource* file,
                 const std::vector<TilePosition>& tiles,
                 std::vector<std::string>* jpegs,
                 const EncodeSettings& settings, bool skip_unneeded,
                 const TileDone* done = nullptr,
                 const std::vector<TilePosition>* cut = nullptr,
                 std::vector<std::string>* cut_jpegs = nullptr, int threads = 1,
                 std::int64_t band_pixels = codec::kBandPixels,
                 bool* banded = nullptr) {
  int width = 0, height = 0;
  if (!stream_size(bytes, &width, &height)) return false;
  const bool pad = settings.pad_value >= 0 && settings.pad_value <= 255;
  std::int64_t widest_padded = 0;
  for (std::size_t k = 0; k < tiles.size(); ++k) {
    const TilePosition& t = tiles[k];
    if (t.x1 < 0 || t.y1 < 0 || t.x1 >= width || t.y1 >= height ||
        t.x1 >= t.x2 || t.y1 >= t.y2 || (k > 0 && tiles[k - 1].y1 > t.y1)) {
      return false;
    }
    if (t.x2 > width || t.y2 > height) {
      if (!pad || t.x2 - t.x1 > 65535 || t.y2 - t.y1 > 65535) return false;
      widest_padded = std::max(widest_padded, t.x2 - t.x1);
    }
  }
  jpegs->resize(tiles.size());  // strings kept for their storage
  // A huge picture is decoded in bands on several threads where it can be
  // (stream_bands.h).
  if (cut == nullptr) {
    const codec::Banded in_bands = codec::stream_in_bands(
        bytes, file, tiles, jpegs, settings, skip_unneeded, done, threads,
        width, height, widest_padded, band_pixels);
    if (banded != nullptr) *banded = in_bands != codec::Banded::kNot;
    if (in_bands != codec::Banded::kNot) {
      return in_bands == codec::Banded::kDone;
    }
  }
  Stream s{};
  s.bytes = &bytes;
  s.file = file;
  s.cut = cut;
  s.cut_jpegs = cut_jpegs;
  s.tiles = &tiles;
  s.jpegs = jpegs;
  s.settings = settings;
  s.width = static_cast<JDIMENSION>(width);
  s.height = static_cast<JDIMENSION>(height);
  s.encoders.resize(tiles.size());
  s.strip.resize(std::size_t{kStripRows} * s.width * 3);
  s.skip = skip_unneeded;
  s.padded.resize(std::size_t{kStripRows} *
                  static_cast<std::size_t>(widest_padded) * 3);
  s.errors.jump = &s.jump;
  s.encoder_errors.jump = &s.jump;
  codec::jumping_errors(&s.encoder_errors, /*strict=*/true);
  s.done = done;
  // Several threads where each has a tile of its own to encode.
  s.threads = cut == nullptr && threads > 1 &&
                      tiles.size() > static_cast<std::size_t>(threads)
                  ? threads
                  : 1;
  bool ok = false;
  std::exception_ptr failed;  // done's, met after every encoder is released
  try {
    ok = s.threads > 1 ? codec::stream_in_parallel(&s)
                       : codec::run_guarded(
                             s.jump, [&s] { return codec::stream_body(&s); });
  } catch (...) {
    failed = std::current_exception();
  }
  for (TileEncoder& e : s.encoders) {
    if (e.created) jpeg_destroy_compress(&e.c);
  }
  if (s.cutter.created) jpeg_destroy_compress(&s.cutter.c);
  if (s.decompressor_created) jpeg_destroy_decompress(&s.d);
  if (failed) std::rethrow_exception(failed);
  if (ok) codec::print_first_warning(s.errors);
  return ok;
}

}  // namespace

namespace codec {

bool stream_tiles_in_bands(const std::string& bytes,
                           const std::vector<TilePosition>& tiles,
                           std::vector<std::string>* jpegs, int quality,
                           int pad_value, int threads, bool* banded,
                           const TileDone& done) {
  *banded = false;
  return stream_from(bytes, nullptr, tiles, jpegs, {quality, pad_value}, true,
                     &done, nullptr, nullptr, threads, 0, banded);
}

}  // namespace codec

bool stream_tiles(const std::string& bytes,
                  const std::vector<TilePosition>& tiles,
                  std::vector<std::string>* jpegs, int quality, int pad_value,
                  bool skip_unneeded, const TileDone& done, int threads) {
  return stream_from(bytes, nullptr, tiles, jpegs, {quality, pad_value},
                     skip_unneeded, &done, nullptr, nullptr, threads);
}

bool stream_and_cut_tiles(const std::string& bytes,
                          const std::vector<TilePosition>& tiles,
                          std::vector<std::string>* jpegs,
                          const std::vector<TilePosition>& cut,
                          std::vector<std::string>* cut_jpegs, int quality,
                          int pad_value) {
  return stream_from(bytes, nullptr, tiles, jpegs, {quality, pad_value}, false,
                     nullptr, &cut, cut_jpegs);
}

bool stream_file_tiles(const std::string& path, const std::string& head,
                       const std::vector<TilePosition>& tiles,
                       std::vector<std::string>* jpegs, int quality,
                       int pad_value, bool skip_unneeded, const TileDone& done,
                       int threads) {
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } opened{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (opened.fd < 0) return false;
  codec::FileSource file{};
  file.fd = opened.fd;
  file.buffer.resize(codec::kFileBufferBytes);
  return stream_from(head, &file, tiles, jpegs, {quality, pad_value},
                     skip_unneeded, &done, nullptr, nullptr, threads);
}

}  // namespace morvell
