// The functions' table and docstrings, and their binding in the module.
#include "binding/api.h"

#include "binding/api_dataset.h"

namespace morvell::binding {

namespace {

// CPython reads the first line, up to the "--" and the blank line after it, as the function's
// __text_signature__ and leaves it out of __doc__, so that exact form has to stay. $module stands
// for the bound first argument, which inspect.signature() drops. The defaults are plain text here
// and take no part in parsing, so a changed default has to be changed in this string too.
constexpr const char kTileRectsDoc[] =
    "tile_rects($module, width, height, *, tile_size=None, splits=None, "
    "overlap=0, edge=None, pad_value=None, scales=1)\n--\n\n"
    "The tiles that morvell cuts from a width x height picture.\n\n"
    "Returns an (N, 4) int64 array of x1, y1, x2, y2 (exclusive ends), in\n"
    "the program's order: row by row, left to right. Give one of:\n\n"
    "  tile_size  an int or (width, height), 1 to 65500: size mode\n"
    "             (--tile-size);\n"
    "  splits     an int >= 1: grid mode, splits x splits cells of\n"
    "             width // splits (the program's SPLITS).\n\n"
    "overlap is a float 0 <= R < 1 (a fraction of the tile side, floored to\n"
    "pixels), an int (pixels; less than the tile in size mode) or the\n"
    "program's text ('0.2', '64px'). edge is 'shift' (size mode's default),\n"
    "'pad', 'partial' (grid mode's default; there it needs an overlap) or\n"
    "'drop'. pad_value (0-255, with edge='pad') does not move tiles; it is\n"
    "taken so that one set of keywords serves slice() and predict_sliced().\n"
    "Pad tiles may run past the picture.\n\n"
    "scales (--scales) is a sequence of scales 0 < S < 10, none repeated,\n"
    "one scale, or the program's text ('0.5,1'). The picture at scale S is\n"
    "max(1, round(width * S)) x max(1, round(height * S)) pixels, tiled with\n"
    "the same recipe; the tiles come scale by scale in the order given, as\n"
    "the program writes them. With the default, 1 (or (1,)), the result is\n"
    "the (N, 4) array above; with other scales, an (N, 5) int64 array of\n"
    "x1, y1, x2, y2 in the pixels of the picture at the tile's scale, and\n"
    "the index of that scale in scales.\n\n"
    "Raises TypeError or ValueError for a bad value, and MemoryError beyond\n"
    "2**26 tiles.";

// The recipe keywords repeat tile_rects()'s signature, so a keyword added to one belongs in both
// texts. Arrays are indexed row first and rectangles are x first: a tile (100, 0, 164, 48) is the
// view img[0:48, 100:164], of shape (48, 64) for a grey picture.
constexpr const char kSliceDoc[] =
    "slice($module, img, *, tile_size=None, splits=None, overlap=0, "
    "edge=None, pad_value=None, scales=1)\n--\n\n"
    "Cuts a picture into the tiles that tile_rects() gives for its size.\n\n"
    "img is a numpy array of shape (H, W) or (H, W, C), of any dtype.\n"
    "Returns (tiles, rects): a list of arrays, and the (N, 4) int64 array of\n"
    "their rectangles. Each tile is a view img[y1:y2, x1:x2] that shares\n"
    "img's memory; only a tile that runs past the picture (edge='pad') is a\n"
    "new array, filled with pad_value (default 0) where it lies outside.\n"
    "The recipe keywords are those of tile_rects().\n\n"
    "With scales other than 1, rects has tile_rects()'s five columns and\n"
    "img is resized once per scale as the program resizes a picture (area\n"
    "averaging to shrink, bilinear to grow, to tile_rects()'s sizes): the\n"
    "tiles at scale 1 are views of img, the others views of its resized\n"
    "copy. Resizing takes uint8, uint16, int16, float32 and float64 pictures\n"
    "of 1 to 4 channels.";

// With min_visibility=0.5, a 100 x 100 box with 30 of its columns in the tile shows 0.3 of its
// area: it is dropped by default and kept as difficult with cut_boxes='difficult'.
constexpr const char kClipDoc[] =
    "clip($module, boxes, rect, *, min_visibility=None, cut_boxes='drop', "
    "image_size=None, polygons=None)\n--\n\n"
    "The boxes that morvell keeps on one tile, in tile coordinates.\n\n"
    "boxes is an (N, 4) array of xmin, ymin, xmax, ymax in picture pixels,\n"
    "as in a VOC annotation; rect is the tile (x1, y1, x2, y2), a row of\n"
    "tile_rects(). image_size=(width, height) cuts the tile to the picture\n"
    "first, as the program does for pad tiles. Without min_visibility the\n"
    "default rule applies (boxes more elongated than 4:1 in the tile are\n"
    "dropped, VOC's inclusive extents); with 0 < V <= 1 a box is kept when V\n"
    "of its area lies in the tile, and cut_boxes='difficult' keeps the boxes\n"
    "that meet the tile but miss V as well, as difficult.\n\n"
    "Returns (boxes, index, cut, difficult): the kept boxes as an (K, 4)\n"
    "int64 array in tile pixels, the index of each in the input, whether\n"
    "the tile cut it, and whether it is kept only as difficult.\n\n"
    "polygons, a list of N entries (None, or a list of polygons each of\n"
    "shape (P, 2) or (2P,), boxes[k] their bounds), clips segmentation\n"
    "objects as the program does: the visibility rule then weighs the\n"
    "polygons' area, and a fifth value is returned, the clipped polygons of\n"
    "each kept object in tile pixels.\n\n"
    "Raises ValueError for NaN boxes and bad shapes, TypeError for arrays\n"
    "that do not hold real numbers.";

// The two metrics part most on nested boxes: a 10 x 10 box inside a 20 x 20 one has an IoU of 100
// / 400 = 0.25 and misses the default threshold of 0.5, while its overlap over the smaller box is
// 100 / 100 = 1 and matches.
constexpr const char kMergeDoc[] =
    "merge($module, boxes, scores, classes, *, tile_rects, tile_index, "
    "image_size, method='seam', metric='iou', threshold=0.5, "
    "class_agnostic=False)\n--\n\n"
    "Merges detections made on the tiles of one picture, as morvell-merge\n"
    "does.\n\n"
    "boxes is an (N, 4) array of x1, y1, x2, y2 in the pixels of the tile\n"
    "that detected them (exclusive ends); scores (N,); classes (N,) whole\n"
    "numbers; tile_index (N,) each box's row of tile_rects, the (T, 4)\n"
    "integer array of the tiles (from tile_rects() or slice());\n"
    "image_size is the picture's (width, height). Each box is moved by its\n"
    "tile's offset, clipped to the picture and merged per class (or across\n"
    "classes with class_agnostic) by method:\n\n"
    "  'seam'  boxes that end at a seam of their tile (an edge inside the\n"
    "          picture) are parts, joined with the parts of neighbouring\n"
    "          tiles that agree with them; whole boxes go through NMS;\n"
    "  'nms'   the best box of each group of matches;\n"
    "  'nmm'   each group of matches as its union;\n"
    "  'none'  moved and clipped only.\n\n"
    "Boxes match when their metric ('iou', or 'ios': over the smaller box)\n"
    "is at least threshold (0 < T <= 1). Returns (boxes, scores, classes):\n"
    "(M, 4) float64 in picture pixels, (M,) float64 and (M,) int64, best\n"
    "score first.\n\n"
    "Raises ValueError for NaN, boxes of negative size, tile indices beyond\n"
    "tile_rects, tiles outside the picture and mismatched lengths.\n\n"
    "The GIL is released while it merges. Each thread keeps the working\n"
    "memory of its largest merge for its next one (about 300 bytes a box).";

// This signature lists no scales, unlike those of tile_rects() and slice(), and its merge keyword
// is what merge() calls method. With 20 tiles and batch=8, detect is called at least three times.
constexpr const char kPredictSlicedDoc[] =
    "predict_sliced($module, img, detect, *, tile_size=None, splits=None, "
    "overlap=0, edge=None, pad_value=None, batch=8, merge='seam', "
    "metric='iou', threshold=0.5, class_agnostic=False)\n--\n\n"
    "Sliced inference: cuts img into tiles, runs detect on them and merges\n"
    "the detections onto img.\n\n"
    "The tiles are slice(img, ...)'s, made batch at a time: detect(tiles) is\n"
    "called with a list of at most batch tiles and returns one\n"
    "(boxes, scores, classes) per tile, in order: boxes (K, 4) x1, y1, x2, y2\n"
    "in the tile's pixels, scores (K,), classes (K,). The detections are\n"
    "merged as merge() merges them, with merge as its method. Returns\n"
    "(boxes, scores, classes) in img's pixels, best score first.\n\n"
    "An exception raised by detect passes through; a result of the wrong\n"
    "length or form raises ValueError or TypeError naming the tile.";

// PyMethodDef holds every entry as a PyCFunction; METH_KEYWORDS says what it
// is.
template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyCFunction with_keywords() {
  // The detour through void (*)() keeps GCC's -Wcast-function-type quiet, which a direct cast
  // between the two signatures would set off. The call works because the table's METH_KEYWORDS
  // flag makes CPython cast the pointer back to three arguments. As F is a template argument of
  // the exact type, an entry point with another signature fails to compile.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// add_api() walks this array by its size, so it ends without the null entry that a table handed to
// PyModuleDef needs. The function objects keep pointers to their entries, so the array must live
// as long as they do; it is not const because PyCFunction_NewEx() takes a plain PyMethodDef*.
PyMethodDef kMethods[] = {
    {"tile_rects", with_keywords<api_tile_rects>(),
     METH_VARARGS | METH_KEYWORDS, kTileRectsDoc},
    {"slice", with_keywords<api_slice>(), METH_VARARGS | METH_KEYWORDS,
     kSliceDoc},
    {"clip", with_keywords<api_clip>(), METH_VARARGS | METH_KEYWORDS, kClipDoc},
    {"merge", with_keywords<api_merge>(), METH_VARARGS | METH_KEYWORDS,
     kMergeDoc},
    {"predict_sliced", with_keywords<api_predict_sliced>(),
     METH_VARARGS | METH_KEYWORDS, kPredictSlicedDoc},
};

}  // namespace

void add_api(PyObject* module, PyObject* module_name) {
  PyObject* globals = PyModule_GetDict(module);  // borrowed
  // Taken by reference, since the address of def goes into the function object; a copy would be
  // gone after this turn of the loop.
  for (PyMethodDef& def : kMethods) {
    PyRef f = check(PyCFunction_NewEx(&def, module, module_name));
    // The dict takes its own reference, so f may drop its one at the end of the turn.
    check_status(PyDict_SetItemString(globals, def.ml_name, f.get()));
  }
  // The type is not a function and so has no place in the table. dataset_type() keeps the
  // reference to it, hence the bare pointer here.
  check_status(PyDict_SetItemString(globals, "Dataset", dataset_type()));
}

}  // namespace morvell::binding
