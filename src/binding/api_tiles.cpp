/*
 * Checks a numpy picture, cuts rectangles out of it as arrays and returns them with their
 * coordinates. Both entry points read the recipe, then the scales, compute the rectangles with the
 * GIL released and format them with scaled_rects_array(); tile_rects() needs only the two sides,
 * slice() the picture itself. A tile within the picture shares its memory, while one reaching past
 * the right or bottom edge is a new, padded array. tile_of() relies on the axes and sides that
 * read_picture() has checked.
 */
#include "binding/api_tiles.h"

#include <cstring>

#include "binding/api.h"
#include "binding/api_options.h"
#include "binding/api_scales.h"
#include "binding/arrays.h"
#include "binding/host.h"
#include "host/errors.h"

namespace morvell::binding {

namespace {

PyRef slice_of(std::int64_t start, std::int64_t end) {
  PyRef a = host::integer(start), b = host::integer(end);
  return check(PySlice_New(a.get(), b.get(), nullptr));
}

// img[y1:y2, x1:x2]: numpy's view.
PyRef view(PyObject* img, std::int64_t x1, std::int64_t y1, std::int64_t x2,
           std::int64_t y2) {
  // Rows come first, as numpy indexes (H, W). The key names two axes only, so a channel axis is
  // kept whole.
  PyRef rows = slice_of(y1, y2), cols = slice_of(x1, x2);
  PyRef key = check(PyTuple_Pack(2, rows.get(), cols.get()));
  return check(PyObject_GetItem(img, key.get()));
}

}  // namespace

Picture read_picture(const char* function, PyObject* img) {
  PyRef np = numpy_module();
  PyRef ndarray = check(PyObject_GetAttrString(np.get(), "ndarray"));
  const int is_array = PyObject_IsInstance(img, ndarray.get());
  // Must come before the test below: an error gives -1, which is not zero and would pass for an
  // array.
  check_status(is_array);
  if (!is_array) {
    throw TypeError(std::string(function) +
                    "(): img must be a numpy array, not " +
                    Py_TYPE(img)->tp_name);
  }
  PyRef shape = check(PyObject_GetAttrString(img, "shape"));
  const Py_ssize_t ndim = PyTuple_Size(shape.get());
  if (ndim < 0) throw PythonErrorPending{};
  if (ndim != 2 && ndim != 3) {
    throw ValueError(std::string(function) +
                     "(): img must have shape (H, W) or (H, W, C), not " +
                     std::to_string(ndim) + " dimensions");
  }
  Picture p;
  p.img = PyRef::borrowed(img);
  // The shape is (H, W) or (H, W, C), so (480, 640, 3) gives height 480 and width 640.
  p.height = read_int(PyTuple_GET_ITEM(shape.get(), 0), "img.shape[0]");
  p.width = read_int(PyTuple_GET_ITEM(shape.get(), 1), "img.shape[1]");
  // tile_positions() requires both sides to be at least 1.
  if (p.width < 1 || p.height < 1) {
    throw ValueError(std::string(function) + "(): img is an empty picture, " +
                     std::to_string(p.width) + " x " +
                     std::to_string(p.height));
  }
  return p;
}

PyRef tile_of(const Picture& picture, const TilePosition& pos, int pad_value) {
  PyObject* img = picture.img.get();
  // The view shares memory with the picture, so writing to such a tile changes the picture.
  if (pos.x2 <= picture.width && pos.y2 <= picture.height) {
    return view(img, pos.x1, pos.y1, pos.x2, pos.y2);
  }
  // A pad tile: numpy fills and copies, releasing the GIL for large ones.
  PyRef shape = check(PyObject_GetAttrString(img, "shape"));
  PyRef size =
      check(Py_BuildValue("(LL)", static_cast<long long>(pos.y2 - pos.y1),
                          static_cast<long long>(pos.x2 - pos.x1)));
  // Takes whatever follows the first two axes: () for a grey picture, (3,) for three channels. A
  // 64 x 64 tile thus gets the shape (64, 64) or (64, 64, 3).
  PyRef rest = check(PyTuple_GetSlice(shape.get(), 2, PY_SSIZE_T_MAX));
  PyRef tile_shape = check(PySequence_Concat(size.get(), rest.get()));
  PyRef dtype = check(PyObject_GetAttrString(img, "dtype"));
  PyRef np = numpy_module();
  PyRef full = check(PyObject_GetAttrString(np.get(), "full"));
  PyRef fill = host::integer(pad_value);
  // The dtype is passed explicitly, as numpy would otherwise derive it from the integer fill.
  PyRef args =
      check(PyTuple_Pack(3, tile_shape.get(), fill.get(), dtype.get()));
  PyRef tile = check(PyObject_Call(full.get(), args.get(), nullptr));
  // The part of the tile that lies on the picture. On a 100 x 80 picture, the tile from (64, 0) to
  // (128, 64) gets w = 36 and h = 64, and its right 28 columns stay at the pad value.
  const std::int64_t w = std::min(pos.x2, picture.width) - pos.x1;
  const std::int64_t h = std::min(pos.y2, picture.height) - pos.y1;
  // A tile wholly beyond the picture stays all padding. Without this test a negative w or h would
  // reach slice_of(), and numpy counts negative bounds from the far end.
  if (w > 0 && h > 0) {
    PyRef inside = view(img, pos.x1, pos.y1, pos.x1 + w, pos.y1 + h);
    PyRef rows = slice_of(0, h), cols = slice_of(0, w);
    PyRef key = check(PyTuple_Pack(2, rows.get(), cols.get()));
    // Copies the pixels, so a padded tile is independent of the picture.
    check_status(PyObject_SetItem(tile.get(), key.get(), inside.get()));
  }
  return tile;
}

// Writes one row per rectangle in C order; no rectangles give an array of shape (0, 4).
PyRef rects_array(const std::vector<TilePosition>& rects) {
  return new_array("int64", {static_cast<Py_ssize_t>(rects.size()), 4},
                   [&](void* data) {
                     auto* out = static_cast<std::int64_t*>(data);
                     for (const TilePosition& r : rects) {
                       *out++ = r.x1;
                       *out++ = r.y1;
                       *out++ = r.x2;
                       *out++ = r.y2;
                     }
                   });
}

PyObject* api_tile_rects(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* names[] = {"width",     "height",  "tile_size",
                                  "splits",    "overlap", "edge",
                                  "pad_value", "scales",  nullptr};
    PyObject *width = nullptr, *height = nullptr, *scales_arg = nullptr;
    GeometryArgs g;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOOOOO:tile_rects",
                                     keyword_list(names), &width, &height,
                                     &g.tile_size, &g.splits, &g.overlap,
                                     &g.edge, &g.pad_value, &scales_arg)) {
      throw PythonErrorPending{};
    }
    const std::int64_t w = read_int(width, "tile_rects(): width");
    const std::int64_t h = read_int(height, "tile_rects(): height");
    // No read_picture() runs here to check the sides, so this stands in for its test.
    if (w < 1 || h < 1) {
      throw ValueError(
          "tile_rects(): the picture must be at least 1 x 1 "
          "pixels, not " +
          std::to_string(w) + " x " + std::to_string(h));
    }
    const TileRecipe recipe = read_tile_recipe("tile_rects", g);
    const std::vector<double> scales = read_scales("tile_rects", scales_arg);
    ScaledRects rects;
    {
      // Nothing in this block may touch a host object; `rects` is declared outside so that it
      // outlives the release.
      const ReleasedGil released;
      rects = scaled_tile_positions("tile_rects", w, h, recipe, scales);
    }
    return scaled_rects_array(rects, scales);
  });
}

PyObject* api_slice(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* names[] = {"img",  "tile_size", "splits", "overlap",
                                  "edge", "pad_value", "scales", nullptr};
    PyObject *img = nullptr, *scales_arg = nullptr;
    GeometryArgs g;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOOOO:slice",
                                     keyword_list(names), &img, &g.tile_size,
                                     &g.splits, &g.overlap, &g.edge,
                                     &g.pad_value, &scales_arg)) {
      throw PythonErrorPending{};
    }
    const Picture picture = read_picture("slice", img);
    const TileRecipe recipe = read_tile_recipe("slice", g);
    const std::vector<double> scales = read_scales("slice", scales_arg);
    ScaledRects rects;
    {
      const ReleasedGil released;
      rects = scaled_tile_positions("slice", picture.width, picture.height,
                                    recipe, scales);
    }
    PyRef tiles =
        check(PyList_New(static_cast<Py_ssize_t>(rects.rects.size())));
    // Each scale's tiles are views of the picture resized by it, made once
    // for them; scale 1's of the picture itself.
    Picture resized;
    // No index is -1, so the first tile at a scale other than 1 makes its picture. One slot is
    // enough because the rectangles come scale by scale. For scales 0.5, 1 and 2 it is filled at
    // index 0, left alone during index 1 and replaced at index 2; views cut earlier keep the
    // replaced array alive.
    std::int64_t resized_as = -1;
    for (std::size_t k = 0; k < rects.rects.size(); ++k) {
      const std::int64_t at = rects.scale[k];
      const double scale = scales[static_cast<std::size_t>(at)];
      if (scale != 1 && at != resized_as) {
        resized = resized_picture("slice", picture, scale);
        resized_as = at;
      }
      // The list takes over the reference that release() gives up.
      PyList_SET_ITEM(tiles.get(), static_cast<Py_ssize_t>(k),
                      tile_of(scale != 1 ? resized : picture, rects.rects[k],
                              recipe.pad_value)
                          .release());
    }
    // Row k describes tile k of the list, as both follow the order of `rects`.
    PyRef array = scaled_rects_array(rects, scales);
    // PyTuple_Pack takes references of its own, so `tiles` and `array` can drop theirs on return.
    return check(PyTuple_Pack(2, tiles.get(), array.get()));
  });
}

}  // namespace morvell::binding
