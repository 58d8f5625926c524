// The sample tiled while its picture is decoded (stream_sample()), the
// path most JPEG pictures take: the tiles to write are found first, then
// the picture is decoded a few rows at a time and each tile encoded from
// the rows as they come; with --lossless the tiles on the iMCU grid are cut
// from the coefficients instead, in the same decode. The tiles' bytes are
// those the whole-picture path would write, in the recipe's order.
#pragma once

#include <string>
#include <vector>

#include "driver/pass/sample_work.h"
#include "driver/setup.h"
#include "host/paths.h"

namespace morvell {

// Buffers each thread reuses from sample to sample, so that the big ones
// are not allocated and faulted in afresh for every picture.
struct ThreadBuffers {
  std::string bytes;               // the picture file
  std::vector<std::string> jpegs;  // its encoded tiles
  std::vector<std::string> cut;    // its tiles cut by --lossless
};

// This thread's buffers.
ThreadBuffers& thread_buffers();

enum class Streamed {
  kDone,              // every tile handed on
  kTakeWholePicture,  // nothing handed on: take the whole picture
  kNotDecodable,      // the same, and the fast decoder gives up on it
};

// The sample tiled while its picture is decoded: the tiles to write are
// found first, then the picture is decoded a few rows at a time and each
// tile encoded from the rows as they come (stream_tiles); a damaged picture
// streams too, as cv::imread reads it. Nothing is handed to `emit` unless
// all of that worked, so on any failure (a picture libjpeg gives up on, an
// error in the annotation, a count that does not divide) the caller takes
// the whole-picture path, which meets the same failure in the host's order.
// `file` names the picture file when `bytes` holds only its first bytes
// (a file too large to hold): the stream reads the rest from it.
//
// A picture of more than kMaxHeldTiles tiles, or beyond OpenCV's cap, has
// each streamed tile staged through `writes` as its last row is encoded,
// so that it holds the encoders of the rows being decoded rather than
// every tile's bytes; should the stream then fail, they are removed again
// before anything is handed on.
//
// A picture of more tiles than `threads` is decoded by this thread while
// threads - 1 others encode its tiles (and stage them, where they are
// staged as they are done): the same files, names and counts.
Streamed stream_sample(const Layout& layout, const std::string& bytes,
                       const std::string* file, AtomicWrites& writes,
                       SampleWork& w, const EmitTile& emit, int threads = 1);

}  // namespace morvell
