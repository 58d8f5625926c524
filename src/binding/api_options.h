// The keyword arguments that the module's tiling, clipping and merging
// functions share, read into the core's own values: the recipe's geometry
// (tiling/tiling.h), its keep rule (annotation/clip.h) and the merge's
// options (merge/merge.h). The rules are those of the program's options,
// in the host's terms:
//   tile_size  int or (width, height), 1 to 65500: size mode;
//   splits     int >= 1: grid mode (exactly one of the two is given);
//   overlap    float 0 <= R < 1 (a fraction of the tile side), int >= 0
//              (pixels, less than the tile in size mode), or the program's
//              text ("0.2", "64px");
//   edge       "shift", "pad", "partial" or "drop" (default: shift in size
//              mode, partial in grid mode, where it needs an overlap);
//   pad_value  int 0 to 255, with edge="pad" only (default 0);
//   rescale    (MIN, MAX), two real numbers, or the program's text
//              ("MIN,MAX"), read by the program's own --rescale parser
//              (cli/option_values.h).
//
// Errors: TypeError for a value of the wrong type, ValueError for one out
// of range, each naming the function and the argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "annotation/clip.h"
#include "binding/errors.h"
#include "binding/pyref.h"
#include "codec/raster.h"
#include "host/position.h"
#include "merge/merge.h"
#include "tiling/tiling.h"

namespace morvell::binding {

// A tiling recipe: the geometry, grid mode's count and the pad value.
struct TileRecipe {
  Geometry geometry;
  std::int64_t splits = 0;  // grid mode
  int pad_value = 0;
};

// The geometry arguments as given (NULL or None where not given).
struct GeometryArgs {
  PyObject* tile_size = nullptr;
  PyObject* splits = nullptr;
  PyObject* overlap = nullptr;
  PyObject* edge = nullptr;
  PyObject* pad_value = nullptr;
};

// `function` names the caller in messages ("tile_rects").
TileRecipe read_tile_recipe(const char* function, const GeometryArgs& args);

// At most this many tiles are made for one picture: MemoryError beyond.
inline constexpr std::int64_t kMaxTiles = std::int64_t{1} << 26;

// The tiles of a width x height picture (both >= 1) that the program cuts,
// in its order: Tiling::for_each_visited(). Grid mode refuses a count that
// leaves tiles without pixels (ValueError). Needs no host object, so it may
// run with the GIL released.
std::vector<TilePosition> tile_positions(const char* function,
                                         std::int64_t width,
                                         std::int64_t height,
                                         const TileRecipe& recipe);

// min_visibility: None (the default rule) or 0 < V <= 1; cut_boxes: "drop"
// or "difficult" (which needs min_visibility).
KeepRule read_keep_rule(const char* function, PyObject* min_visibility,
                        PyObject* cut_boxes);

// rescale: none where absent or None; `function` names the caller.
std::optional<RasterScale> read_rescale(const char* function, PyObject* value);

// method: "seam", "nms", "nmm" or "none"; metric: "iou" or "ios";
// threshold: 0 < T <= 1; class_agnostic: any truth value. Anything not
// given keeps MergeOptions' default.
merge::MergeOptions read_merge_options(const char* function, PyObject* method,
                                       PyObject* metric, PyObject* threshold,
                                       PyObject* class_agnostic);

// A host integer (anything with __index__, not a bool); `where` names it.
std::int64_t read_int(PyObject* value, const std::string& where);
// A host real number (not a bool).
double read_real(PyObject* value, const std::string& where);

// The numbers of the sequence `value`, in order, as the program's text
// ('A,B'), for its own parser to read. Throws TypeError "WHERE must be
// WANTS, not TYPE" where `value` is no sequence (a set is none), and
// read_real()'s errors.
std::string numbers_text(PyObject* value, const std::string& where,
                         const std::string& wants);
// A host str, as UTF-8.
std::string read_text(PyObject* value, const std::string& where);
// (width, height): two integers >= 1.
std::pair<std::int64_t, std::int64_t> read_size(PyObject* value,
                                                const std::string& where);

// Runs an entry point's body, returning its result to the host, or NULL
// with the host's error set for whatever it threw.
template <class F>
PyObject* guarded(F&& body) {
  try {
    return body().release();
  } catch (...) {
    report_current_exception(nullptr);
    return nullptr;
  }
}

// The keyword names of PyArg_ParseTupleAndKeywords, which wants them
// mutable.
template <std::size_t N>
char** keyword_list(const char* (&names)[N]) {
  return const_cast<char**>(names);
}

// True when the argument was not given or is None.
inline bool absent(PyObject* value) {
  return value == nullptr || value == Py_None;
}

}  // namespace morvell::binding
