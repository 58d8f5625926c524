// Byte maps for the 8-bit encodings an annotation may declare, as the host
// decodes them.
//
// The XML parser knows UTF-8, UTF-16, US-ASCII and ISO-8859-1 by those exact
// names; any other declared name comes here. The name is resolved as the
// host's codec registry resolves it (case and punctuation folded, then its
// aliases: "windows-1252", "latin-1", "ISO8859_15" ...), and the codec's
// decoding of each of the 256 bytes on its own is the map, -1 marking a byte
// the codec does not define. The maps come from iconv for the codecs whose
// glibc table equals the host's byte for byte, and from a table taken from
// the host (tools/gen_encoding_tables.py) for the few others.
//
// Failures, as the host raises them: LookupError for a name no codec has or
// a codec that is no text encoding, ValueError for a multi-byte codec, and
// ValueError for the host's codecs that refuse to decode byte by byte
// ("idna", "punycode", "undefined"), in words of this program's. Messages
// are the host's words, after `source` and ": ".
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace morvell {

// The host's normalisation of a codec name: ASCII letters and digits
// lower-cased and dots kept, every run of other characters one '_' (none
// leading or trailing).
std::string normalize_encoding_name(std::string_view name);

// The Unicode code point of each byte in the encoding `name`, or -1.
std::array<int, 256> single_byte_map(std::string_view name,
                                     const std::string& source);

}  // namespace morvell
