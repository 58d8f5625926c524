// The whole picture from its coded data (whole_copy.h).
#include "codec/whole_copy.h"

#include <cstddef>
#include <cstring>

#include "codec/libjpeg_glue.h"
#include "codec/probe.h"

namespace morvell::codec {

namespace {

// libjpeg reads the headers without a warning, in a colour space the copy
// keeps without the APPn segments: grey, or YCbCr whose components are not
// named R, G, B (libjpeg takes those for RGB where no JFIF or Adobe segment
// says otherwise). Made before libjpeg can jump (run_guarded).
struct HeaderCheck {
  const std::string* bytes;
  std::jmp_buf jump;
  JumpingErrors errors;
  jpeg_decompress_struct d;
  bool created;
};

bool header_body(HeaderCheck* s) {
  jpeg_decompress_struct* d = &s->d;
  if (!read_strict_header(*s->bytes, d, &s->errors, &s->created)) {
    return false;
  }
  if (d->arith_code || d->data_precision != 8) return false;
  if (d->num_components == 1) return d->jpeg_color_space == JCS_GRAYSCALE;
  return d->num_components == 3 && d->jpeg_color_space == JCS_YCbCr &&
         !(d->comp_info[0].component_id == 'R' &&
           d->comp_info[1].component_id == 'G' &&
           d->comp_info[2].component_id == 'B');
}

bool header_reads_alike(const std::string& bytes) {
  HeaderCheck s{};
  s.bytes = &bytes;
  s.errors.jump = &s.jump;
  const bool ok = run_guarded(s.jump, [&s] { return header_body(&s); });
  if (s.created) jpeg_destroy_decompress(&s.d);
  return ok;
}

bool is_metadata(unsigned char marker) {
  return (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE;
}

}  // namespace

Walk walk_to_end(const std::string& bytes, std::string* jpeg) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  if (size < 4 || p[0] != 0xFF || p[1] != 0xD8) return Walk::kRefused;
  const auto keep = [&](std::size_t from, std::size_t count) {
    if (jpeg != nullptr) jpeg->append(bytes, from, count);
  };
  if (jpeg != nullptr) {
    jpeg->clear();
    jpeg->reserve(size);
  }
  keep(0, 2);
  bool frame = false, scanned = false, restarts = false;
  std::size_t k = 2;
  for (;;) {
    if (k + 2 > size) return Walk::kNoEnd;
    if (p[k] != 0xFF) return Walk::kRefused;
    const unsigned char marker = p[k + 1];
    if (marker == 0xFF) {  // a fill byte before a marker
      ++k;
      continue;
    }
    if (marker == 0xD9) {
      if (!scanned) return Walk::kRefused;
      keep(k, 2);
      return Walk::kEnd;
    }
    if (k + 4 > size) return Walk::kNoEnd;
    const std::size_t length = be16(p + k + 2);
    if (length < 2) return Walk::kRefused;
    if (k + 2 + length > size) return Walk::kNoEnd;
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      if (frame) return Walk::kRefused;
      frame = true;
    } else if (marker == 0xDD) {
      if (length != 4) return Walk::kRefused;
      restarts = be16(p + k + 4) != 0;
    } else if (marker == 0xDA) {
      if (!frame) return Walk::kRefused;
    } else if (marker != 0xC4 && marker != 0xDB && !is_metadata(marker)) {
      return Walk::kRefused;
    }
    if (!is_metadata(marker)) keep(k, 2 + length);
    k += 2 + length;
    if (marker != 0xDA) continue;
    // The scan's coded bytes run to the first 0xFF that is neither a
    // stuffed zero, a fill byte nor a restart marker in turn.
    scanned = true;
    const std::size_t scan = k;
    int next_restart = 0;
    for (;;) {
      const void* found = std::memchr(p + k, 0xFF, size - k);
      if (found == nullptr) return Walk::kNoEnd;
      k = static_cast<std::size_t>(static_cast<const unsigned char*>(found) -
                                   p);
      if (k + 1 >= size) return Walk::kNoEnd;
      const unsigned char next = p[k + 1];
      if (next == 0x00) {
        k += 2;
      } else if (next == 0xFF) {
        ++k;
      } else if (next >= 0xD0 && next <= 0xD7) {
        if (!restarts || next != 0xD0 + next_restart) return Walk::kRefused;
        next_restart = (next_restart + 1) & 7;
        k += 2;
      } else {
        break;
      }
    }
    keep(scan, k - scan);
  }
}

bool copy_whole_picture(const std::string& bytes, std::string* jpeg,
                        Walk* walked) {
  const Walk walk = walk_to_end(bytes, jpeg);
  if (walked != nullptr) *walked = walk;
  return walk == Walk::kEnd && header_reads_alike(bytes);
}

}  // namespace morvell::codec
