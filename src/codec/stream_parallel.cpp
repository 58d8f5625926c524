// The stream of one picture on several threads (stream_in_parallel()): the
// calling thread decodes strips of rows into a ring, the encoding threads
// take them in order, each encoding the rows of its own tiles.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "codec/stream_state.h"

namespace morvell::codec {

namespace {

// Strips of decoded rows held at once: enough that an encoder a little
// behind the others does not stop the decode, few enough to weigh little
// beside a band's encoders (a strip of a 36,000-px wide picture is 1.7 MB).
constexpr std::size_t kRingStrips = 24;

// The encoders are woken every this many strips (and at the end), not at
// each: waking every encoder for every strip costs the decoding thread,
// which sets the pace, more than the lag costs them.
constexpr std::size_t kWakeEvery = 4;

struct Strip {
  std::vector<JSAMPLE> pixels;  // kStripRows rows of the picture's width
  std::int64_t top = 0, count = 0;
};

// What the decoding thread and the encoding threads share, under `m`.
struct Ring {
  std::mutex m;
  std::condition_variable decoded_cv, freed_cv;
  std::vector<Strip> strips;          // strip n is strips[n % kRingStrips]
  std::int64_t x_offset = 0;          // the first column decoded
  std::size_t decoded = 0;            // strips handed to the encoders
  bool ended = false;                 // the decode is over: no strip follows
  bool aborted = false;               // a thread failed: every thread stops
  std::vector<std::size_t> released;  // per encoder: the strips it is done with
};

// One encoding thread's own: its tiles, its error manager and buffers.
struct Encoder {
  std::vector<std::size_t> tiles;  // into s->tiles, in their order
  std::jmp_buf jump;
  JumpingErrors errors;
  std::vector<JSAMPLE> padded;     // as Stream::padded
  std::vector<std::string> spare;  // as Stream::spare
  std::exception_ptr failed;       // done's
  std::size_t at = 0;              // the tile done was last called for
  bool ok = false;
};

void abort_all(Ring* r) {
  {
    std::lock_guard<std::mutex> lock(r->m);
    r->aborted = true;
  }
  r->decoded_cv.notify_all();
  r->freed_cv.notify_all();
}

enum class Waited { kStrip, kEnded, kAborted };

// Waits for strip n, or the end of the decode before it.
Waited wait_for_strip(Ring* r, std::size_t n, Strip** strip,
                      std::int64_t* x_offset) {
  std::unique_lock<std::mutex> lock(r->m);
  r->decoded_cv.wait(lock,
                     [&] { return r->aborted || r->decoded > n || r->ended; });
  if (r->aborted) return Waited::kAborted;
  if (r->decoded <= n) return Waited::kEnded;
  *strip = &r->strips[n % kRingStrips];
  *x_offset = r->x_offset;
  return Waited::kStrip;
}

void release_strip(Ring* r, std::size_t encoder, std::size_t n) {
  {
    std::lock_guard<std::mutex> lock(r->m);
    r->released[encoder] = n + 1;
  }
  r->freed_cv.notify_one();
}

// The ring's place for strip n once every encoder is done with the strip
// it held; null when a thread failed.
Strip* free_strip(Ring* r, std::size_t n) {
  std::unique_lock<std::mutex> lock(r->m);
  r->freed_cv.wait(lock, [&] {
    if (r->aborted || n < kRingStrips) return true;
    for (std::size_t done : r->released) {
      if (done + kRingStrips <= n) return false;
    }
    return true;
  });
  return r->aborted ? nullptr : &r->strips[n % kRingStrips];
}

void publish_strip(Ring* r, Strip* strip, std::int64_t top,
                   std::int64_t count) {
  {
    std::lock_guard<std::mutex> lock(r->m);
    strip->top = top;
    strip->count = count;
    ++r->decoded;
    if (r->decoded % kWakeEvery != 0) return;
  }
  r->decoded_cv.notify_all();
}

bool hands_on(const Stream* s) { return s->done != nullptr && *s->done; }

// stream.cpp's start_tile() and finish_tile() with the thread's own errors
// and spare storage.
void start_tile(Stream* s, Encoder* me, std::size_t k) {
  std::string& out = (*s->jpegs)[k];
  if (hands_on(s) && !me->spare.empty() &&
      me->spare.back().capacity() > out.capacity()) {
    out.swap(me->spare.back());
    me->spare.pop_back();
  }
  start_tile_encoder(&s->encoders[k], (*s->tiles)[k], &out, &me->errors,
                     s->settings);
}

void finish_tile(Stream* s, Encoder* me, std::size_t k) {
  finish_tile_encoder(&s->encoders[k]);
  if (!hands_on(s)) return;
  me->at = k;
  (*s->done)(k);
  std::string& out = (*s->jpegs)[k];
  if (out.capacity() > 0) {
    me->spare.emplace_back();
    me->spare.back().swap(out);
  }
}

// An encoding thread's work: the rows of its tiles, strip by strip, then
// the pad rows of those that run past the bottom. libjpeg may jump out.
bool encode_strips(Stream* s, Ring* r, Encoder* me, std::size_t encoder) {
  const std::vector<TilePosition>& tiles = *s->tiles;
  const int pad_value = s->settings.pad_value;
  const std::size_t row_bytes = std::size_t{s->width} * 3;
  JSAMPROW tile_rows[kStripRows];
  std::size_t first_open = 0;  // of me->tiles: those before it are finished
  for (std::size_t n = 0;; ++n) {
    Strip* strip = nullptr;
    std::int64_t x_offset = 0;
    const Waited got = wait_for_strip(r, n, &strip, &x_offset);
    if (got == Waited::kAborted) return false;
    if (got == Waited::kEnded) break;
    const std::int64_t top = strip->top;
    const std::int64_t bottom = top + strip->count;
    for (std::size_t i = first_open;
         i < me->tiles.size() && tiles[me->tiles[i]].y1 < bottom; ++i) {
      const std::size_t k = me->tiles[i];
      TileEncoder& e = s->encoders[k];
      const TilePosition& t = tiles[k];
      if (e.finished || t.y2 <= top) continue;
      if (!e.created) start_tile(s, me, k);
      const std::int64_t from = std::max<std::int64_t>(t.y1, top);
      const std::int64_t to = std::min(t.y2, bottom);
      const std::int64_t inside = std::min<std::int64_t>(t.x2, s->width);
      for (std::int64_t y = from; y < to; ++y) {
        JSAMPROW row =
            &strip->pixels[(y - top) * row_bytes + (t.x1 - x_offset) * 3];
        if (t.x2 > inside) {  // past the right edge: copy and pad
          JSAMPROW padded = &me->padded[(y - from) * (t.x2 - t.x1) * 3];
          std::memcpy(padded, row, (inside - t.x1) * 3);
          std::memset(padded + (inside - t.x1) * 3, pad_value,
                      (t.x2 - inside) * 3);
          row = padded;
        }
        tile_rows[y - from] = row;
      }
      const auto lines = static_cast<JDIMENSION>(to - from);
      if (jpeg_write_scanlines(&e.c, tile_rows, lines) != lines) return false;
      if (t.y2 <= bottom) finish_tile(s, me, k);
    }
    while (first_open < me->tiles.size() &&
           s->encoders[me->tiles[first_open]].finished) {
      ++first_open;
    }
    release_strip(r, encoder, n);
  }
  // Tiles that run past the bottom get rows of pad pixels to their end.
  for (std::size_t i = first_open; i < me->tiles.size(); ++i) {
    const std::size_t k = me->tiles[i];
    TileEncoder& e = s->encoders[k];
    const TilePosition& t = tiles[k];
    if (e.finished) continue;
    if (!e.created || t.y2 <= s->height) return false;
    if (!write_pad_rows(e, t, s->height, pad_value, me->padded, tile_rows)) {
      return false;
    }
    finish_tile(s, me, k);
  }
  return true;
}

void run_encoder(Stream* s, Ring* r, Encoder* me, std::size_t encoder) {
  // Signals are for the thread that decodes.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  try {
    me->ok =
        run_guarded(me->jump, [&] { return encode_strips(s, r, me, encoder); });
  } catch (...) {
    me->failed = std::current_exception();
    me->ok = false;
  }
  if (!me->ok) abort_all(r);
}

// The decoding thread's work: stream_body()'s decode and skips, each strip
// handed to the encoders. libjpeg may jump out.
bool decode_strips(Stream* s, Ring* r) {
  bool skip = false;
  std::int64_t x_offset = 0;
  if (!begin_decode(s, &skip, &x_offset)) return false;
  {
    std::lock_guard<std::mutex> lock(r->m);
    r->x_offset = x_offset;
  }
  jpeg_decompress_struct* d = &s->d;
  const std::vector<TilePosition>& tiles = *s->tiles;
  const std::size_t row_bytes = std::size_t{s->width} * 3;
  const std::int64_t row_margin = 2 * d->max_v_samp_factor * DCTSIZE;
  JSAMPROW rows[kStripRows];
  std::size_t first_needed = 0;  // tiles before it need no row from here on
  for (std::size_t n = 0; d->output_scanline < s->height;) {
    if (stopped(s)) return false;
    if (skip) {
      // The first row a tile still needs: a tile is done with the rows
      // above its bottom, as stream_body()'s finished tiles are.
      const std::int64_t now = d->output_scanline;
      while (first_needed < tiles.size() && tiles[first_needed].y2 <= now) {
        ++first_needed;
      }
      std::int64_t need = s->height;
      for (std::size_t k = first_needed; k < tiles.size() && tiles[k].y1 < need;
           ++k) {
        if (tiles[k].y2 > now) need = std::max<std::int64_t>(tiles[k].y1, now);
      }
      if (need - row_margin > now) {
        jpeg_skip_scanlines(d,
                            static_cast<JDIMENSION>(need - row_margin - now));
        continue;
      }
    }
    Strip* strip = free_strip(r, n);
    if (strip == nullptr) return false;
    if (strip->pixels.empty()) strip->pixels.resize(kStripRows * row_bytes);
    for (int row = 0; row < kStripRows; ++row) {
      rows[row] = &strip->pixels[row * row_bytes];
    }
    const JDIMENSION top = d->output_scanline;
    const JDIMENSION count = std::min<JDIMENSION>(kStripRows, s->height - top);
    for (JDIMENSION got = 0; got < count;) {
      const JDIMENSION lines = jpeg_read_scanlines(d, rows + got, count - got);
      if (lines == 0) return false;
      got += lines;
    }
    publish_strip(r, strip, top, count);
    ++n;
  }
  jpeg_finish_decompress(d);
  return true;
}

}  // namespace

bool stream_in_parallel(Stream* s) {
  const auto encoders = static_cast<std::size_t>(s->threads - 1);
  Ring r;
  r.strips.resize(kRingStrips);
  r.released.assign(encoders, 0);
  std::vector<Encoder> mine(encoders);
  // Dealt out by turns, so that each band's tiles are spread over all.
  for (std::size_t k = 0; k < s->tiles->size(); ++k) {
    mine[k % encoders].tiles.push_back(k);
  }
  for (Encoder& e : mine) {
    e.errors.jump = &e.jump;
    jumping_errors(&e.errors, /*strict=*/true);
    e.padded.resize(s->padded.size());
  }
  std::vector<std::thread> threads;
  bool decoded = false;
  std::exception_ptr failed;
  try {
    for (std::size_t e = 0; e < encoders; ++e) {
      threads.emplace_back(run_encoder, s, &r, &mine[e], e);
    }
    decoded = run_guarded(s->jump, [&] { return decode_strips(s, &r); });
  } catch (...) {
    failed = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> lock(r.m);
    r.ended = true;
    if (!decoded) r.aborted = true;
  }
  r.decoded_cv.notify_all();
  for (std::thread& t : threads) t.join();
  // The encoders' error managers are the threads' own: released here.
  for (TileEncoder& e : s->encoders) {
    if (e.created) jpeg_destroy_compress(&e.c);
    e.created = false;
  }
  if (failed) std::rethrow_exception(failed);
  // Of several threads' failures, that of the first tile.
  const Encoder* first = nullptr;
  for (const Encoder& e : mine) {
    if (e.failed && (first == nullptr || e.at < first->at)) first = &e;
  }
  if (first != nullptr) std::rethrow_exception(first->failed);
  if (!decoded) return false;
  return std::all_of(mine.begin(), mine.end(),
                     [](const Encoder& e) { return e.ok; });
}

}  // namespace morvell::codec
