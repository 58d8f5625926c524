// The bands of a picture streamed on several threads (stream_in_bands()):
// each band is a stream of its own, of its own tiles, from its own decoder.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "codec/stream_bands.h"
#include "codec/stream_state.h"

namespace morvell::codec {

namespace {

// A band's tile outputs start small: every thread's band holds the
// encoders of a row of tiles at once.
constexpr std::size_t kBandFirstBytes = std::size_t{64} << 10;

// What the bands' threads share.
struct Shared {
  const ScanIndex* index;
  const CodedScan* coded;  // or null: the bands start at restart markers
  // The scan of `coded`, given back once every band has written its data
  // from it (its memory is about the file's and 24 bytes an MCU).
  std::unique_ptr<CodedScan> coded_scan;
  std::atomic<std::size_t> coded_written{0};
  const std::string* head;
  FileSource* file;
  const std::vector<TilePosition>* tiles;
  std::vector<std::string>* jpegs;
  EncodeSettings settings;
  bool skip;
  const TileDone* done;  // or null
  std::int64_t width;
  std::int64_t widest_padded;
  std::vector<Band> bands;
  std::atomic<std::size_t> next{0};  // the next band a thread takes
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> handed{0};  // tiles handed on
  std::mutex m;                        // guards what follows
  std::size_t failed_tile = 0;
  std::exception_ptr failed;  // done's of failed_tile, or another
  bool broken = false;        // a band failed
  bool warned = false;        // a band's decoder warned
};

// The tile of an exception not done's: it gives way to any of done's.
constexpr std::size_t kNoTile = std::numeric_limits<std::size_t>::max();

void note_failure(Shared* sh, std::size_t tile, std::exception_ptr e) {
  {
    std::lock_guard<std::mutex> lock(sh->m);
    if (!sh->failed || tile < sh->failed_tile) {
      sh->failed_tile = tile;
      sh->failed = std::move(e);
    }
  }
  sh->stop = true;
}

// Counts a band's data written from sh->coded: the last band's gives the
// scan back.
void written_from_scan(Shared* sh) {
  if (++sh->coded_written == sh->bands.size()) sh->coded_scan.reset();
}

// One band, its objects made before the stream starts (run_guarded).
struct BandWork {
  std::string header;
  std::string coded;  // the band's coded data, from sh->coded
  BandSource source;
  std::vector<TilePosition> tiles;
  std::vector<std::string> jpegs;
  TileDone done;
  Stream s{};
};

void run_band(Shared* sh, const Band& band) {
  auto w = std::make_unique<BandWork>();
  const std::int64_t rows = band.bottom - band.top;
  w->header = sh->index->header;
  w->header[sh->index->height_at] = static_cast<char>(rows >> 8);
  w->header[sh->index->height_at + 1] = static_cast<char>(rows & 0xFF);
  if (sh->coded != nullptr) {
    // The band's own scan, read from memory to its EOI.
    bool written = false;
    try {
      written =
          coded_band(*sh->coded, band.top, band.bottom, sh->width, &w->coded);
    } catch (...) {
      written_from_scan(sh);
      throw;
    }
    written_from_scan(sh);
    if (!written) {
      std::lock_guard<std::mutex> lock(sh->m);
      sh->broken = true;
      sh->stop = true;
      return;
    }
    Band in_memory = band;
    in_memory.from = 0;
    in_memory.to = w->coded.size();
    in_memory.shift = 0;
    band_source(&w->source, *sh->index, in_memory, &w->header,
                reinterpret_cast<const unsigned char*>(w->coded.data()), -1);
  } else {
    const auto* memory =
        sh->file == nullptr
            ? reinterpret_cast<const unsigned char*>(sh->head->data())
            : nullptr;
    band_source(&w->source, *sh->index, band, &w->header, memory,
                sh->file == nullptr ? -1 : sh->file->fd);
  }
  std::vector<std::string>& global = *sh->jpegs;
  for (std::size_t k = band.first; k < band.last; ++k) {
    TilePosition t = (*sh->tiles)[k];
    t.y1 -= band.top;
    t.y2 -= band.top;
    w->tiles.push_back(t);
  }
  w->jpegs.resize(w->tiles.size());
  for (std::size_t k = 0; k < w->jpegs.size(); ++k) {
    w->jpegs[k].swap(global[band.first + k]);  // their storage lent
  }
  Stream& s = w->s;
  if (sh->done != nullptr) {
    // Tile k of the band is the stream's band.first + k: its bytes are
    // where the caller looks while done runs.
    w->done = [sh, &global, first = band.first,
               jpegs = &w->jpegs](std::size_t k) {
      const std::size_t g = first + k;
      global[g].swap((*jpegs)[k]);
      ++sh->handed;
      try {
        (*sh->done)(g);
      } catch (...) {
        global[g].swap((*jpegs)[k]);
        note_failure(sh, g, std::current_exception());
        throw;
      }
      global[g].swap((*jpegs)[k]);
    };
    s.done = &w->done;
  }
  s.bytes = &w->header;
  s.source = &w->source.pub;
  s.tiles = &w->tiles;
  s.jpegs = &w->jpegs;
  s.settings = sh->settings;
  s.settings.first_bytes = kBandFirstBytes;
  s.width = static_cast<JDIMENSION>(sh->width);
  s.height = static_cast<JDIMENSION>(rows);
  s.encoders.resize(w->tiles.size());
  s.strip.resize(std::size_t{kStripRows} * s.width * 3);
  s.skip = sh->skip;
  s.padded.resize(std::size_t{kStripRows} *
                  static_cast<std::size_t>(sh->widest_padded) * 3);
  s.errors.jump = &s.jump;
  s.encoder_errors.jump = &s.jump;
  jumping_errors(&s.encoder_errors, /*strict=*/true);
  // A band of several threads: one decodes, each other encodes a tile or
  // more of its own.
  s.threads = static_cast<int>(std::min<std::size_t>(
      static_cast<std::size_t>(band.threads), w->tiles.size() + 1));
  s.stop = &sh->stop;
  bool ok = false;
  try {
    ok = s.threads > 1 ? stream_in_parallel(&s)
                       : run_guarded(s.jump, [&s] { return stream_body(&s); });
  } catch (...) {
    // done's exception is noted already, with its tile.
    note_failure(sh, kNoTile, std::current_exception());
  }
  for (TileEncoder& e : s.encoders) {
    if (e.created) jpeg_destroy_compress(&e.c);
  }
  const bool warned = s.decompressor_created && s.errors.mgr.num_warnings > 0;
  if (s.decompressor_created) jpeg_destroy_decompress(&s.d);
  for (std::size_t k = 0; k < w->jpegs.size(); ++k) {
    global[band.first + k].swap(w->jpegs[k]);
  }
  std::lock_guard<std::mutex> lock(sh->m);
  sh->warned = sh->warned || warned;
  if (!ok) {
    sh->broken = true;
    sh->stop = true;
  }
}

// A thread's work: bands taken in turn until none is left or one failed.
void run_bands(Shared* sh, bool spawned) {
  if (spawned) {  // signals are for the calling thread
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
  }
  for (;;) {
    const std::size_t b = sh->next++;
    if (b >= sh->bands.size() || sh->stop) return;
    try {
      run_band(sh, sh->bands[b]);
    } catch (...) {  // the band's set-up (memory)
      note_failure(sh, kNoTile, std::current_exception());
      std::lock_guard<std::mutex> lock(sh->m);
      sh->broken = true;
    }
  }
}

// The first warning of one decode of the whole picture, printed: the
// coded data is read through (its rows skipped, which reads every MCU)
// as the one-decoder stream reads it.
void print_whole_warning(const std::string& head, FileSource* file,
                         std::int64_t width, std::int64_t height) {
  struct Probe {
    jpeg_decompress_struct d;
    JumpingErrors errors;
    std::jmp_buf jump;
    bool created;
    std::vector<JSAMPLE> row;
  } p{};
  p.errors.jump = &p.jump;
  p.row.resize(static_cast<std::size_t>(width) * 3);
  if (file != nullptr) {
    if (::lseek(file->fd, 0, SEEK_SET) != 0) return;
    file->started = false;
  }
  const auto w = static_cast<JDIMENSION>(width);
  const auto h = static_cast<JDIMENSION>(height);
  const bool ok = run_guarded(p.jump, [&] {
    if (!start_decoder(&p.d, &p.errors, &p.created, head, w, h, file)) {
      return false;
    }
    if (h > 1) jpeg_skip_scanlines(&p.d, h - 1);
    JSAMPROW row = p.row.data();
    while (p.d.output_scanline < h) {
      if (jpeg_read_scanlines(&p.d, &row, 1) == 0) return false;
    }
    jpeg_finish_decompress(&p.d);
    return true;
  });
  if (p.created) jpeg_destroy_decompress(&p.d);
  if (ok) print_first_warning(p.errors);
}

}  // namespace

Banded stream_in_bands(const std::string& head, FileSource* file,
                       const std::vector<TilePosition>& tiles,
                       std::vector<std::string>* jpegs,
                       const EncodeSettings& settings, bool skip_unneeded,
                       const TileDone* done, int threads, std::int64_t width,
                       std::int64_t height, std::int64_t widest_padded,
                       std::int64_t min_pixels) {
  if (threads < 2 || tiles.empty() || width * height < min_pixels) {
    return Banded::kNot;
  }
  ScanIndex index;
  const int fd = file == nullptr ? -1 : file->fd;
  std::unique_ptr<CodedScan> coded;
  if (!index_scan(head, fd, width, height, &index)) {
    // Without restart markers, the bands' scans are written from the
    // copy's reading of the whole scan.
    // Short of memory for it, the picture is left to one decoder.
    try {
      coded = std::make_unique<CodedScan>();
      if (!index_coded_scan(head, fd, width, height, threads, &index,
                            coded.get())) {
        return Banded::kNot;
      }
    } catch (const std::bad_alloc&) {
      return Banded::kNot;
    }
  }
  Shared sh;
  if (!plan_bands(index, tiles, height, threads, &sh.bands)) {
    return Banded::kNot;
  }
  // A band whose first DC values the tables cannot code leaves the picture
  // to one decoder: its first row of MCUs, re-coded as the band's would be.
  std::string probe;
  for (std::size_t k = 0; coded != nullptr && k < sh.bands.size(); ++k) {
    const Band& b = sh.bands[k];
    if (!coded_band(*coded, b.top,
                    std::min<std::int64_t>(b.bottom, b.top + index.imcu_rows),
                    width, &probe)) {
      return Banded::kNot;
    }
  }
  sh.index = &index;
  sh.coded = coded.get();
  sh.coded_scan = std::move(coded);
  sh.head = &head;
  sh.file = file;
  sh.tiles = &tiles;
  sh.jpegs = jpegs;
  sh.settings = settings;
  sh.skip = skip_unneeded;
  sh.done = done != nullptr && *done ? done : nullptr;
  sh.width = width;
  sh.widest_padded = widest_padded;
  jpegs->resize(tiles.size());
  const std::size_t workers =
      std::min<std::size_t>(static_cast<std::size_t>(threads), sh.bands.size());
  std::vector<std::thread> spawned;
  try {
    for (std::size_t k = 1; k < workers; ++k) {
      spawned.emplace_back(run_bands, &sh, true);
    }
  } catch (...) {
    note_failure(&sh, kNoTile, std::current_exception());
  }
  run_bands(&sh, false);
  for (std::thread& t : spawned) t.join();
  if (sh.failed) std::rethrow_exception(sh.failed);
  // A band that failed before any tile was handed on leaves the picture to
  // the one-decoder stream, which meets the same error where it is one.
  if (sh.broken) return sh.handed == 0 ? Banded::kNot : Banded::kFailed;
  if (sh.warned) print_whole_warning(head, file, width, height);
  return Banded::kDone;
}

}  // namespace morvell::codec
