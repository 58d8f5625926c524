#include "driver/pass/stream_sample.h"

#include <algorithm>
#include <cstddef>

#include "codec/codec.h"
#include "driver/pass/commit.h"
#include "host/errors.h"

namespace morvell {

namespace {

// Streamed tiles larger than this are handed on rather than copied.
constexpr std::size_t kHandedOnBytes = std::size_t{1} << 20;

// A sample's tiles are held whole until its stream ends up to this many,
// for a picture within OpenCV's cap; beyond, each is staged as it is done.
constexpr std::size_t kMaxHeldTiles = 1024;

}  // namespace

ThreadBuffers& thread_buffers() {
  thread_local ThreadBuffers s;
  return s;
}

Streamed stream_sample(const Layout& layout, const std::string& bytes,
                       const std::string* file, AtomicWrites& writes,
                       SampleWork& w, const EmitTile& emit, int threads) {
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
  // With --lossless, tiles on the iMCU grid are cut from the coefficients
  // (a tile that is the whole picture copied from its coded data); the
  // others (and all of a damaged picture's) are streamed.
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
  CutPath taken = CutPath::kCoefficients;
  if (!aligned.empty()) {
    bool ok = false;
    if (positions.empty()) {
      ok = lossless_tiles(bytes, aligned, &cut, CutPath::kWholeOrAny, &taken);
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
  // On several threads, each stages its own tiles (AtomicWrites is safe
  // so, and each call touches only its tile).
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
                                  layout.recipe.pad_value, true, done, threads)
              : stream_tiles(bytes, positions, &jpegs, layout.recipe.quality,
                             layout.recipe.pad_value, true, done, threads);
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
      ++(taken == CutPath::kWhole ? w.copied_tiles : w.lossless_tiles);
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

}  // namespace morvell
