// The state of one stream of tiles (stream.cpp) and the stream of a
// picture on several threads (stream_parallel.cpp). Internal to the codec.
#pragma once

#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/encode.h"
#include "codec/libjpeg_glue.h"
#include "codec/lossless_cut.h"

namespace morvell::codec {

// Rows decoded at once: small enough to stay in the core's cache while
// the tiles they cross are encoded from them.
constexpr int kStripRows = 16;

// Everything a stream works on, made before it starts, so that a jump out
// of libjpeg skips no destructor (run_guarded).
struct Stream {
  const std::string* bytes;
  codec::FileSource* file;  // where the JPEG is read from when not null
  jpeg_source_mgr* source;  // else this source when not null (a band's)
  const std::vector<TilePosition>* tiles;
  std::vector<std::string>* jpegs;
  // Tiles cut from the coefficients of the same decode, or null.
  const std::vector<TilePosition>* cut;
  std::vector<std::string>* cut_jpegs;
  codec::CoefficientWriter cutter;
  EncodeSettings settings;
  JDIMENSION width, height;
  std::vector<TileEncoder> encoders;
  std::vector<JSAMPLE> strip;  // kStripRows decoded rows
  bool skip;                   // rows and columns no tile needs are not decoded
  // kStripRows rows of the widest tile that runs past an edge: its rows
  // with the pad pixels added.
  std::vector<JSAMPLE> padded;
  std::jmp_buf jump;
  codec::JumpingErrors errors;          // the decoder's
  codec::JumpingErrors encoder_errors;  // the encoders'
  jpeg_decompress_struct d;
  bool decompressor_created;
  const TileDone* done;  // told of each finished tile, or null
  int threads;           // the stream's threads: 1, or see stream_in_parallel()
  // With `done`: the storage of tiles handed on, for the tiles not yet
  // started, so that a picture of many tiles reuses a band's buffers
  // rather than fault in fresh ones for every tile.
  std::vector<std::string> spare;
  // Set by another band's thread when it failed: the stream then stops
  // and fails too. Null where the stream is the picture's only one.
  const std::atomic<bool>* stop;
};

inline bool stopped(const Stream* s) {
  return s->stop != nullptr && s->stop->load(std::memory_order_relaxed);
}

// Starts s->d's decode of the picture, set up for the tiles: *skip tells
// whether rows no tile needs may be skipped, and *x_offset is the first
// column decoded (the decode is cropped to the tiles' columns where rows
// are skipped). False where the fast path does not take the picture.
// libjpeg may jump out of it.
bool begin_decode(Stream* s, bool* skip, std::int64_t* x_offset);

// The stream of s's tiles on the calling thread: each strip of rows
// decoded goes to the encoders of the tiles it crosses; false when the
// picture is not what the fast path decodes or stopped() turned true.
// libjpeg may jump out of it at any call.
bool stream_body(Stream* s);

// Writes to tile t's encoder e the rows of pad pixels from the picture's
// bottom (`height`) to the tile's end, through `padded` (kStripRows rows of
// the widest such tile) and `rows`. False where the encoder takes fewer
// rows than given. libjpeg may jump out of it.
bool write_pad_rows(TileEncoder& e, const TilePosition& t, std::int64_t height,
                    int pad_value, std::vector<JSAMPLE>& padded,
                    JSAMPROW* rows);

// The stream of s's tiles (no cut) on s->threads threads: the calling
// thread decodes the picture a strip of rows at a time into a ring of
// strips, and s->threads - 1 encoding threads take the strips in order,
// each encoding the rows of the tiles it owns (every tile one thread's, so
// its rows go in order). The decode runs ahead of the slowest encoder by
// the ring's strips at most. The bytes are stream_body()'s. done(k) is
// called on the thread that encoded tile k, several at once for different
// tiles. What libjpeg or done throws or jumps ends every thread; done's
// exception is rethrown from here, every encoder released.
bool stream_in_parallel(Stream* s);

}  // namespace morvell::codec
