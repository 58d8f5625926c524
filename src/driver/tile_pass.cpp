#include "driver/tile_pass.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "annotation/clip.h"
#include "annotation/coco.h"
#include "annotation/sample.h"
#include "driver/pass/aliasing.h"
#include "driver/pass/live_progress.h"
#include "driver/pass/take_order.h"
#include "driver/preview.h"
#include "driver/records.h"
#include "host/errors.h"
#include "host/paths.h"
#include "host/stop_signals.h"

namespace morvell {

namespace {

// One sample's tiles to write, ready for the committer.
struct TileOutput {
  std::int64_t idx = 0;
  TilePosition position;
  std::string new_name, label_out_file, jpg_out_file;
  std::string label, jpeg;  // label: none where label_out_file is empty (COCO)
  std::vector<KeptObject> objects;  // COCO: the tile's annotations
  // What the records say of it.
  std::string sample;
  std::int64_t source_w = 0, source_h = 0;
  std::size_t boxes = 0;
  bool empty = false;  // kept by --keep-empty
  // The annotation is renamed into place before the picture (YOLO: a
  // picture without its label would be taken as a background sample).
  bool label_first = false;
  BoxCounts counts;  // its boxes' outcomes
  // The temporary files they were written to before their commit, and
  // the bytes written there.
  std::string jpg_staged, label_staged;
  std::size_t staged_bytes = 0;
};

// What the committer needs of one sample.
struct SampleWork {
  std::string name, ext, jpg_in_file, label_in_file;
  bool has_tile = false;
  std::int64_t last_idx = 0;
  TilePosition last_position;
  std::vector<TileOutput> tiles;  // parallel pass only
  std::exception_ptr error;       // the failure met after `tiles`
  // With --lossless: tiles cut from the coefficients, and tiles re-encoded.
  std::int64_t lossless_tiles = 0, reencoded_tiles = 0;
  // What is counted of the sample beyond its written tiles.
  BoxCounts skipped;  // the outcomes on tiles not written
  PicturePath picture_path = PicturePath::kFallback;
  // --preview: whether this sample is drawn, what the pass decided for it,
  // and the picture drawn.
  bool preview = false;
  std::optional<SampleDecisions> decisions;
  std::string preview_png;
};

// The outcomes of a tile's boxes, as the summary counts them.
BoxCounts count_outcomes(const BoxSet& boxes, const TilePosition& inside,
                         const std::vector<ClipResult>& results) {
  BoxCounts c;
  for (std::size_t k = 0; k < results.size(); ++k) {
    const ClipResult& r = results[k];
    switch (r.outcome) {
      case Outcome::kKept:
        ++c.kept;
        if (r.difficult) {
          ++c.difficult;
        } else if (box_is_cut(boxes.box(k), inside)) {
          ++c.cut;
        }
        break;
      case Outcome::kRemovedByOverlap:
      case Outcome::kNotANumber:
        break;
      case Outcome::kRemovedByAspect:
      case Outcome::kRemovedBySize:
      case Outcome::kRemovedByVisibility:
        ++c.dropped;
        break;
    }
  }
  return c;
}

// The tiler's part: an unreadable picture (the host's None) has no shape to
// unpack, and a grid count of 0 divides by zero. Its errors carry its frame.
Tiling tile_picture(const cv::Mat& picture, const Layout& layout) {
  try {
    if (picture.empty()) throw ValueError("need more than 0 values to unpack");
    return Tiling(picture.cols, picture.rows, layout.splits,
                  layout.recipe.geometry);
  } catch (Error& e) {
    e.add_frame("morvell.split_img");
    throw;
  }
}

// Visits the sample's tiles in index order: parses the annotation at the
// first, clips every visited tile under the recipe's keep rule and hands
// each tile to write to `kept`, its annotation written, its picture not
// yet encoded. A tile that keeps no box is written only when it holds
// pixels and --keep-empty picks it. Throws at the first failure.
template <typename Kept>
void clip_tiles(const Layout& layout, const Tiling& tiling,
                const std::function<void()>& poll, SampleWork& w, Kept&& kept) {
  const Recipe& recipe = layout.recipe;
  std::optional<Sample> sample;
  w.skipped = BoxCounts();
  w.decisions.reset();
  if (w.preview) {
    w.decisions.emplace();
    w.decisions->width = tiling.width();
    w.decisions->height = tiling.height();
  }
  tiling.for_each_visited([&](std::int64_t idx, const TilePosition& pos) {
    poll();
    w.has_tile = true;
    w.last_idx = idx;
    w.last_position = pos;
    if (!sample) {
      sample.emplace(read_sample(
          recipe.from, w.name, w.label_in_file, tiling.width(), tiling.height(),
          layout.classes, layout.coco.get(), !recipe.classes_file.empty()));
      if (w.decisions) {
        const BoxSet& boxes = sample->boxes();
        for (std::size_t k = 0; k < boxes.size(); ++k) {
          w.decisions->boxes.push_back(boxes.box(k));
        }
      }
    }
    // Boxes meet only the part of a tile inside the picture: the rest of a
    // pad tile holds none.
    TilePosition inside = pos;
    inside.x2 = std::min(pos.x2, tiling.width());
    inside.y2 = std::min(pos.y2, tiling.height());
    const std::vector<ClipResult> results =
        sample->boxes().clip(inside, recipe.keep);
    const BoxCounts counts = count_outcomes(sample->boxes(), inside, results);
    const std::size_t count = static_cast<std::size_t>(counts.kept);
    const bool empty = count == 0;
    const bool written = !empty || (pos.x2 > pos.x1 && pos.y2 > pos.y1 &&
                                    keep_empty_tile(w.name, idx, recipe.seed,
                                                    recipe.keep_empty));
    if (w.decisions) {
      w.decisions->tiles.push_back(
          decided_tile(idx, pos, written, inside, results));
    }
    if (!written) {
      w.skipped += counts;
      return;
    }

    TileOutput t;
    t.idx = idx;
    t.position = pos;
    t.new_name = tile_name(w.name, t.idx);
    if (recipe.to != Format::kCoco) {
      t.label_out_file =
          path_join(layout.xml_out_dir, t.new_name + layout.label_out_ext);
    }
    const std::string ext = tile_extension(recipe.tile_format);
    t.jpg_out_file = path_join(layout.jpg_out_dir, t.new_name + ext);
    t.sample = w.name;
    t.source_w = tiling.width();
    t.source_h = tiling.height();
    t.boxes = count;
    t.empty = empty;
    t.counts = counts;
    // Trainers of these take a picture without a label for a background
    // sample.
    t.label_first = recipe.to == Format::kYolo ||
                    recipe.to == Format::kYoloObb || recipe.to == Format::kDota;
    if (recipe.to == Format::kCoco) {
      t.objects = sample->kept_objects(results, layout.classes);
    } else {
      const auto slash = t.new_name.rfind('/');
      const std::string file_name =
          t.new_name.substr(slash == std::string::npos ? 0 : slash + 1) + ext;
      t.label = sample->tile_annotation(
          recipe.to, results,
          TileFacts{pos.x2 - pos.x1, pos.y2 - pos.y1, file_name},
          layout.classes);
    }
    kept(std::move(t));
  });
  // The last tile in index order is the last one the host visits.
  if (tiling.has_tiles()) {
    w.last_idx = tiling.last_index();
    w.last_position = tiling.last_position();
  }
}

// Writes a tile's two files whole under temporary names, its picture's
// bytes from `jpeg`. When the second cannot be written the first is
// removed, so nothing of the tile is left.
void stage_tile_from(TileOutput& t, AtomicWrites& writes,
                     const std::string& jpeg) {
  t.jpg_staged = writes.stage(t.jpg_out_file, jpeg);
  t.staged_bytes = jpeg.size();
  if (t.label_out_file.empty()) return;
  try {
    t.label_staged = writes.stage(t.label_out_file, t.label);
  } catch (const OSError&) {
    remove_file(t.jpg_staged);
    t.jpg_staged.clear();
    throw;
  }
  t.staged_bytes += t.label.size();
  t.label.clear();
  t.label.shrink_to_fit();
}

// The same from the tile's own bytes, which it then lets go; a tile staged
// already is left as it is.
void stage_tile(TileOutput& t, AtomicWrites& writes) {
  if (!t.jpg_staged.empty()) return;
  stage_tile_from(t, writes, t.jpeg);
  t.jpeg.clear();
  t.jpeg.shrink_to_fit();
}

void remove_staged(TileOutput& t) {
  for (std::string* staged : {&t.jpg_staged, &t.label_staged}) {
    if (!staged->empty()) ::unlink(staged->c_str());
    staged->clear();
  }
}

// Buffers each thread reuses from sample to sample, so that the big ones
// are not allocated and faulted in afresh for every picture.
struct ThreadBuffers {
  std::string bytes;               // the picture file
  std::vector<std::string> jpegs;  // its encoded tiles
  std::vector<std::string> cut;    // its tiles cut by --lossless
};

ThreadBuffers& thread_buffers() {
  thread_local ThreadBuffers s;
  return s;
}

// Of a picture file too large to hold (PassOptions::held_file_bytes), this
// much is read for its headers.
constexpr std::size_t kHeadBytes = std::size_t{256} << 10;

// Streamed tiles larger than this are handed on rather than copied.
constexpr std::size_t kHandedOnBytes = std::size_t{1} << 20;

// A sample's tiles are held whole until its stream ends up to this many,
// for a picture within OpenCV's cap; beyond, each is staged as it is done.
constexpr std::size_t kMaxHeldTiles = 1024;

enum class Streamed {
  kDone,              // every tile handed on
  kTakeWholePicture,  // nothing handed on: take the whole picture
  kNotDecodable,      // the same, and the fast decoder gives up on it
};

// The sample cut while its picture is decoded: the tiles to write are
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
template <typename Emit>
Streamed stream_sample(const Layout& layout, const std::string& bytes,
                       const std::string* file, AtomicWrites& writes,
                       SampleWork& w, Emit&& emit) {
  // The stream's encoders write JPEG: other tiles are encoded whole.
  if (layout.recipe.tile_format != TileFormat::kJpeg) {
    return Streamed::kTakeWholePicture;
  }
  int width = 0, height = 0;
  if (!stream_size(bytes, &width, &height)) return Streamed::kTakeWholePicture;
  // A cut holds all the picture's coefficients: a file too large to hold
  // is read whole for it when its picture is within OpenCV's cap (decided
  // here, before the annotation is read, so that it is read once), and
  // beyond the cap streamed whole.
  int under_w = 0, under_h = 0;
  if (file != nullptr && layout.recipe.lossless &&
      fast_path_size(bytes, &under_w, &under_h)) {
    return Streamed::kTakeWholePicture;
  }
  SampleWork plan = w;
  std::vector<TileOutput> kept;
  try {
    const Tiling tiling(width, height, layout.splits, layout.recipe.geometry);
    clip_tiles(
        layout, tiling, [] {}, plan,
        [&](TileOutput&& t) { kept.push_back(std::move(t)); });
  } catch (const Error&) {
    return Streamed::kTakeWholePicture;
  }
  // With --lossless, tiles on the iMCU grid are cut from the coefficients;
  // the others (and all of a damaged picture's) are streamed.
  std::vector<bool> lossless(kept.size(), false);
  std::vector<TilePosition> aligned;
  int grid_w = 0, grid_h = 0;
  if (layout.recipe.lossless && file == nullptr &&
      lossless_grid(bytes, &grid_w, &grid_h)) {
    for (std::size_t k = 0; k < kept.size(); ++k) {
      lossless[k] =
          lossless_aligned(kept[k].position, width, height, grid_w, grid_h);
      if (lossless[k]) aligned.push_back(kept[k].position);
    }
  }
  // The streamed tiles in the order the stream takes them, top to bottom
  // (stream_of[j] is the tile of positions[j]); they are written in the
  // recipe's order all the same.
  std::vector<std::size_t> stream_of;
  const auto streamed_positions = [&] {
    stream_of.clear();
    for (std::size_t k = 0; k < kept.size(); ++k) {
      if (!lossless[k]) stream_of.push_back(k);
    }
    std::stable_sort(stream_of.begin(), stream_of.end(),
                     [&](std::size_t a, std::size_t b) {
                       return kept[a].position.y1 < kept[b].position.y1;
                     });
    std::vector<TilePosition> positions;
    positions.reserve(stream_of.size());
    for (std::size_t k : stream_of) positions.push_back(kept[k].position);
    return positions;
  };
  std::vector<TilePosition> positions = streamed_positions();
  std::vector<std::string>& jpegs = thread_buffers().jpegs;
  std::vector<std::string>& cut = thread_buffers().cut;
  // Cut alone, or cut and streamed from one decode; a damaged picture's
  // tiles are all streamed.
  bool streamed = false;  // the other tiles came with the cut
  if (!aligned.empty()) {
    bool ok = false;
    if (positions.empty()) {
      ok = lossless_tiles(bytes, aligned, &cut);
    } else {
      ok = streamed =
          stream_and_cut_tiles(bytes, positions, &jpegs, aligned, &cut,
                               layout.recipe.quality, layout.recipe.pad_value);
    }
    if (!ok) {
      lossless.assign(kept.size(), false);
      positions = streamed_positions();
    }
  }
  const bool all_cut = !kept.empty() && positions.empty();  // no decode
  int under_cap_w = 0, under_cap_h = 0;
  const bool staged_early =
      !all_cut && !streamed &&
      (kept.size() > kMaxHeldTiles ||
       !fast_path_size(bytes, &under_cap_w, &under_cap_h));
  // The codec gives the storage of a tile staged to a tile not yet begun.
  const TileDone stage_done = [&](std::size_t j) {
    stage_tile_from(kept[stream_of[j]], writes, jpegs[j]);
  };
  const TileDone no_stage;
  const TileDone& done = staged_early ? stage_done : no_stage;
  bool decoded = all_cut || streamed;
  if (!decoded) {
    try {
      decoded =
          file != nullptr
              ? stream_file_tiles(*file, bytes, positions, &jpegs,
                                  layout.recipe.quality,
                                  layout.recipe.pad_value, true, done)
              : stream_tiles(bytes, positions, &jpegs, layout.recipe.quality,
                             layout.recipe.pad_value, true, done);
    } catch (...) {
      for (TileOutput& t : kept) remove_staged(t);
      throw;
    }
  }
  if (!decoded) {
    for (TileOutput& t : kept) remove_staged(t);
    return Streamed::kNotDecodable;
  }
  w = std::move(plan);
  w.picture_path = all_cut ? PicturePath::kLossless : PicturePath::kStreamed;
  // The index in jpegs of each streamed tile.
  std::vector<std::size_t> streamed_at(kept.size());
  for (std::size_t j = 0; j < stream_of.size(); ++j)
    streamed_at[stream_of[j]] = j;
  std::size_t next_cut = 0;
  // Should a tile's hand-on fail, the tiles staged early behind it leave
  // no temporary.
  std::size_t k = 0;
  struct Unstage {
    std::vector<TileOutput>& kept;
    const std::size_t& k;
    ~Unstage() {
      for (std::size_t r = k + 1; r < kept.size(); ++r) remove_staged(kept[r]);
    }
  } unstage{kept, k};
  for (; k < kept.size(); ++k) {
    if (lossless[k]) {
      ++w.lossless_tiles;
    } else if (layout.recipe.lossless) {
      ++w.reencoded_tiles;
    }
    if (!kept[k].jpg_staged.empty()) {  // staged already
      emit(std::move(kept[k]));
      continue;
    }
    // Small tiles are copied, so that the thread's strings keep their
    // storage for the next sample; a big one (a huge picture's) is handed
    // on, not held twice.
    std::string& made = lossless[k] ? cut[next_cut++] : jpegs[streamed_at[k]];
    if (made.size() > kHandedOnBytes) {
      kept[k].jpeg.swap(made);
    } else {
      kept[k].jpeg.assign(made);
    }
    emit(std::move(kept[k]));
  }
  return Streamed::kDone;
}

// Reads, cuts, clips and encodes one sample, handing every tile to write to
// `emit` in index order. Throws at the first failure, emit's included.
template <typename Emit>
void compute_sample(const Layout& layout, const PassOptions& options,
                    const std::string& entry, const std::function<void()>& poll,
                    AtomicWrites& writes, SampleWork& w, Emit&& emit) {
  std::tie(w.name, w.ext) = path_splitext(entry);
  w.jpg_in_file = picture_file(layout, w.name, w.ext);
  w.label_in_file =
      layout.coco ? layout.coco->source
                  : path_join(layout.xml_in_dir, w.name + layout.label_in_ext);
  std::string& bytes = thread_buffers().bytes;
  bool readable = true;
  FileHead got = FileHead::kLeft;  // a file of unknown size, left to OpenCV
  try {
    got = read_file_head(w.jpg_in_file, &bytes, options.held_file_bytes,
                         kHeadBytes);
  } catch (const OSError&) {
    // Missing or unreadable: the host's None, met below. A COCO image's
    // picture is named instead, as the path its record led to.
    if (layout.coco) throw;
    readable = false;
  }
  CodecPath decode = options.codec;
  const Recipe& recipe = layout.recipe;
  if (got == FileHead::kHead) {
    // Too large to hold: streamed from the file where the stream takes it
    // (the preview needs the whole picture), else read whole as any other.
    if (decode != CodecPath::kOpenCV && !w.decisions) {
      switch (stream_sample(layout, bytes, &w.jpg_in_file, writes, w, emit)) {
        case Streamed::kDone:
          return;
        case Streamed::kNotDecodable:
          decode = CodecPath::kOpenCV;
          break;
        case Streamed::kTakeWholePicture:
          break;
      }
    }
    try {
      got = read_file_into(w.jpg_in_file, &bytes, Unsized::kLeave)
                ? FileHead::kWhole
                : FileHead::kLeft;
    } catch (const OSError&) {
      if (layout.coco) throw;
      readable = false;
      got = FileHead::kLeft;
    }
  }
  const bool read_here = got == FileHead::kWhole;
  if (read_here && decode != CodecPath::kOpenCV) {
    switch (stream_sample(layout, bytes, nullptr, writes, w, emit)) {
      case Streamed::kDone:
        if (w.decisions) {
          // The stream never held the whole picture: the preview decodes
          // the bytes already read once more, reduced where the picture is
          // too large to decode whole (beyond OpenCV's cap).
          cv::Mat picture = read_picture(w.jpg_in_file, &bytes, decode,
                                         !recipe.ignore_orientation);
          if (picture.empty()) {
            picture = decode_reduced(bytes, recipe.preview_width);
          }
          w.preview_png = encode_png(
              draw_preview(picture, *w.decisions, recipe.preview_width));
          w.decisions.reset();
        }
        return;
      case Streamed::kNotDecodable:
        decode = CodecPath::kOpenCV;  // the fast decoder meets the same
        break;
      case Streamed::kTakeWholePicture:
        break;
    }
  }
  const cv::Mat picture =
      readable ? read_picture(w.jpg_in_file, read_here ? &bytes : nullptr,
                              decode, !recipe.ignore_orientation)
               : cv::Mat();
  // Pictures the fast decoder may read are decoded whole by it; the
  // others go to OpenCV.
  int width = 0, height = 0;
  w.picture_path = read_here && decode != CodecPath::kOpenCV &&
                           fast_path_size(bytes, &width, &height)
                       ? PicturePath::kWholePicture
                       : PicturePath::kFallback;
  const Tiling tiling = tile_picture(picture, layout);
  clip_tiles(layout, tiling, poll, w, [&](TileOutput&& t) {
    if (!encode_tile_as(recipe.tile_format,
                        tile_pixels(picture, t.position, recipe.pad_value),
                        &t.jpeg, options.codec, recipe.quality)) {
      throw OSError(EIO, t.jpg_out_file);
    }
    if (recipe.lossless) ++w.reencoded_tiles;
    emit(std::move(t));
  });
  if (w.decisions) {
    w.preview_png =
        encode_png(draw_preview(picture, *w.decisions, recipe.preview_width));
    w.decisions.reset();
  }
}

// Whether a sample's failure is a lack of memory.
bool out_of_memory(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.kind() == ErrorKind::kMemory;
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Holds back the signals that stop a run (Ctrl-C and host/stop_signals.h's)
// on the calling thread while it lives; workers block every signal, so a
// signal sent meanwhile waits and takes effect when this ends. (A caught
// one is only recorded, but one that is not caught ends the process.)
class StopSignalsHeld {
 public:
  StopSignalsHeld() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    for (const int sig : stop_signals()) sigaddset(&stop, sig);
    pthread_sigmask(SIG_BLOCK, &stop, &before_);
  }
  ~StopSignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t before_;
};

// Renames a staged tile into place: the picture, then the annotation (the
// other way round where label_first is set), so that a reader never sees a
// torn file and the second never exists without the first. When either rename
// fails, neither file is left. A signal that stops the run takes effect before
// or after the pair, never between; only SIGKILL (or the machine stopping) can
// land there and leave the picture without its annotation.
// Where committed tiles are told: the run's records and, for a COCO
// output, its dataset file.
struct Sinks {
  RunRecords& records;
  CocoWriter* coco = nullptr;
};

void commit_tile(TileOutput& t, Sinks& sinks, PassValues& v) {
  RunRecords& records = sinks.records;
  v.idx = t.idx;
  v.position = t.position;
  v.new_name = t.new_name;
  v.xml_out_file = t.label_out_file;
  v.jpg_out_file = t.jpg_out_file;
  v.has_written = true;
  StopSignalsHeld held;
  std::string* staged[2] = {&t.jpg_staged, &t.label_staged};
  const std::string* target[2] = {&t.jpg_out_file, &t.label_out_file};
  if (t.label_first) {
    std::swap(staged[0], staged[1]);
    std::swap(target[0], target[1]);
  }
  try {
    AtomicWrites::commit(*staged[0], *target[0]);
    staged[0]->clear();
  } catch (const OSError&) {
    staged[0]->clear();
    remove_staged(t);
    throw;
  }
  if (!staged[1]->empty()) {
    try {
      AtomicWrites::commit(*staged[1], *target[1]);
      staged[1]->clear();
    } catch (const OSError&) {
      staged[1]->clear();
      remove_file(*target[0]);
      throw;
    }
  }
  if (sinks.coco != nullptr) {
    try {
      sinks.coco->add(
          CocoImage{t.new_name + path_splitext(t.jpg_out_file).second,
                    t.position.x2 - t.position.x1,
                    t.position.y2 - t.position.y1, t.sample, t.position.x1,
                    t.position.y1},
          t.objects);
    } catch (const OSError&) {
      remove_file(t.jpg_out_file);
      throw;
    }
  }
  // The records name exactly the tiles in place: a tile whose line cannot
  // be written is taken away again.
  if (records.active()) {
    try {
      records.add(TileRecord{t.new_name, t.sample, t.position, t.source_w,
                             t.source_h, t.boxes, t.empty});
    } catch (const OSError&) {
      if (!t.label_out_file.empty()) remove_file(t.label_out_file);
      remove_file(t.jpg_out_file);
      throw;
    }
  }
  ++v.splits_num;
  ++v.counts.tiles;
  v.counts.empty_tiles += t.empty;
  v.counts.boxes += t.counts;
}

void begin_sample(std::size_t i, PassValues& v) {
  v.has_sample = true;
  v.i = static_cast<std::int64_t>(i);
  v.splits_num = 0;
}

// The sample's names, as they stand once it was read, finished or not.
void record_names(const SampleWork& w, PassValues& v) {
  v.name = w.name;
  v.ext = w.ext;
  v.jpg_in_file = w.jpg_in_file;
}

// What the committer keeps of the run beyond the pass's values: the
// preview pictures, and the counts where the sample began.
struct Showing {
  std::optional<PreviewSet> previews;
  RunCounts at_begin;
};

void begin_sample(std::size_t i, Showing& showing, PassValues& v) {
  begin_sample(i, v);
  showing.at_begin = v.counts;
}

void end_sample(const SampleWork& w, Console& console, Showing& showing,
                PassValues& v) {
  ++v.counts.samples;
  v.counts.boxes += w.skipped;
  v.counts.add_picture(w.picture_path);
  if (showing.previews && !w.preview_png.empty()) {
    RunCounts sample;
    const RunCounts& b = showing.at_begin;
    sample.samples = 1;
    sample.tiles = v.counts.tiles - b.tiles;
    sample.empty_tiles = v.counts.empty_tiles - b.empty_tiles;
    sample.boxes.kept = v.counts.boxes.kept - b.boxes.kept;
    sample.boxes.cut = v.counts.boxes.cut - b.boxes.cut;
    sample.boxes.difficult = v.counts.boxes.difficult - b.boxes.difficult;
    sample.boxes.dropped = v.counts.boxes.dropped - b.boxes.dropped;
    showing.previews->add(w.name, w.preview_png, sample);
  }
  record_names(w, v);
  v.counts.lossless_tiles += w.lossless_tiles;
  v.counts.reencoded_tiles += w.reencoded_tiles;
  if (w.has_tile) {
    v.has_tile = true;
    v.idx = w.last_idx;
    v.position = w.last_position;
    v.xml_in_file = w.label_in_file;
  }
  console.print_line(format_progress(v.i + 1, v.num, v.name, v.splits_num));
}

// Whether sample i of the list is drawn: the first samples of the run's
// block.
bool previewed(const Layout& layout, const SampleBlock& block, std::size_t i) {
  return !layout.recipe.preview_dir.empty() &&
         static_cast<std::int64_t>(i - block.first) <
             layout.recipe.preview_count;
}

// The one-thread pass over the samples of `block`.
void run_sequential(const Layout& layout, const PassOptions& options,
                    const SampleBlock& block, Sinks& records, Console& console,
                    const std::function<void()>& poll, Showing& showing,
                    PassValues& v) {
  AtomicWrites writes;
  for (std::size_t i = block.first; i < block.end; ++i) {
    poll();
    begin_sample(i, showing, v);
    SampleWork w;
    w.preview = previewed(layout, block, i);
    try {
      compute_sample(layout, options, layout.names[i], poll, writes, w,
                     [&](TileOutput&& t) {
                       stage_tile(t, writes);
                       commit_tile(t, records, v);
                     });
    } catch (...) {
      record_names(w, v);
      throw;
    }
    end_sample(w, console, showing, v);
  }
}

// What samples computed ahead may hold while they wait for the committer.
// A sample waiting for its commit holds only names in memory and its tiles
// in staged temporary files, so the bound is on those, not on a count of
// samples: one slow picture must not idle the workers behind it.
struct HeldLimits {
  std::size_t memory_bytes = std::size_t{64} << 20;
  std::size_t staged_files = 16384;
  std::size_t staged_bytes = std::size_t{2} << 30;
};

// The memory a computed sample holds while it waits: its names, and the
// names of its staged tiles.
std::size_t memory_held(const SampleWork& w) {
  std::size_t n = sizeof(SampleWork) + w.name.capacity() + w.ext.capacity() +
                  w.jpg_in_file.capacity() + w.label_in_file.capacity() +
                  w.preview_png.capacity();
  for (const TileOutput& t : w.tiles) {
    n += sizeof(TileOutput) + t.new_name.capacity() +
         t.label_out_file.capacity() + t.jpg_out_file.capacity() +
         t.jpg_staged.capacity() + t.label_staged.capacity() +
         t.objects.capacity() * sizeof(KeptObject);
  }
  return n;
}

// How far ahead of the first sample not yet taken a worker looks for the
// costliest one, per job: far enough that the big pictures near the end of
// a list start while there is still other work beside them (on the mixed
// benchmark set, 16 left most of the idle tail, 32 and more none).
constexpr std::size_t kLookaheadPerJob = 32;

// Samples computed ahead by worker threads, committed in list order by the
// calling thread. Workers take samples in TakeOrder (by turns the
// costliest of the next ones, by the picture files' sizes, and the first
// not yet taken) for as long as what the computed samples hold stays within
// HeldLimits; the sample the committer waits for is always taken first, so
// the pass cannot stall.
class ParallelPass {
 public:
  ParallelPass(const Layout& layout, const PassOptions& options,
               const SampleBlock& block, std::vector<std::uint64_t> costs,
               HeldLimits limits = HeldLimits())
      : layout_(layout),
        options_(options),
        limits_(limits),
        block_(block),
        order_(block.first, std::move(costs),
               kLookaheadPerJob * static_cast<std::size_t>(options.jobs)),
        committed_(block.first) {}

  ~ParallelPass() {
    stop_workers();
    // Samples computed but never committed leave no temporary file.
    for (auto& [i, d] : done_) {
      for (TileOutput& t : d.work.tiles) remove_staged(t);
    }
  }

  // Commits the block's samples in order. Returns the block's end when all
  // are done, or the first that ran out of memory: its work is dropped and the
  // workers stopped, so that the caller computes it again alone, as one thread
  // would, rather than fail for the memory that other samples held then.
  std::size_t run(Sinks& records, Console& console,
                  const std::function<void()>& poll, Showing& showing,
                  PassValues& v) {
    for (int k = 0; k < options_.jobs; ++k) {
      workers_.emplace_back([this] { work(); });
    }
    for (std::size_t i = block_.first; i < block_.end; ++i) {
      poll();
      SampleWork w = take(i, poll);
      if (w.error && out_of_memory(w.error)) {
        for (TileOutput& t : w.tiles) remove_staged(t);
        stop_workers();
        for (auto& [k, d] : done_) {
          for (TileOutput& t : d.work.tiles) remove_staged(t);
        }
        done_.clear();
        return i;
      }
      begin_sample(i, showing, v);
      struct Cleanup {
        SampleWork& w;
        ~Cleanup() {
          for (TileOutput& t : w.tiles) remove_staged(t);
        }
      } cleanup{w};
      for (TileOutput& t : w.tiles) {
        poll();
        commit_tile(t, records, v);
      }
      if (w.error) {
        record_names(w, v);
        std::rethrow_exception(w.error);
      }
      end_sample(w, console, showing, v);
    }
    stop_workers();
    return block_.end;
  }

 private:
  struct Held {
    std::size_t memory = 0, files = 0, bytes = 0;
  };
  struct Done {
    SampleWork work;
    Held held;
  };

  // Whether a worker may take a sample now (the lock held).
  bool may_take() const {
    // The one the committer awaits is taken first.
    if (committed_ < block_.end && !order_.taken(committed_)) return true;
    return held_.memory < limits_.memory_bytes &&
           held_.files < limits_.staged_files &&
           held_.bytes < limits_.staged_bytes;
  }

  void work() {
    // Signals are for the calling thread, which polls the host for them:
    // a blocked write of its own is interrupted by them, never a worker.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    const std::function<void()> no_poll = [] {};
    for (;;) {
      std::size_t i;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        space_.wait(lock,
                    [&] { return stop_ || order_.all_taken() || may_take(); });
        if (stop_ || order_.all_taken()) return;
        i = order_.take(committed_);
      }
      // The tiles are written to temporary files here, in parallel; a
      // failure to write one is the sample's failure at that tile, as it
      // would be for the committer. Only the renames are left to it.
      SampleWork w;
      w.preview = previewed(layout_, block_, i);
      Held held;
      try {
        compute_sample(layout_, options_, layout_.names[i], no_poll, writes_, w,
                       [&](TileOutput&& t) {
                         stage_tile(t, writes_);
                         held.bytes += t.staged_bytes;
                         held.files += 2;
                         w.tiles.push_back(std::move(t));
                       });
      } catch (...) {
        w.error = std::current_exception();
      }
      held.memory = memory_held(w);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.memory += held.memory;
        held_.files += held.files;
        held_.bytes += held.bytes;
        done_.emplace(i, Done{std::move(w), held});
      }
      ready_.notify_all();
    }
  }

  // The computed sample i, polling the host while it is not ready.
  SampleWork take(std::size_t i, const std::function<void()>& poll) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto ready = [&] { return done_.count(i) != 0; };
    while (!ready()) {
      if (ready_.wait_for(lock, std::chrono::milliseconds(50), ready)) break;
      lock.unlock();
      poll();
      lock.lock();
    }
    auto node = done_.extract(i);
    const Held& held = node.mapped().held;
    held_.memory -= held.memory;
    held_.files -= held.files;
    held_.bytes -= held.bytes;
    committed_ = i + 1;
    lock.unlock();
    space_.notify_all();
    return std::move(node.mapped().work);
  }

  void stop_workers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    space_.notify_all();
    for (std::thread& t : workers_) {
      if (t.joinable()) t.join();
    }
    workers_.clear();
  }

  const Layout& layout_;
  const PassOptions options_;
  const HeldLimits limits_;
  const SampleBlock block_;  // the samples of the pass
  AtomicWrites writes_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable ready_, space_;
  std::map<std::size_t, Done> done_;  // computed, not yet committed
  Held held_;                         // the sum over done_
  TakeOrder order_;                   // which sample a worker takes next
  std::size_t committed_;             // samples taken by the committer
  bool stop_ = false;
};

// Sweeps every directory a run writes files to through temporaries: the
// output's, those of the tiles, and those of `sub/name` samples' tiles.
void remove_stale_temporaries_of(const Layout& layout) {
  std::set<std::string> dirs = {layout.out_dir, layout.jpg_out_dir,
                                layout.xml_out_dir};
  for (const std::string& entry : layout.names) {
    const std::string head = split_name(path_splitext(entry).first).first;
    if (head.empty()) continue;
    dirs.insert(path_join(layout.jpg_out_dir, head));
    dirs.insert(path_join(layout.xml_out_dir, head));
  }
  for (const std::string& dir : dirs) remove_stale_temporaries(dir);
}

}  // namespace

bool parallel_pass_is_safe(const Layout& layout) {
  return plan_parallel_pass(layout).safe;
}

void run_tile_pass(const Layout& layout, const PassOptions& options,
                   Console& console, const std::function<void()>& poll,
                   PassValues& values) {
  // A stop signal ends the pass as the host's interrupt does, at the next
  // poll; it is caught until the dataset file and the records are written
  // and closed (this is destroyed last).
  const StopSignalCatch catching;
  const std::function<void()> poll_or_stop = [&] {
    poll();
    throw_if_stopped();
  };
  // The number of samples is the whole list's, also in a shard.
  values.num = static_cast<std::int64_t>(layout.names.size());
  // A killed earlier run may have left temporary files of its tiles, of
  // its dataset file or of data.yaml.
  remove_stale_temporaries_of(layout);
  RunRecords records(layout);
  std::optional<CocoWriter> coco;
  if (layout.recipe.to == Format::kCoco) {
    coco.emplace(path_join(layout.out_dir, "annotations.json"), layout.classes);
  }
  Sinks sinks{records, coco ? &*coco : nullptr};
  // A shard walks its block only; the positions stay the whole list's.
  const SampleBlock block =
      shard_block(layout.names.size(), layout.recipe.shard);
  Showing showing;
  if (!layout.recipe.preview_dir.empty()) {
    showing.previews.emplace(layout.recipe.preview_dir,
                             shard_file("index.html", layout.recipe.shard));
  }
  LiveProgress live(options.live_fd,
                    static_cast<std::int64_t>(block.end - block.first),
                    options.live_shares_stdout);
  LiveConsole live_console(console, live);
  const std::function<void()> live_poll = [&] {
    poll_or_stop();
    live.tick();
  };
  Console& out = options.live_fd >= 0 ? live_console : console;
  const std::function<void()>& polled =
      options.live_fd >= 0 ? live_poll : poll_or_stop;
  try {
    ParallelPlan plan;
    if (options.jobs > 1 && block.end - block.first > 1) {
      plan = plan_parallel_pass(layout);
    }
    if (!plan.safe) {
      run_sequential(layout, options, block, sinks, out, polled, showing,
                     values);
    } else {
      SampleBlock rest = block;
      {
        // The costs of the block's samples only.
        std::vector<std::uint64_t>& costs = plan.picture_bytes;
        costs.erase(costs.begin() + block.end, costs.end());
        costs.erase(costs.begin(), costs.begin() + block.first);
        ParallelPass pass(layout, options, block, std::move(costs));
        rest.first = pass.run(sinks, out, polled, showing, values);
      }  // workers and what they held are gone
      run_sequential(layout, options, rest, sinks, out, polled, showing,
                     values);
    }
  } catch (...) {
    live.finish();
    // A failed run's dataset file names the tiles it left, and the page
    // shows the samples drawn before the failure; the failure itself is
    // what the run reports, even where those files cannot be written.
    if (coco) {
      try {
        coco->finish();
      } catch (const Error&) {
      }
    }
    if (showing.previews) {
      try {
        showing.previews->write_index();
      } catch (const Error&) {
      }
    }
    throw;
  }
  live.finish();
  if (coco) coco->finish();
  if (showing.previews) showing.previews->write_index();
}

}  // namespace morvell
