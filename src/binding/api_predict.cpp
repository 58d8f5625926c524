// predict_sliced(): the sliced-inference loop. The picture's tiles are cut
// as slice() cuts them, handed to detect in batches, and the detections
// merged onto the picture as merge() merges them.
#include "binding/api.h"
#include "binding/api_merge.h"
#include "binding/api_options.h"
#include "binding/api_tiles.h"
#include "host/errors.h"

namespace morvell::binding {

namespace {

// The shared readers take this name for their messages. The messages written out below spell it by
// hand, so a rename has to touch both.
constexpr const char* kFunction = "predict_sliced";

// Reads detect's result for the tiles [first, first + count).
void read_results(PyObject* result, std::size_t first, std::size_t count,
                  PictureDetections& p) {
  // A list or tuple comes back as itself and any other iterable as a new list. The items read from
  // it below are borrowed, so `seq` has to outlive them.
  PyRef seq(PySequence_Fast(result, ""));
  if (!seq) {
    PyErr_Clear();
    throw TypeError(
        std::string("predict_sliced(): detect must return a list of (boxes, "
                    "scores, classes), one per tile, not ") +
        Py_TYPE(result)->tp_name);
  }
  const auto given =
      static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.get()));
  // Results are matched to tiles by position alone, so a wrong count is refused before this batch
  // adds anything to `p`.
  if (given != count) {
    throw ValueError("predict_sliced(): detect returned " +
                     std::to_string(given) + " results for a batch of " +
                     std::to_string(count) + " tiles");
  }
  for (std::size_t j = 0; j < count; ++j) {
    // `j` counts within the batch and `tile` over the whole picture: with first = 8 and j = 2, the
    // result belongs to tile 10.
    const std::size_t tile = first + j;
    const std::string where =
        "predict_sliced(): detect's result for tile " + std::to_string(tile);
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), j);
    PyRef parts(PySequence_Fast(item, ""));
    if (!parts || PySequence_Fast_GET_SIZE(parts.get()) != 3) {
      PyErr_Clear();
      throw TypeError(where + " must be (boxes, scores, classes)");
    }
    const ArrayIn boxes(PySequence_Fast_GET_ITEM(parts.get(), 0),
                        where + ": boxes");
    const ArrayIn scores(PySequence_Fast_GET_ITEM(parts.get(), 1),
                         where + ": scores");
    const ArrayIn classes(PySequence_Fast_GET_ITEM(parts.get(), 2),
                          where + ": classes");
    add_detections(boxes, scores, classes, nullptr,
                   static_cast<std::uint32_t>(tile), p);
  }
}

}  // namespace

// Every argument is read before the first call of detect, so a bad option costs no inference. The
// merge waits for the last batch, because detections that belong together may come from tiles of
// different batches.
PyObject* api_predict_sliced(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* names[] = {
        "img",       "detect",         "tile_size", "splits", "overlap",
        "edge",      "pad_value",      "batch",     "merge",  "metric",
        "threshold", "class_agnostic", nullptr};
    PyObject *img = nullptr, *detect = nullptr, *batch_arg = nullptr;
    PyObject *method = nullptr, *metric = nullptr, *threshold = nullptr;
    PyObject* agnostic = nullptr;
    GeometryArgs g;
    // The ten arguments after `$` are keyword-only. The pointers must stand in the order of
    // `names`, and one not given stays NULL, which absent() treats like None.
    if (!PyArg_ParseTupleAndKeywords(
            args, kwargs, "OO|$OOOOOOOOOO:predict_sliced", keyword_list(names),
            &img, &detect, &g.tile_size, &g.splits, &g.overlap, &g.edge,
            &g.pad_value, &batch_arg, &method, &metric, &threshold,
            &agnostic)) {
      throw PythonErrorPending{};
    }
    const Picture picture = read_picture(kFunction, img);
    if (!PyCallable_Check(detect)) {
      throw TypeError(std::string("predict_sliced(): detect must be "
                                  "callable, not ") +
                      Py_TYPE(detect)->tp_name);
    }
    const TileRecipe recipe = read_tile_recipe(kFunction, g);
    const merge::MergeOptions options =
        read_merge_options(kFunction, method, metric, threshold, agnostic);
    std::int64_t batch = 8;
    if (!absent(batch_arg)) {
      batch = read_int(batch_arg, "predict_sliced(): batch");
      // A batch of 0 would never advance the loop below.
      if (batch < 1) {
        throw ValueError("predict_sliced(): batch must be at least 1, not " +
                         std::to_string(batch));
      }
    }
    PictureDetections p;
    p.width = picture.width;
    p.height = picture.height;
    {
      // The braces end the release before the loop makes host objects again.
      const ReleasedGil released;
      p.tiles = tile_positions(kFunction, p.width, p.height, recipe);
    }
    const std::size_t n = p.tiles.size();
    for (std::size_t first = 0; first < n;
         first += static_cast<std::size_t>(batch)) {
      // The last batch may be short: 20 tiles in batches of 8 go out as 8, 8 and 4. `first` is
      // below `n` here, so the subtraction cannot wrap.
      const std::size_t count =
          std::min(n - first, static_cast<std::size_t>(batch));
      PyRef tiles = check(PyList_New(static_cast<Py_ssize_t>(count)));
      for (std::size_t j = 0; j < count; ++j) {
        // PyList_SET_ITEM takes over the reference, hence release(). If tile_of() throws midway,
        // the list is freed with its remaining slots still NULL, which a list allows.
        PyList_SET_ITEM(
            tiles.get(), static_cast<Py_ssize_t>(j),
            tile_of(picture, p.tiles[first + j], recipe.pad_value).release());
      }
      PyRef result = check(PyObject_CallOneArg(detect, tiles.get()));
      read_results(result.get(), first, count, p);
    }
    std::vector<merge::MergedDetection> merged;
    {
      const ReleasedGil released;
      merged = merge_picture(p, options);
    }
    return merged_arrays(merged);
  });
}

}  // namespace morvell::binding
