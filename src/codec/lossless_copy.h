// Lossless tiles copied from the source's Huffman-coded bits: libjpeg reads
// the headers and proves the copy exact (one baseline scan coded with the
// tables the tiles are written with), libjpeg writes a tile's headers, and
// the coded-bits copy (entropy/entropy_copy.h) writes each tile's scan.
// Internal to the codec: the facade's lossless_tiles() with CutPath::kCopy,
// and first with CutPath::kAny.
#pragma once

#include <string>
#include <vector>

#include "codec/entropy/scan_layout.h"
#include "codec/libjpeg_glue.h"
#include "host/position.h"

namespace morvell::codec {

// lossless_tiles() of `tiles` by the copy: false, *jpegs unspecified and
// nothing printed, where the copy is not proven exact or libjpeg warns.
bool copy_tiles(const std::string& bytes,
                const std::vector<TilePosition>& tiles,
                std::vector<std::string>* jpegs);

// A libjpeg Huffman table as the copy takes it (empty for none).
entropy::HuffmanTable huffman_table_of(const JHUFF_TBL* t);

}  // namespace morvell::codec
