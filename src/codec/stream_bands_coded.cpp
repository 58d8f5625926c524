// The index of a scan without restart markers, read by the entropy copy,
// and the coded data of its bands (stream_bands.h).
#include <sys/stat.h>

#include <limits>

#include "codec/lossless_copy.h"
#include "codec/stream_bands.h"

namespace morvell::codec {

namespace {

// The layout of the scan whose headers `d` read: false where the copy
// cannot take it or libjpeg would warn as it decodes.
bool layout_of(const jpeg_decompress_struct& d, entropy::ScanLayout* layout) {
  if (d.progressive_mode || d.arith_code || d.data_precision != 8 ||
      d.restart_interval != 0 || d.num_components > 3 ||
      d.comps_in_scan != d.num_components || d.Ss != 0 ||
      d.Se != DCTSIZE2 - 1 || d.Ah != 0 || d.Al != 0) {
    return false;
  }
  layout->width = d.image_width;
  layout->height = d.image_height;
  layout->restart_interval = 0;
  layout->components.clear();
  for (int k = 0; k < d.comps_in_scan; ++k) {
    const jpeg_component_info* c = d.cur_comp_info[k];
    // The scan's table numbers are as the file gives them (0-15): libjpeg
    // checks them only when it decodes.
    if (c == nullptr || c->dc_tbl_no < 0 || c->dc_tbl_no >= NUM_HUFF_TBLS ||
        c->ac_tbl_no < 0 || c->ac_tbl_no >= NUM_HUFF_TBLS) {
      return false;
    }
    layout->components.push_back(
        {c->h_samp_factor, c->v_samp_factor, c->dc_tbl_no, c->ac_tbl_no});
    layout->dc[c->dc_tbl_no] =
        huffman_table_of(d.dc_huff_tbl_ptrs[c->dc_tbl_no]);
    layout->ac[c->ac_tbl_no] =
        huffman_table_of(d.ac_huff_tbl_ptrs[c->ac_tbl_no]);
  }
  return true;
}

}  // namespace

bool index_coded_scan(const std::string& head, int fd, std::int64_t width,
                      std::int64_t height, int threads, ScanIndex* index,
                      CodedScan* coded) {
  std::size_t height_at = 0, data_at = 0;
  entropy::ScanLayout layout;
  int max_v = 1;
  const bool fits = look_at_headers(
      head, &height_at, &data_at, [&](const jpeg_decompress_struct& d) {
        if (!layout_of(d, &layout) || d.image_width != width ||
            d.image_height != height) {
          return false;
        }
        max_v = d.max_v_samp_factor;
        return true;
      });
  if (!fits) return false;
  const std::string headers = head.substr(0, data_at);
  const unsigned char* data =
      reinterpret_cast<const unsigned char*>(head.data()) + data_at;
  std::size_t size = head.size() - data_at;
  // The copy unstuffs the data into its own: the file's bytes are read for
  // that alone.
  std::string file_data;
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) <= data_at) {
      return false;
    }
    size = static_cast<std::size_t>(st.st_size) - data_at;
    file_data.resize(size);
    auto* into = reinterpret_cast<unsigned char*>(&file_data[0]);
    if (read_at(fd, into, size, data_at) != size) return false;
    data = into;
  }
  if (!coded->copy.read(layout, data, size, threads)) return false;
  index->header = headers;
  index->height_at = height_at;
  index->imcu_rows = max_v * DCTSIZE;
  index->spacing = index->imcu_rows;
  index->at.clear();
  for (std::int64_t row = 0; row < height; row += index->imcu_rows) {
    index->at.push_back({row, 0, 0, 0});
  }
  // No band's bytes reach it: every band ends with an EOI of its own.
  index->end = std::numeric_limits<std::uint64_t>::max();
  return index->at.size() > 1;
}

bool coded_band(const CodedScan& coded, std::int64_t top, std::int64_t bottom,
                std::int64_t width, std::string* out) {
  out->clear();
  return coded.copy.write_tile(0, top, width, bottom - top, out);
}

}  // namespace morvell::codec
