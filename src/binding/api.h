// The module's functions beyond split_img: tiling, clipping and merging
// in-process, on numpy arrays, by the same core as the programs.
//
//   tile_rects(width, height, *, recipe)   the tiles' rectangles
//   slice(img, *, recipe)                  the tiles as views of img
//   clip(boxes, rect, *, keep rule)        a tile's boxes, as the pass keeps
//   merge(boxes, scores, classes, *, ...)  detections on tiles merged
//   predict_sliced(img, detect, *, ...)    slice, detect, merge
//
// Each is a host builtin function with its docstring and signature; the
// work between reading the arguments and making the results runs with the
// GIL released. Errors are host exceptions (TypeError, ValueError,
// MemoryError) naming the function and the argument; an exception raised
// by a detect callable passes through unchanged.
#pragma once

#include "binding/pyref.h"

namespace morvell::binding {

// Binds the functions in the module's dict, as the module's own (their
// __self__), with `module_name` as their __module__ (the module's __name__
// is "__main__" while it runs as the program).
void add_api(PyObject* module, PyObject* module_name);

// The entry points, for the method table.
PyObject* api_tile_rects(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* api_slice(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* api_clip(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* api_merge(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* api_predict_sliced(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace morvell::binding
