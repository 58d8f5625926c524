// Lossless tiles from a decoder's coefficients (lossless_cut.h), and the
// facade's lossless_aligned() and lossless_tiles(): the whole picture's
// coded data where every tile is the whole picture (whole_copy.h), else the
// copy of the coded bits where it is proven (lossless_copy.h), else the
// transcoder.
#include "codec/lossless_cut.h"

#include <cstdint>
#include <optional>

#include "codec/codec.h"
#include "codec/lossless_copy.h"
#include "codec/whole_copy.h"

namespace morvell {

namespace codec {

namespace {

JBLOCKARRAY access_window(j_common_ptr c, jvirt_barray_ptr array,
                          JDIMENSION first, JDIMENSION count,
                          boolean writable) {
  auto* cut = static_cast<CoefficientWriter*>(c->client_data);
  for (int k = 0; k < MAX_COMPONENTS; ++k) {
    if (cut->handles[k] != array) continue;
    CoefficientWindow& w = cut->windows[k];
    if (writable || count > MAX_SAMP_FACTOR) jump_on_error(c);
    auto* d = const_cast<jpeg_decompress_struct*>(cut->d);
    JBLOCKARRAY rows =
        d->mem->access_virt_barray(reinterpret_cast<j_common_ptr>(d), w.source,
                                   w.first_row + first, count, FALSE);
    for (JDIMENSION r = 0; r < count; ++r) w.rows[r] = rows[r] + w.first_col;
    return w.rows;
  }
  return cut->own_access(c, array, first, count, writable);
}

// A cut from the coefficients alone; made before libjpeg can jump
// (run_guarded).
struct CoefficientCut {
  const std::string* bytes;
  const std::vector<TilePosition>* tiles;
  std::vector<std::string>* jpegs;
  std::jmp_buf jump;
  JumpingErrors errors;  // a warning from either ends the cut
  jpeg_decompress_struct d;
  bool created;
  CoefficientWriter writer;
};

bool cut_body(CoefficientCut* s) {
  jpeg_decompress_struct* d = &s->d;
  if (!read_strict_header(*s->bytes, d, &s->errors, &s->created)) {
    return false;
  }
  if (!on_block_grid(d, *s->tiles)) return false;
  jvirt_barray_ptr* source = jpeg_read_coefficients(d);
  if (source == nullptr) return false;
  write_coefficient_tiles(&s->writer, d, source, s->bytes->size(), *s->tiles,
                          s->jpegs, &s->errors);
  return true;
}

}  // namespace

bool on_block_grid(const jpeg_decompress_struct* d,
                   const std::vector<TilePosition>& tiles) {
  const std::int64_t unit_w = std::int64_t{DCTSIZE} * d->max_h_samp_factor;
  const std::int64_t unit_h = std::int64_t{DCTSIZE} * d->max_v_samp_factor;
  for (const TilePosition& t : tiles) {
    if (!lossless_aligned(t, d->image_width, d->image_height, 1, 1)) {
      return false;
    }
    for (int k = 0; k < d->num_components; ++k) {
      const jpeg_component_info& comp = d->comp_info[k];
      if (t.x1 * comp.h_samp_factor % unit_w != 0 ||
          t.y1 * comp.v_samp_factor % unit_h != 0) {
        return false;
      }
    }
  }
  return true;
}

void write_coefficient_tiles(CoefficientWriter* s,
                             const jpeg_decompress_struct* d,
                             jvirt_barray_ptr* source, std::size_t file_bytes,
                             const std::vector<TilePosition>& tiles,
                             std::vector<std::string>* jpegs,
                             JumpingErrors* errors) {
  s->d = d;
  jpeg_compress_struct* c = &s->c;
  c->err = &errors->mgr;
  jpeg_create_compress(c);
  s->created = true;
  c->client_data = s;
  s->own_access = c->mem->access_virt_barray;
  c->mem->access_virt_barray = access_window;
  use_string_destination(c, &s->dest);
  for (int k = 0; k < d->num_components; ++k) {
    s->windows[k].source = source[k];
    s->handles[k] = reinterpret_cast<jvirt_barray_ptr>(&s->windows[k]);
  }
  const std::int64_t unit_w = std::int64_t{DCTSIZE} * d->max_h_samp_factor;
  const std::int64_t unit_h = std::int64_t{DCTSIZE} * d->max_v_samp_factor;
  const double bytes_a_pixel =
      static_cast<double>(file_bytes) /
      (static_cast<double>(d->image_width) * d->image_height);
  jpegs->resize(tiles.size());
  for (std::size_t n = 0; n < tiles.size(); ++n) {
    const TilePosition& t = tiles[n];
    for (int k = 0; k < d->num_components; ++k) {
      const jpeg_component_info& comp = d->comp_info[k];
      s->windows[k].first_col =
          static_cast<JDIMENSION>(t.x1 * comp.h_samp_factor / unit_w);
      s->windows[k].first_row =
          static_cast<JDIMENSION>(t.y1 * comp.v_samp_factor / unit_h);
    }
    s->dest.out = &(*jpegs)[n];
    // The source's bytes a pixel, and a little more for the headers: the
    // string seldom grows.
    s->dest.first_size = static_cast<std::size_t>(
        bytes_a_pixel * static_cast<double>((t.x2 - t.x1) * (t.y2 - t.y1)) *
            1.1 +
        2048);
    jpeg_copy_critical_parameters(const_cast<jpeg_decompress_struct*>(d), c);
    c->image_width = static_cast<JDIMENSION>(t.x2 - t.x1);
    c->image_height = static_cast<JDIMENSION>(t.y2 - t.y1);
    jpeg_write_coefficients(c, s->handles);
    jpeg_finish_compress(c);
  }
}

}  // namespace codec

bool lossless_aligned(const TilePosition& tile, std::int64_t width,
                      std::int64_t height, int mcu_width, int mcu_height) {
  return tile.x1 >= 0 && tile.y1 >= 0 && tile.x1 < tile.x2 &&
         tile.y1 < tile.y2 && tile.x2 <= width && tile.y2 <= height &&
         tile.x1 % mcu_width == 0 && tile.y1 % mcu_height == 0;
}

namespace {

// Every tile is the whole picture of `bytes`: the copy of its coded data,
// from the first, into each. *walked is how the copy's walk of the
// markers ended, where it walked them.
bool copy_whole(const std::string& bytes,
                const std::vector<TilePosition>& tiles,
                std::vector<std::string>* jpegs,
                std::optional<codec::Walk>* walked) {
  int width = 0, height = 0;
  if (!stream_size(bytes, &width, &height)) return false;
  for (const TilePosition& t : tiles) {
    if (t.x1 != 0 || t.y1 != 0 || t.x2 != width || t.y2 != height) {
      return false;
    }
  }
  codec::Walk walk = codec::Walk::kRefused;
  const bool copied = codec::copy_whole_picture(bytes, &(*jpegs)[0], &walk);
  *walked = walk;
  if (!copied) return false;
  for (std::size_t k = 1; k < tiles.size(); ++k) (*jpegs)[k] = (*jpegs)[0];
  return true;
}

}  // namespace

bool lossless_tiles(const std::string& bytes,
                    const std::vector<TilePosition>& tiles,
                    std::vector<std::string>* jpegs, CutPath path,
                    CutPath* taken) {
  jpegs->resize(tiles.size());
  CutPath unused;
  CutPath& how = taken != nullptr ? *taken : unused;
  how = path == CutPath::kWholeOrAny ? CutPath::kWhole
        : path == CutPath::kAny      ? CutPath::kCopy
                                     : path;
  if (tiles.empty()) return true;
  // Data that ends before its EOI (a truncated file) makes libjpeg warn at
  // its end, which every cut refuses: none is tried. The whole copy walks
  // the markers as that check does, and answers it where it walks them.
  std::optional<codec::Walk> walked;
  if (path == CutPath::kWholeOrAny || path == CutPath::kWhole) {
    if (copy_whole(bytes, tiles, jpegs, &walked)) return true;
    if (path == CutPath::kWhole) return false;
  }
  if (!walked) walked = codec::walk_to_end(bytes, nullptr);
  if (*walked == codec::Walk::kNoEnd) return false;
  if (path != CutPath::kCoefficients) {
    how = CutPath::kCopy;
    if (codec::copy_tiles(bytes, tiles, jpegs)) return true;
    if (path == CutPath::kCopy) return false;
  }
  how = CutPath::kCoefficients;
  codec::CoefficientCut s{};
  s.bytes = &bytes;
  s.tiles = &tiles;
  s.jpegs = jpegs;
  s.errors.jump = &s.jump;
  const bool ok =
      codec::run_guarded(s.jump, [&s] { return codec::cut_body(&s); });
  if (s.writer.created) jpeg_destroy_compress(&s.writer.c);
  if (s.created) jpeg_destroy_decompress(&s.d);
  return ok;
}

}  // namespace morvell
