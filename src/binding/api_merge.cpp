/*
 * Merges the detections made on the tiles of one picture and hands the result back as arrays.
 * api_merge() reads the host's arguments and fills a PictureDetections: first the tiles, then
 * check_tiles(), then add_detections(), which checks tile indexes against the tiles already there.
 * merge_picture() turns the tiles into a manifest, kept per thread for the next call, and runs the
 * merge on it; merged_arrays() builds the host's tuple. The middle steps run with the GIL
 * released, so host objects are made only before and after them.
 */
#include "binding/api_merge.h"

#include <cmath>
#include <optional>

#include "binding/api.h"
#include "binding/api_options.h"
#include "host/errors.h"
#include "host/version.h"
#include "manifest/manifest.h"

namespace morvell::binding {

namespace {

// The argument and row for an error message, such as "merge(): boxes[3]".
std::string row(const ArrayIn& a, Py_ssize_t k) {
  return a.where() + "[" + std::to_string(k) + "]";
}

// Refuses an array whose length is not the n rows of b. The loop in add_detections() indexes all
// its arrays by one k, so this must come before it.
void same_length(const ArrayIn& a, Py_ssize_t n, const ArrayIn& b) {
  if (a.rows(0) != n) {
    throw ValueError(a.where() + " has length " + std::to_string(a.rows(0)) +
                     " but " + b.name() + " has " + std::to_string(n));
  }
}

}  // namespace

// The count is checked first, then each tile in row order, so the error names the first bad row.
void check_tiles(const PictureDetections& p, const std::string& where) {
  if (p.tiles.size() > static_cast<std::size_t>(kMaxTiles)) {
    throw ValueError(where + " holds more than " + std::to_string(kMaxTiles) +
                     " tiles");
  }
  for (std::size_t k = 0; k < p.tiles.size(); ++k) {
    const TilePosition& t = p.tiles[k];
    const std::string at = where + "[" + std::to_string(k) + "]";
    if (t.x2 <= t.x1 || t.y2 <= t.y1) {
      throw ValueError(at + " holds no pixel");
    }
    // Only the start must lie inside: a tile may reach past the right or bottom edge. In a picture
    // 100 wide, x from 90 to 154 passes, while a start at 100 is refused.
    if (t.x1 < 0 || t.y1 < 0 || t.x1 >= p.width || t.y1 >= p.height) {
      throw ValueError(at + " starts outside the " + std::to_string(p.width) +
                       " x " + std::to_string(p.height) + " picture");
    }
  }
}

// Works row by row and appends each row once it has passed its checks, so a throw part way leaves
// the earlier rows in p. Without tile_index each row gets `tile`, which the caller must have
// chosen as a row of p.tiles.
void add_detections(const ArrayIn& boxes, const ArrayIn& scores,
                    const ArrayIn& classes, const ArrayIn* tile_index,
                    std::uint32_t tile, PictureDetections& p) {
  const Py_ssize_t n = boxes.rows(4);
  same_length(scores, n, boxes);
  same_length(classes, n, boxes);
  if (tile_index != nullptr) {
    same_length(*tile_index, n, boxes);
    // An empty array may have any dtype, as NumPy makes an empty list float64.
    if (!tile_index->is_integer() && n > 0) {
      throw TypeError(tile_index->where() + " must hold integers");
    }
  }
  p.detections.reserve(p.detections.size() + static_cast<std::size_t>(n));
  // Arrays of the common dtypes are read in place.
  const double* box_data = boxes.float64_data();
  const double* score_data = scores.float64_data();
  const std::int64_t* class_data = classes.int64_data();
  const std::int64_t* tile_data =
      tile_index != nullptr ? tile_index->int64_data() : nullptr;
  const auto tiles = static_cast<std::int64_t>(p.tiles.size());
  for (Py_ssize_t k = 0; k < n; ++k) {
    merge::UprightDetection d;
    if (box_data != nullptr) {
      // Four values to a row, so row 2 starts at value 8.
      const double* b = box_data + 4 * k;
      d.box = merge::Rect{b[0], b[1], b[2], b[3]};
    } else {
      d.box = merge::Rect{boxes.real(k, 0), boxes.real(k, 1), boxes.real(k, 2),
                          boxes.real(k, 3)};
    }
    // Not finite, as morvell-merge's readers refuse it.
    if (!std::isfinite(d.box.x1 + d.box.y1 + d.box.x2 + d.box.y2)) {
      for (double v : {d.box.x1, d.box.y1, d.box.x2, d.box.y2}) {
        if (std::isnan(v)) throw ValueError(row(boxes, k) + " holds NaN");
        if (std::isinf(v)) throw ValueError(row(boxes, k) + " holds infinity");
      }
    }
    // As morvell-merge's readers refuse one.
    if (d.box.x2 < d.box.x1 || d.box.y2 < d.box.y1) {
      throw ValueError(row(boxes, k) + " has a negative size");
    }
    d.score = score_data != nullptr ? score_data[k] : scores.real(k);
    if (std::isnan(d.score)) throw ValueError(row(scores, k) + " is NaN");
    if (std::isinf(d.score)) throw ValueError(row(scores, k) + " is infinite");
    if (class_data != nullptr) {
      d.class_id = class_data[k];
    } else if (classes.is_integer()) {
      d.class_id = classes.integer(k);
    } else {
      const double c = classes.real(k);
      // NaN fails the first test, and infinity, which equals its own floor, fails the second. Up
      // to 9e15, just below 2^53, a double holds whole numbers exactly, so the cast loses nothing:
      // 2.0 becomes 2, and 2.5 is refused.
      if (!(std::floor(c) == c) || std::fabs(c) > 9e15) {
        throw ValueError(row(classes, k) + " is not a whole number");
      }
      d.class_id = static_cast<std::int64_t>(c);
    }
    std::int64_t t = tile;
    if (tile_index != nullptr) {
      t = tile_data != nullptr ? tile_data[k] : tile_index->integer(k);
      // Checked as a signed 64-bit value, before the cast to 32 bits could turn a bad index into a
      // valid one.
      if (t < 0 || t >= tiles) {
        throw ValueError(row(*tile_index, k) + " is " + std::to_string(t) +
                         ", not a row of tile_rects (" +
                         std::to_string(p.tiles.size()) + " rows)");
      }
    }
    d.tile = static_cast<std::uint32_t>(t);
    p.detections.push_back(d);
  }
}

namespace {

// The manifest of one picture's tiles: one sample whose tiles are named by
// their row.
Manifest picture_manifest(const PictureDetections& p) {
  // Builds the manifest as text and parses it. Tile 0 at (0, 0) to (640, 640) in a 1000 x 800
  // picture becomes the row "t0,picture,0,0,640,640,640,640,1000,800,0,0".
  std::string text = std::string("# morvell ") + kVersion +
                     "\ntile,sample,x1,y1,x2,y2,width,height,source_width,"
                     "source_height,boxes,empty\n";
  const std::string size =
      std::to_string(p.width) + "," + std::to_string(p.height) + ",0,0\n";
  for (std::size_t k = 0; k < p.tiles.size(); ++k) {
    const TilePosition& t = p.tiles[k];
    text += "t" + std::to_string(k) + ",picture," + std::to_string(t.x1) + "," +
            std::to_string(t.y1) + "," + std::to_string(t.x2) + "," +
            std::to_string(t.y2) + "," + std::to_string(t.x2 - t.x1) + "," +
            std::to_string(t.y2 - t.y1) + "," + size;
  }
  return Manifest::parse(text, "tile_rects");
}

// The manifest last made on this thread, and what it was made of: a
// caller that merges picture after picture of one size and recipe has it
// parsed once.
struct ManifestCache {
  std::int64_t width = 0, height = 0;
  std::vector<TilePosition> tiles;
  std::optional<Manifest> manifest;
};

// The reference points into this thread's cache and holds until the next call on the same thread
// replaces the manifest. Being per thread, the cache needs no lock while the GIL is released.
const Manifest& manifest_of(const PictureDetections& p) {
  thread_local ManifestCache cache;
  if (!cache.manifest || cache.width != p.width || cache.height != p.height ||
      cache.tiles != p.tiles) {
    // Emptied before the new parse: if that throws, the next call finds no manifest and builds
    // one, whatever size and tiles the cache still records.
    cache.manifest.reset();
    cache.manifest.emplace(picture_manifest(p));
    cache.width = p.width;
    cache.height = p.height;
    cache.tiles = p.tiles;
  }
  return *cache.manifest;
}

}  // namespace

std::vector<merge::MergedDetection> merge_picture(
    const PictureDetections& p, const merge::MergeOptions& options) {
  auto merged = merge::merge_upright(manifest_of(p), p.detections, options);
  if (merged.empty()) return {};  // no tile, so no sample
  // The manifest names one sample, so its detections are the first entry.
  return std::move(merged.front());
}

// Needs the GIL. The rows of the three arrays follow the order of `merged`, so row k of each
// belongs to the same detection.
PyRef merged_arrays(const std::vector<merge::MergedDetection>& merged) {
  const auto m = static_cast<Py_ssize_t>(merged.size());
  PyRef boxes = new_array("float64", {m, 4}, [&](void* data) {
    auto* out = static_cast<double*>(data);
    for (const merge::MergedDetection& d : merged) {
      *out++ = d.box.x1;
      *out++ = d.box.y1;
      *out++ = d.box.x2;
      *out++ = d.box.y2;
    }
  });
  PyRef scores = new_array("float64", {m}, [&](void* data) {
    auto* out = static_cast<double*>(data);
    for (const merge::MergedDetection& d : merged) *out++ = d.score;
  });
  PyRef classes = new_array("int64", {m}, [&](void* data) {
    auto* out = static_cast<std::int64_t*>(data);
    for (const merge::MergedDetection& d : merged) *out++ = d.class_id;
  });
  // The tuple takes its own references, so the three PyRefs can drop theirs on return.
  return check(PyTuple_Pack(3, boxes.get(), scores.get(), classes.get()));
}

PyObject* api_merge(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* names[] = {"boxes",          "scores",     "classes",
                                  "tile_rects",     "tile_index", "image_size",
                                  "method",         "metric",     "threshold",
                                  "class_agnostic", nullptr};
    PyObject *boxes_arg = nullptr, *scores_arg = nullptr,
             *classes_arg = nullptr;
    PyObject *rects_arg = nullptr, *index_arg = nullptr, *size_arg = nullptr;
    PyObject *method = nullptr, *metric = nullptr, *threshold = nullptr;
    PyObject* agnostic = nullptr;
    // Three arguments by position or name; those after the $ by keyword only.
    if (!PyArg_ParseTupleAndKeywords(
            args, kwargs, "OOO|$OOOOOOO:merge", keyword_list(names), &boxes_arg,
            &scores_arg, &classes_arg, &rects_arg, &index_arg, &size_arg,
            &method, &metric, &threshold, &agnostic)) {
      throw PythonErrorPending{};
    }
    // Keywords after the | are optional to the parser, so the three that merge() needs are checked
    // here. Only a left-out argument is null; a None that was passed goes on to its reader.
    for (const auto& [value, name] : {std::pair{rects_arg, "tile_rects"},
                                      std::pair{index_arg, "tile_index"},
                                      std::pair{size_arg, "image_size"}}) {
      if (value == nullptr) {
        throw TypeError(std::string("merge() needs the keyword argument ") +
                        name);
      }
    }
    const merge::MergeOptions options =
        read_merge_options("merge", method, metric, threshold, agnostic);
    PictureDetections p;
    std::tie(p.width, p.height) = read_size(size_arg, "merge(): image_size");
    const ArrayIn rects(rects_arg, "merge(): tile_rects");
    const Py_ssize_t t = rects.rows(4);
    if (!rects.is_integer() && t > 0) {
      throw TypeError("merge(): tile_rects must hold integers");
    }
    const ArrayIn boxes(boxes_arg, "merge(): boxes");
    const ArrayIn scores(scores_arg, "merge(): scores");
    const ArrayIn classes(classes_arg, "merge(): classes");
    const ArrayIn index(index_arg, "merge(): tile_index");
    std::vector<merge::MergedDetection> merged;
    {
      // The scope ends before merged_arrays(), so that the GIL is held again when host objects are
      // made.
      const ReleasedGil released;
      for (Py_ssize_t k = 0; k < t; ++k) {
        p.tiles.push_back(TilePosition{rects.integer(k, 0), rects.integer(k, 1),
                                       rects.integer(k, 2),
                                       rects.integer(k, 3)});
      }
      // Must follow the loop that fills p.tiles and come before the manifest is built from them.
      check_tiles(p, "merge(): tile_rects");
      add_detections(boxes, scores, classes, &index, 0, p);
      merged = merge_picture(p, options);
    }
    return merged_arrays(merged);
  });
}

}  // namespace morvell::binding
