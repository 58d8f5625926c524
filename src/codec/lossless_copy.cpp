// Lossless tiles copied from the coded bits (lossless_copy.h).
#include "codec/lossless_copy.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "codec/entropy/entropy_copy.h"
#include "codec/libjpeg_glue.h"
#include "codec/lossless_cut.h"
#include "codec/probe.h"

namespace morvell::codec {

namespace {

// A cut by copying the source's coded bits; made before libjpeg can jump
// (run_guarded). libjpeg reads the headers and writes the tiles' headers;
// the scan is read by the copy.
struct Copy {
  const std::string* bytes;
  const std::vector<TilePosition>* tiles;
  std::jmp_buf jump;
  JumpingErrors errors;  // a warning from either ends the copy
  jpeg_decompress_struct d;
  bool created;
  jpeg_compress_struct c;
  bool c_created;
  StringDestination dest;
  entropy::ScanLayout layout;
  const unsigned char* data;  // the entropy-coded data and its size
  std::size_t data_size;
  std::string header;  // a tile's headers, to its SOS segment's end
  std::size_t sof_at;  // where the header's SOF marker starts
};

bool same_table(const JHUFF_TBL* a, const JHUFF_TBL* b) {
  if (a == nullptr || b == nullptr) return false;
  int count = 0;
  for (int l = 1; l <= 16; ++l) {
    if (a->bits[l] != b->bits[l]) return false;
    count += a->bits[l];
  }
  return count <= 256 && std::memcmp(a->huffval, b->huffval,
                                     static_cast<std::size_t>(count)) == 0;
}

// Reads the headers and proves the copy exact: one baseline scan of every
// component in order, coded with the tables the tiles are written with,
// so that every code the copy keeps is the code libjpeg would write. Then
// the headers of a tile of one iMCU, from libjpeg.
bool copy_body(Copy* s) {
  jpeg_decompress_struct* d = &s->d;
  if (!read_strict_header(*s->bytes, d, &s->errors, &s->created)) {
    return false;
  }
  // A sequential scan's spectral and approximation fields other than
  // libjpeg's own are warned about when it decodes.
  if (d->progressive_mode || d->arith_code || d->data_precision != 8 ||
      d->num_components > 3 || d->comps_in_scan != d->num_components ||
      d->Ss != 0 || d->Se != DCTSIZE2 - 1 || d->Ah != 0 || d->Al != 0 ||
      !on_block_grid(d, *s->tiles)) {
    return false;
  }
  jpeg_compress_struct* c = &s->c;
  c->err = &s->errors.mgr;
  jpeg_create_compress(c);
  s->c_created = true;
  jpeg_copy_critical_parameters(d, c);
  s->layout.width = d->image_width;
  s->layout.height = d->image_height;
  s->layout.restart_interval = d->restart_interval;
  for (int k = 0; k < d->num_components; ++k) {
    const jpeg_component_info& in = d->comp_info[k];
    const jpeg_component_info& out = c->comp_info[k];
    // The scan's table numbers are as the file gives them (0-15): libjpeg
    // checks them only when it decodes.
    if (d->cur_comp_info[k] != &d->comp_info[k] || in.dc_tbl_no < 0 ||
        in.dc_tbl_no >= NUM_HUFF_TBLS || in.ac_tbl_no < 0 ||
        in.ac_tbl_no >= NUM_HUFF_TBLS ||
        !same_table(d->dc_huff_tbl_ptrs[in.dc_tbl_no],
                    c->dc_huff_tbl_ptrs[out.dc_tbl_no]) ||
        !same_table(d->ac_huff_tbl_ptrs[in.ac_tbl_no],
                    c->ac_huff_tbl_ptrs[out.ac_tbl_no])) {
      return false;
    }
    s->layout.components.push_back(
        {in.h_samp_factor, in.v_samp_factor, in.dc_tbl_no, in.ac_tbl_no});
    s->layout.dc[in.dc_tbl_no] =
        huffman_table_of(d->dc_huff_tbl_ptrs[in.dc_tbl_no]);
    s->layout.ac[in.ac_tbl_no] =
        huffman_table_of(d->ac_huff_tbl_ptrs[in.ac_tbl_no]);
  }
  // The scan's data starts where the header's reading stopped.
  s->data = d->src->next_input_byte;
  s->data_size = d->src->bytes_in_buffer;

  jvirt_barray_ptr zero[MAX_COMPONENTS] = {};
  for (int k = 0; k < d->num_components; ++k) {
    const jpeg_component_info& comp = d->comp_info[k];
    zero[k] = d->mem->request_virt_barray(
        reinterpret_cast<j_common_ptr>(d), JPOOL_IMAGE, TRUE,
        static_cast<JDIMENSION>(comp.h_samp_factor),
        static_cast<JDIMENSION>(comp.v_samp_factor),
        static_cast<JDIMENSION>(comp.v_samp_factor));
  }
  d->mem->realize_virt_arrays(reinterpret_cast<j_common_ptr>(d));
  s->dest.out = &s->header;
  s->dest.first_size = 4096;
  use_string_destination(c, &s->dest);
  c->image_width = static_cast<JDIMENSION>(DCTSIZE * d->max_h_samp_factor);
  c->image_height = static_cast<JDIMENSION>(DCTSIZE * d->max_v_samp_factor);
  jpeg_write_coefficients(c, zero);
  jpeg_finish_compress(c);
  return true;
}

// Cuts s->header to its SOS segment's end and finds its SOF marker; false
// where the markers do not walk to a SOS.
bool find_scan_header(Copy* s) {
  const auto* h = reinterpret_cast<const unsigned char*>(s->header.data());
  const std::size_t size = s->header.size();
  s->sof_at = 0;
  for (std::size_t k = 2; k + 4 <= size;) {
    if (h[k] != 0xFF) return false;
    const unsigned char marker = h[k + 1];
    const std::size_t length = be16(h + k + 2);
    if (marker == 0xC0 || marker == 0xC1) s->sof_at = k;
    if (k + 2 + length > size) return false;
    k += 2 + length;
    if (marker == 0xDA) {
      s->header.resize(k);
      return s->sof_at != 0 && s->sof_at + 9 <= k;
    }
  }
  return false;
}

}  // namespace

entropy::HuffmanTable huffman_table_of(const JHUFF_TBL* t) {
  entropy::HuffmanTable table;
  if (t == nullptr) return table;
  int count = 0;
  for (int l = 1; l <= 16; ++l) {
    table.bits[l] = t->bits[l];
    count += t->bits[l];
  }
  table.values.assign(t->huffval, t->huffval + std::min(count, 256));
  return table;
}

bool copy_tiles(const std::string& bytes,
                const std::vector<TilePosition>& tiles,
                std::vector<std::string>* jpegs) {
  Copy s{};
  s.bytes = &bytes;
  s.tiles = &tiles;
  s.errors.jump = &s.jump;
  bool ok = run_guarded(s.jump, [&s] { return copy_body(&s); });
  if (s.c_created) jpeg_destroy_compress(&s.c);
  // One per thread, so that its buffers (about the file's size) are not
  // taken from the system and given back for every picture; but not kept
  // after a large picture.
  constexpr std::size_t kKeptBytes = std::size_t{16} << 20;
  thread_local entropy::EntropyCopy kept;
  entropy::EntropyCopy large;
  entropy::EntropyCopy& copy = bytes.size() <= kKeptBytes ? kept : large;
  ok = ok && find_scan_header(&s) && copy.read(s.layout, s.data, s.data_size);
  // The source stays read: s.data points into `bytes`, not into libjpeg.
  if (s.created) jpeg_destroy_decompress(&s.d);
  if (!ok) return false;
  const double bytes_a_pixel = static_cast<double>(bytes.size()) /
                               (static_cast<double>(s.layout.width) *
                                static_cast<double>(s.layout.height));
  jpegs->resize(tiles.size());
  for (std::size_t n = 0; n < tiles.size(); ++n) {
    const TilePosition& t = tiles[n];
    std::string& out = (*jpegs)[n];
    out.clear();
    out.reserve(s.header.size() + 2 +
                static_cast<std::size_t>(
                    bytes_a_pixel *
                    static_cast<double>((t.x2 - t.x1) * (t.y2 - t.y1)) * 1.1));
    out.append(s.header);
    const std::int64_t w = t.x2 - t.x1, h = t.y2 - t.y1;
    out[s.sof_at + 5] = static_cast<char>(h >> 8);
    out[s.sof_at + 6] = static_cast<char>(h & 0xFF);
    out[s.sof_at + 7] = static_cast<char>(w >> 8);
    out[s.sof_at + 8] = static_cast<char>(w & 0xFF);
    if (!copy.write_tile(t.x1, t.y1, w, h, &out)) return false;
    out.append("\xFF\xD9", 2);
  }
  return true;
}

}  // namespace morvell::codec
