// libjpeg's managers (libjpeg_glue.h).
#include "codec/libjpeg_glue.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

// libjpeg's message codes, for the file source's warning.
#include <jerror.h>

#include "codec/probe.h"

namespace morvell::codec {

namespace {

void jump_on_warning(j_common_ptr c, int level) {
  if (level < 0) jump_on_error(c);  // levels >= 0 are trace messages
}

// libjpeg's own rule: the first warning is shown, later ones only counted.
void note_warning(j_common_ptr c, int level) {
  if (level >= 0) return;
  if (c->err->num_warnings == 0) {
    c->err->format_message(
        c, reinterpret_cast<JumpingErrors*>(c->err)->first_warning);
  }
  ++c->err->num_warnings;
}

void file_source_init(j_decompress_ptr) {}

boolean file_source_fill(j_decompress_ptr d) {
  auto* src = reinterpret_cast<FileSource*>(d->src);
  ssize_t n = 0;
  do {
    n = ::read(src->fd, src->buffer.data(), src->buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    if (!src->started) ERREXIT(d, JERR_INPUT_EMPTY);
    WARNMS(d, JWRN_JPEG_EOF);
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    n = 2;
  }
  src->started = true;
  src->pub.next_input_byte = src->buffer.data();
  src->pub.bytes_in_buffer = static_cast<std::size_t>(n);
  return TRUE;
}

void file_source_skip(j_decompress_ptr d, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* src = d->src;
  while (static_cast<std::size_t>(count) > src->bytes_in_buffer) {
    count -= static_cast<long>(src->bytes_in_buffer);
    file_source_fill(d);
  }
  src->next_input_byte += count;
  src->bytes_in_buffer -= static_cast<std::size_t>(count);
}

void file_source_term(j_decompress_ptr) {}

constexpr std::size_t kMinGrowth = std::size_t{64} << 10;

bool grow(StringDestination* d, std::size_t used) noexcept {
  try {
    // Whatever the string holds already is used before it reallocates.
    // Beyond the first size it grows by a quarter, not twice: resize()
    // writes every byte it adds, so what is added and never used is memory
    // held all the same, and a huge picture's tiles are all held until the
    // last is done.
    const std::size_t size = d->out->size();
    d->out->resize(std::max({size + std::max(size / 4, kMinGrowth),
                             d->first_size, d->out->capacity()}));
  } catch (...) {
    return false;
  }
  d->pub.next_output_byte = reinterpret_cast<JOCTET*>(d->out->data()) + used;
  d->pub.free_in_buffer = d->out->size() - used;
  return true;
}

void destination_init(j_compress_ptr c) {
  auto* d = reinterpret_cast<StringDestination*>(c->dest);
  d->out->clear();
  if (!grow(d, 0)) jump_on_error(reinterpret_cast<j_common_ptr>(c));
}

boolean destination_full(j_compress_ptr c) {
  auto* d = reinterpret_cast<StringDestination*>(c->dest);
  if (!grow(d, d->out->size())) {
    jump_on_error(reinterpret_cast<j_common_ptr>(c));
  }
  return TRUE;
}

void destination_term(j_compress_ptr c) {
  auto* d = reinterpret_cast<StringDestination*>(c->dest);
  d->out->resize(d->out->size() - d->pub.free_in_buffer);
}

}  // namespace

jpeg_error_mgr* jumping_errors(JumpingErrors* errors, bool strict) {
  jpeg_error_mgr* mgr = jpeg_std_error(&errors->mgr);
  mgr->error_exit = jump_on_error;
  mgr->emit_message = strict ? jump_on_warning : note_warning;
  return mgr;
}

void jump_on_error(j_common_ptr c) {
  std::longjmp(*reinterpret_cast<JumpingErrors*>(c->err)->jump, 1);
}

void print_first_warning(const JumpingErrors& errors) {
  if (errors.mgr.num_warnings > 0) {
    std::fprintf(stderr, "%s\n", errors.first_warning);
  }
}

void use_string_destination(jpeg_compress_struct* c, StringDestination* dest) {
  dest->pub.init_destination = destination_init;
  dest->pub.empty_output_buffer = destination_full;
  dest->pub.term_destination = destination_term;
  c->dest = &dest->pub;
}

bool start_decoder(jpeg_decompress_struct* d, JumpingErrors* errors,
                   bool* created, const std::string& bytes, JDIMENSION width,
                   JDIMENSION height, FileSource* file, bool buffered,
                   jpeg_source_mgr* source) {
  d->err = jumping_errors(errors, /*strict=*/false);
  jpeg_create_decompress(d);
  *created = true;
  if (file != nullptr) {
    file->pub.init_source = file_source_init;
    file->pub.fill_input_buffer = file_source_fill;
    file->pub.skip_input_data = file_source_skip;
    file->pub.resync_to_restart = jpeg_resync_to_restart;
    file->pub.term_source = file_source_term;
    file->pub.bytes_in_buffer = 0;
    file->pub.next_input_byte = nullptr;
    d->src = &file->pub;
  } else if (source != nullptr) {
    d->src = source;
  } else {
    jpeg_mem_src(d, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
  }
  if (jpeg_read_header(d, TRUE) != JPEG_HEADER_OK) return false;
  // Beyond OpenCV's cap only a picture that streams a few rows at a time is
  // taken. One of several scans (progressive) holds every coefficient of
  // the picture before its first row, as much memory as the cap is there to
  // refuse, whatever size its header claims: it goes to OpenCV, which
  // refuses it.
  if (jpeg_has_multiple_scans(d) &&
      std::uint64_t{d->image_width} * d->image_height > max_pixels()) {
    return false;
  }
  d->out_color_space = JCS_EXT_BGR;
  d->buffered_image = buffered ? TRUE : FALSE;
  jpeg_start_decompress(d);
  if (buffered) {
    while (!jpeg_input_complete(d)) {
      if (jpeg_consume_input(d) == JPEG_SUSPENDED) return false;
    }
    jpeg_start_output(d, d->input_scan_number);
  }
  return d->output_width == width && d->output_height == height &&
         d->output_components == 3;
}

bool read_strict_header(const std::string& bytes, jpeg_decompress_struct* d,
                        JumpingErrors* errors, bool* created) {
  d->err = jumping_errors(errors, /*strict=*/true);
  jpeg_create_decompress(d);
  *created = true;
  jpeg_mem_src(d, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  return jpeg_read_header(d, TRUE) == JPEG_HEADER_OK;
}

}  // namespace morvell::codec
