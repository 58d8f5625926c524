// libjpeg's managers as the codec uses them: errors that jump back to
// where a decode or encode started, the guarded runner those jumps land
// in, a source that reads a file a large buffer at a time, a destination
// that writes into a string, and the starts of a decoder. Internal to the
// codec.
//
// libjpeg reports an error through a callback that must not return: the
// work jumps back to where it started (run_guarded) and gives up. A
// decoder's warning (damaged data) does not stop it, as it does not stop
// OpenCV's reader: libjpeg goes on as its file reader does (at the end of
// the data, a fake end-of-image marker) and the first warning is printed as
// libjpeg prints it for OpenCV, once the decode has worked (when it has
// not, OpenCV decodes the file and prints it itself). An encoder's warning
// ends the work, as does any warning where the errors are strict.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

// jpeglib.h needs FILE declared first.
#include <jpeglib.h>

namespace morvell::codec {

// An error manager whose errors jump to *jump, and which keeps the first
// warning's text.
struct JumpingErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf* jump;
  char first_warning[JMSG_LENGTH_MAX];
};

// Makes errors->mgr libjpeg's standard manager with its errors jumping;
// warnings jump too where `strict`, else the first is noted and later ones
// counted, as libjpeg does. Returns &errors->mgr, for a decoder's or an
// encoder's `err`.
jpeg_error_mgr* jumping_errors(JumpingErrors* errors, bool strict);

// libjpeg's error_exit for a JumpingErrors: jumps to its *jump.
[[noreturn]] void jump_on_error(j_common_ptr c);

// Prints the first warning noted (non-strict errors), as libjpeg prints it
// for OpenCV, where there was one.
void print_first_warning(const JumpingErrors& errors);

// Runs `body` (a callable returning bool) where libjpeg's errors land,
// with `jump` the jmp_buf every JumpingErrors it uses points at: body()'s
// result, or false when libjpeg jumped out of it. The jump skips every
// frame between, so nothing on them may need destroying: body and what it
// calls hold only plain values, and the libjpeg objects it works on are
// made by the caller before the call and destroyed by it after.
template <typename Body>
bool run_guarded(std::jmp_buf& jump, Body&& body) {
  if (setjmp(jump) != 0) return false;
  return body();
}

// Reads a JPEG from a file a large buffer at a time (libjpeg's fast
// Huffman decoder wants some kilobytes ahead of it) and ends it as libjpeg's
// own sources do: a warning, then a fake end-of-image marker. A read error
// ends the data as the end of the file does, as it does for OpenCV's file
// reader. `fd` and `buffer` (kFileBufferBytes) are the caller's.
struct FileSource {
  jpeg_source_mgr pub;
  int fd;
  std::vector<JOCTET> buffer;
  bool started;
};

constexpr std::size_t kFileBufferBytes = std::size_t{1} << 20;

// Compressed bytes go straight into *out (cleared first), grown as needed:
// at first to `first_size` bytes, then by a quarter. Failing to grow is an
// error of the encoder's.
struct StringDestination {
  jpeg_destination_mgr pub;
  std::string* out;
  std::size_t first_size;
};

// Makes *dest the destination of `c`; dest->out and first_size are set
// before each picture.
void use_string_destination(jpeg_compress_struct* c, StringDestination* dest);

// Makes *d a decoder of the JPEG `bytes`, or of the file `file` reads (when
// not null), or of what `source` gives (when not null), with the error manager
// `errors` (warnings noted), as *created records, and starts decoding to BGR;
// false when it is not the picture of the size expected. `buffered`: every scan
// is read first and the coefficients are kept (libjpeg's buffered-image mode),
// so that they can be read after the pixels. Beyond OpenCV's cap, a picture of
// several scans is refused.
bool start_decoder(jpeg_decompress_struct* d, JumpingErrors* errors,
                   bool* created, const std::string& bytes, JDIMENSION width,
                   JDIMENSION height, FileSource* file = nullptr,
                   bool buffered = false, jpeg_source_mgr* source = nullptr);

// Makes *d a decoder of `bytes` that jumps on any warning, as *created
// records, and reads its headers: false where they are not a JPEG's.
bool read_strict_header(const std::string& bytes, jpeg_decompress_struct* d,
                        JumpingErrors* errors, bool* created);

}  // namespace morvell::codec
