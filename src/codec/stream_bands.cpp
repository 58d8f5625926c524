// The index of a scan's restart markers, the bands a stream is cut in, and
// the source a band's decoder reads (stream_bands.h).
#include "codec/stream_bands.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// libjpeg's message codes, for the source's warning.
#include <jerror.h>

namespace morvell::codec {

namespace {

// The chunk index_scan() reads from a file, and the buffer each band's source holds; both carry
// their marker state over from one chunk to the next, so a marker may straddle two.
constexpr std::size_t kReadBytes = std::size_t{1} << 20;

}  // namespace

// A short count alone does not tell the end of the file from an error; callers treat both as the
// data running out.
std::size_t read_at(int fd, unsigned char* out, std::size_t n,
                    std::uint64_t at) {
  std::size_t got = 0;
  while (got < n) {
    // pread() takes its own offset and leaves the descriptor's position alone, so sources that
    // share one fd do not disturb each other.
    const ssize_t r =
        ::pread(fd, out + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// Hops from segment to segment by their lengths, starting past the two bytes of the SOI.
// *height_at may be set even where the result is false, so the outputs count only on true.
bool walk_headers(const std::string& head, std::size_t* height_at,
                  std::size_t* data_at) {
  const auto* data = reinterpret_cast<const unsigned char*>(head.data());
  const std::size_t size = head.size();
  bool frame = false;
  for (std::size_t p = 2;;) {
    if (p >= size || data[p] != 0xFF) return false;
    while (p < size && data[p] == 0xFF) ++p;
    // The marker byte and the two length bytes must all be there before they are read.
    if (p + 3 > size) return false;
    const unsigned char marker = data[p++];
    // These markers carry no length, so the two bytes after them could not be read as one.
    if (marker == 0xD8 || marker == 0xD9 || marker == 0x01 ||
        (marker >= 0xD0 && marker <= 0xD7)) {
      return false;
    }
    const std::size_t length = std::size_t{data[p]} << 8 | data[p + 1];
    // The length counts its own two bytes, hence at least 2.
    if (length < 2 || p + length > size) return false;
    if (marker == 0xC0 || marker == 0xC1) {
      // Eight bytes cover the length, precision, height, width and component count, so the height
      // field lies inside the segment; a second frame header is refused.
      if (frame || length < 8) return false;
      frame = true;
      *height_at = p + 3;  // after the length and the precision
    } else if (marker >= 0xC2 && marker <= 0xCF && marker != 0xC4 &&
               marker != 0xC8 && marker != 0xCC) {
      return false;  // progressive, lossless or arithmetic
    }
    if (marker == 0xDA) {
      *data_at = p + length;
      // A scan before any frame header leaves *height_at unset, so it is refused.
      return frame;
    }
    p += length;
  }
}

namespace {

// The walk of the coded data, a chunk at a time: every restart marker in
// turn, the boundaries noted, up to the EOI.
struct MarkerScan {
  std::uint64_t interval, mcus_per_row, mcu_rows, imcu_rows, markers;
  std::vector<Boundary>* at;
  std::uint64_t met = 0;  // restart markers met
  bool in_ff = false;
  // The file offset of the first 0xFF of a run; it is kept between feeds, since the run may begin
  // in an earlier chunk, and becomes the boundary's marker_at.
  std::uint64_t ff_at = 0;
  bool ended = false, failed = false;
  std::uint64_t end = 0;

  // Takes the chunks in file order, `offset` being the place of p[0] in the file. Jumps between
  // 0xFF bytes with memchr() and judges the byte after each; once ended or failed is set, it reads
  // no more.
  void feed(const unsigned char* p, std::size_t n, std::uint64_t offset) {
    std::size_t i = 0;
    while (i < n && !ended && !failed) {
      if (!in_ff) {
        const void* ff = std::memchr(p + i, 0xFF, n - i);
        if (ff == nullptr) return;
        i = static_cast<std::size_t>(static_cast<const unsigned char*>(ff) - p);
        in_ff = true;
        ff_at = offset + i++;
        continue;
      }
      const unsigned char b = p[i++];
      if (b == 0xFF) continue;  // a fill byte
      in_ff = false;
      if (b == 0) continue;  // a coded 0xFF
      if (b >= 0xD0 && b <= 0xD7) {
        // Restart numbers run 0 to 7 and around again: the tenth marker, met being 9, has to be
        // RST1. A marker beyond the expected count fails too.
        if (b - 0xD0u != met % 8 || met >= markers) {
          failed = true;
          return;
        }
        const std::uint64_t starts = ++met;  // the interval it opens
        // With an interval of 4 and 8 MCUs a row, the first marker opens MCU 4, inside a row, and
        // is passed over; the second opens MCU 8, which starts row 1. The row must also start an
        // iMCU row: with MCU rows of 8 px and iMCU rows of 16, row 1 is dropped and row 2 kept.
        if (starts * interval % mcus_per_row == 0) {
          const std::uint64_t row = starts * interval / mcus_per_row;
          if (row * mcu_rows % imcu_rows == 0) {
            at->push_back({static_cast<std::int64_t>(row * mcu_rows), starts,
                           ff_at, offset + i});
          }
        }
        continue;
      }
      if (b == 0xD9 && met == markers) {
        ended = true;
        end = offset + i;
        return;
      }
      failed = true;  // another marker, or an EOI too soon
      return;
    }
  }
};

// The first boundary at or below row y (the first is at row 0).
std::size_t boundary_at_or_above(const std::vector<Boundary>& at,
                                 std::int64_t y) {
  // upper_bound() gives the first boundary past y, and the one before it is the last that starts
  // at y or earlier. y must not be negative, or there would be none before it.
  const auto it = std::upper_bound(
      at.begin(), at.end(), y,
      [](std::int64_t v, const Boundary& b) { return v < b.row; });
  return static_cast<std::size_t>(it - at.begin()) - 1;
}

// Nothing to do at either end: band_source() has set every field, and the empty buffer it leaves
// makes the first read call source_fill().
void source_init(j_decompress_ptr) {}
void source_term(j_decompress_ptr) {}

// Renumbers the restart markers in p[0, n) by src->shift.
void renumber(BandSource* src, unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n;) {
    if (!src->in_ff) {
      const void* ff = std::memchr(p + i, 0xFF, n - i);
      if (ff == nullptr) return;
      i = static_cast<std::size_t>(static_cast<const unsigned char*>(ff) - p) +
          1;
      src->in_ff = true;
      continue;
    }
    const unsigned char b = p[i];
    if (b != 0xFF) {
      src->in_ff = false;
      if (b >= 0xD0 && b <= 0xD7) {
        // With a shift of 3, RST3 becomes RST0 and RST1 becomes RST6; the 8 added keeps the
        // difference from going below zero before the mask.
        p[i] = static_cast<unsigned char>(0xD0 +
                                          ((b - 0xD0 + 8 - src->shift) & 7));
      }
    }
    ++i;
  }
}

// Stage 0 gives the header, stage 1 the band's bytes, stage 2 follows the planned EOI and stage 3
// the fake one. It returns TRUE each time, so the decoder is never suspended.
boolean source_fill(j_decompress_ptr d) {
  auto* src = reinterpret_cast<BandSource*>(d->src);
  if (src->stage == 0) {
    src->stage = 1;
    src->pub.next_input_byte =
        reinterpret_cast<const JOCTET*>(src->header->data());
    src->pub.bytes_in_buffer = src->header->size();
    return TRUE;
  }
  if (src->stage == 1 && src->at < src->to) {
    const std::uint64_t left = src->to - src->at;
    // Unshifted bytes in memory are handed over in one piece without a copy. Shifted ones go
    // through the buffer, because renumber() writes to them and the picture's own bytes must stay
    // as they are.
    if (src->memory != nullptr && src->shift == 0) {
      src->pub.next_input_byte = src->memory + src->at;
      src->pub.bytes_in_buffer = static_cast<std::size_t>(left);
      src->at = src->to;
      return TRUE;
    }
    const auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>(left, src->buffer.size()));
    std::size_t got = n;
    if (src->memory != nullptr) {
      std::memcpy(src->buffer.data(), src->memory + src->at, n);
    } else {
      got = read_at(src->fd, src->buffer.data(), n, src->at);
    }
    // A read that gives nothing leaves `at` short of `to`, and so falls through to the warning
    // below.
    if (got > 0) {
      if (src->shift != 0) renumber(src, src->buffer.data(), got);
      src->at += got;
      src->pub.next_input_byte = src->buffer.data();
      src->pub.bytes_in_buffer = got;
      return TRUE;
    }
  }
  // Only the first call after a band's last byte ends without a warning; a further one finds stage
  // 2 and warns.
  if (src->stage == 1 && src->end_here && src->at >= src->to) {
    src->stage = 2;
  } else {
    WARNMS(d, JWRN_JPEG_EOF);
    src->stage = 3;
  }
  src->buffer[0] = 0xFF;
  src->buffer[1] = JPEG_EOI;
  src->pub.next_input_byte = src->buffer.data();
  src->pub.bytes_in_buffer = 2;
  return TRUE;
}

// Each fill leaves at least one byte, even past the end, where it gives two at a time, so the loop
// comes to an end.
void source_skip(j_decompress_ptr d, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* src = d->src;
  while (static_cast<std::size_t>(count) > src->bytes_in_buffer) {
    count -= static_cast<long>(src->bytes_in_buffer);
    source_fill(d);
  }
  src->next_input_byte += count;
  src->bytes_in_buffer -= static_cast<std::size_t>(count);
}

}  // namespace

bool look_at_headers(
    const std::string& head, std::size_t* height_at, std::size_t* data_at,
    const std::function<bool(const jpeg_decompress_struct&)>& look) {
  if (!walk_headers(head, height_at, data_at)) return false;
  struct Header {
    jpeg_decompress_struct d;
    JumpingErrors errors;
    std::jmp_buf jump;
    bool created;
  } h{};
  // Zeroed by h{}, `created` tells below whether there is a decompressor to destroy when the read
  // fails early.
  h.errors.jump = &h.jump;
  const std::string headers = head.substr(0, *data_at);
  const bool read = run_guarded(h.jump, [&] {
    return read_strict_header(headers, &h.d, &h.errors, &h.created);
  });
  // `look` runs outside run_guarded(), so it should only read fields, as index_scan()'s does, and
  // not make libjpeg calls that can raise an error.
  const bool seen = read && look(h.d);
  if (h.created) jpeg_destroy_decompress(&h.d);
  return seen;
}

bool index_scan(const std::string& head, int fd, std::int64_t width,
                std::int64_t height, ScanIndex* index) {
  std::size_t height_at = 0, data_at = 0;
  int max_h = 1, max_v = 1;
  bool one = false;
  std::uint64_t interval = 1;
  const bool fits = look_at_headers(
      head, &height_at, &data_at, [&](const jpeg_decompress_struct& d) {
        if (d.progressive_mode || d.arith_code || d.data_precision != 8 ||
            d.restart_interval == 0 || d.comps_in_scan != d.num_components ||
            d.image_width != width || d.image_height != height) {
          return false;
        }
        max_h = d.max_h_samp_factor;
        max_v = d.max_v_samp_factor;
        one = d.comps_in_scan == 1;
        interval = d.restart_interval;
        return true;
      });
  if (!fits) return false;
  // One component is coded a block at a time, whatever its sampling.
  const std::uint64_t mcu_w = one ? DCTSIZE : std::uint64_t(max_h) * DCTSIZE;
  const std::uint64_t mcu_rows = one ? DCTSIZE : std::uint64_t(max_v) * DCTSIZE;
  MarkerScan scan;
  scan.interval = interval;
  scan.mcus_per_row = (static_cast<std::uint64_t>(width) + mcu_w - 1) / mcu_w;
  const std::uint64_t rows =
      (static_cast<std::uint64_t>(height) + mcu_rows - 1) / mcu_rows;
  scan.mcu_rows = mcu_rows;
  scan.imcu_rows = std::uint64_t(max_v) * DCTSIZE;
  // Markers stand between intervals, none after the last: 100 MCUs at an interval of 30 make 4
  // intervals and 3 markers.
  scan.markers = (scan.mcus_per_row * rows + interval - 1) / interval - 1;
  index->at.clear();
  // The first interval has no marker before it, so both offsets are the start of the coded data.
  index->at.push_back({0, 0, data_at, data_at});
  scan.at = &index->at;
  const auto* bytes = reinterpret_cast<const unsigned char*>(head.data());
  if (fd < 0) {
    scan.feed(bytes + data_at, head.size() - data_at, data_at);
  } else {
    std::vector<unsigned char> chunk(kReadBytes);
    for (std::uint64_t at = data_at; !scan.ended && !scan.failed;) {
      const std::size_t got = read_at(fd, chunk.data(), chunk.size(), at);
      if (got == 0) break;
      scan.feed(chunk.data(), got, at);
      at += got;
    }
  }
  if (!scan.ended) return false;
  // A boundary at the last row would start an empty band.
  while (index->at.size() > 1 && index->at.back().row >= height) {
    index->at.pop_back();
  }
  // The stretch from the last boundary to the picture's end counts as a gap too.
  index->spacing = height - index->at.back().row;
  for (std::size_t k = 1; k < index->at.size(); ++k) {
    index->spacing =
        std::max(index->spacing, index->at[k].row - index->at[k - 1].row);
  }
  index->header = head.substr(0, data_at);
  index->height_at = height_at;
  index->imcu_rows = max_v * DCTSIZE;
  index->end = scan.end;
  return index->at.size() > 1;
}

bool plan_bands(const ScanIndex& index, const std::vector<TilePosition>& tiles,
                std::int64_t height, int threads, std::vector<Band>* bands) {
  bands->clear();
  const std::int64_t margin = index.imcu_rows;
  // How far a tile row reaches into the next one's rows.
  std::int64_t overhang = 0;
  // Where one tile row ends at row 260 and the next starts at 256, the overhang is 4: rows that
  // two bands would both decode if cut there.
  for (std::size_t i = 0, j = 0; i < tiles.size(); i = j) {
    std::int64_t bottom = 0;
    for (j = i; j < tiles.size() && tiles[j].y1 == tiles[i].y1; ++j) {
      bottom = std::max(bottom, std::min(tiles[j].y2, height));
    }
    if (j < tiles.size()) overhang = std::max(overhang, bottom - tiles[j].y1);
  }
  // For 40000 rows on 8 threads the first term is 1250; a margin and spacing of 16 each give 256,
  // so 1250 holds unless tile rows overlap by more than 625.
  const std::int64_t target = std::max(
      {height / (4 * threads), 8 * (margin + index.spacing), 2 * overhang});
  for (std::size_t i = 0; i < tiles.size();) {
    const std::int64_t owned_top = bands->empty() ? 0 : tiles[i].y1;
    std::size_t j = i;
    do {  // whole tile rows
      const std::int64_t y1 = tiles[j].y1;
      while (j < tiles.size() && tiles[j].y1 == y1) ++j;
    } while (j < tiles.size() && tiles[j].y1 - owned_top < target);
    Band b{};
    b.first = i;
    b.last = j;
    b.top = owned_top;
    b.bottom = j < tiles.size() ? tiles[j].y1 : height;  // owned, for now
    for (std::size_t k = i; k < j; ++k) {
      b.bottom = std::max(b.bottom, std::min(tiles[k].y2, height));
    }
    bands->push_back(b);
    i = j;
  }
  if (bands->size() < 2) return false;
  std::int64_t decoded = 0;
  // Until here top and bottom are the rows the band's tiles need; now they widen by the margin and
  // out to boundaries, so neighbouring bands overlap.
  for (Band& b : *bands) {
    const Boundary& top = index.at[boundary_at_or_above(
        index.at, std::max<std::int64_t>(0, b.top - margin))];
    b.top = top.row;
    b.from = top.data_at;
    // The band that starts at interval 11 was opened by RST2, which it leaves out; the next marker
    // it meets is RST3, and a shift of 3 makes that RST0.
    b.shift = static_cast<unsigned>(top.interval % 8);
    const std::int64_t want = b.bottom + margin;
    const auto below = std::lower_bound(
        index.at.begin(), index.at.end(), want,
        [](const Boundary& x, std::int64_t v) { return x.row < v; });
    if (want >= height || below == index.at.end()) {
      b.bottom = height;
      b.to = index.end;
    } else {
      b.bottom = below->row;
      // Stops before the 0xFF that opens the boundary's marker, so that the EOI the source adds
      // comes straight after the coded data.
      b.to = below->marker_at;
    }
    decoded += b.bottom - b.top;
  }
  // For 40000 rows, bands that decode over 60000 in all are turned down.
  if (decoded * 2 > height * 3) return false;
  const auto count = static_cast<int>(bands->size());
  // Threads left over go to the first bands: 8 threads on 3 bands are shared 3, 3 and 2.
  for (int k = 0; k < count; ++k) {
    (*bands)[k].threads =
        count >= threads ? 1 : threads / count + (k < threads % count ? 1 : 0);
  }
  return true;
}

// Keeps the pointers to `header` and `memory` without copying, so both must outlive the decode, as
// must an open `fd` where `memory` is null.
void band_source(BandSource* src, const ScanIndex& index, const Band& band,
                 const std::string* header, const unsigned char* memory,
                 int fd) {
  src->pub.init_source = source_init;
  src->pub.fill_input_buffer = source_fill;
  src->pub.skip_input_data = source_skip;
  src->pub.resync_to_restart = jpeg_resync_to_restart;
  src->pub.term_source = source_term;
  src->pub.bytes_in_buffer = 0;
  src->pub.next_input_byte = nullptr;
  src->header = header;
  src->memory = memory;
  src->fd = fd;
  src->at = band.from;
  src->to = band.to;
  src->shift = band.shift;
  // The last band's bytes run through the picture's own EOI, so none is added.
  src->end_here = band.to != index.end;
  src->stage = 0;
  src->in_ff = false;
  src->buffer.resize(kReadBytes);
}

}  // namespace morvell::codec
