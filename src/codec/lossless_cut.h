// Tiles cut from a decoder's DCT coefficients by libjpeg's transcoder:
// each tile's encoder is handed windows on the source's own coefficient
// rows, so that no block is copied and no array of the tile's size is
// allocated. The cut alone is the facade's lossless_tiles() with
// CutPath::kCoefficients (lossless_cut.cpp); the stream cuts from its own
// decode with these (stream_and_cut_tiles()). Internal to the codec.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "codec/libjpeg_glue.h"
#include "host/position.h"

namespace morvell::codec {

// A tile's window on the source's DCT coefficients: the encoder asks for
// rows of blocks and is handed the source's own rows, moved to the tile's
// corner.
struct CoefficientWindow {
  jvirt_barray_ptr source;          // the decoder's array of this component
  JDIMENSION first_row, first_col;  // the tile's corner, in blocks
  JBLOCKROW rows[MAX_SAMP_FACTOR];
};

// Writes tiles from a decoder's coefficients; made before libjpeg can
// jump, like the work that holds it.
struct CoefficientWriter {
  const jpeg_decompress_struct* d;  // the source's decoder
  CoefficientWindow windows[MAX_COMPONENTS];
  // What the encoder takes for its coefficient arrays: the windows.
  jvirt_barray_ptr handles[MAX_COMPONENTS];
  // The encoder's own memory manager's access, for arrays of its own.
  decltype(jpeg_memory_mgr::access_virt_barray) own_access;
  StringDestination dest;
  jpeg_compress_struct c;
  bool created;  // c is to be destroyed
};

// True when every tile's corner falls on a whole block of every component
// of the picture `d` has read the header of, and the tile lies inside it.
bool on_block_grid(const jpeg_decompress_struct* d,
                   const std::vector<TilePosition>& tiles);

// Writes each of `tiles` (on_block_grid()) into (*jpegs)[k] from `source`,
// the coefficients `d` read from a file of `file_bytes` bytes, with the
// error manager `errors` (which must jump on warnings). libjpeg may jump
// out of it (run_guarded()).
void write_coefficient_tiles(CoefficientWriter* s,
                             const jpeg_decompress_struct* d,
                             jvirt_barray_ptr* source, std::size_t file_bytes,
                             const std::vector<TilePosition>& tiles,
                             std::vector<std::string>* jpegs,
                             JumpingErrors* errors);

}  // namespace morvell::codec
