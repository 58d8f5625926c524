// A lossless tile that is the whole picture, written from the source's
// coded data: its table, frame and scan segments as they stand, its scans'
// coded bytes copied whole, its APPn and COM segments (metadata) left out.
// The markers are walked, the coded bits are not parsed. Internal to the
// codec: the facade's lossless_tiles() tries it first where every tile is
// the whole picture.
#pragma once

#include <string>

namespace morvell::codec {

// The JPEG `bytes` without its metadata into *jpeg: its segments from SOI
// to its first EOI, less every APPn and COM segment. False, *jpeg
// unspecified and nothing printed, where that is not proven to decode as
// the source does: headers libjpeg warns about, a frame other than
// baseline, extended or progressive Huffman, a colour space that would
// read otherwise without the APPn segments (three components named R, G,
// B), a marker out of place (restart markers out of turn included), or no
// EOI (a truncated file).
// How the walk of copy_whole_picture() ends.
enum class Walk {
  kEnd,      // at an EOI
  kNoEnd,    // at the end of the data, before an EOI: libjpeg warns there
  kRefused,  // at something the copy does not take
};

// *walked, where given, is how its walk ended (walk_to_end()'s answer).
bool copy_whole_picture(const std::string& bytes, std::string* jpeg,
                        Walk* walked = nullptr);

// Walks the JPEG `bytes`' markers to its first EOI, appending to *jpeg
// (when not null, cleared first) what copy_whole_picture() keeps.
Walk walk_to_end(const std::string& bytes, std::string* jpeg);

}  // namespace morvell::codec
