// clip(): the pass's keep rules on boxes given as arrays. The boxes become
// a BoxSet, clipped to the tile by BoxSet::clip() with the recipe's
// KeepRule, as the pass clips a sample's boxes for each tile.
#include <cmath>

#include "annotation/clip.h"
#include "binding/api.h"
#include "binding/api_options.h"
#include "binding/arrays.h"
#include "driver/preview.h"
#include "host/errors.h"

namespace morvell::binding {

namespace {

constexpr const char* kFunction = "clip";

// The tile's rectangle: four integers with x2 > x1 and y2 > y1.
TilePosition read_rect(PyObject* value) {
  const ArrayIn rect(value, "clip(): rect");
  if (rect.ndim() != 1 || rect.dim(0) != 4 || !rect.is_integer()) {
    throw ValueError("clip(): rect must be four integers (x1, y1, x2, y2)");
  }
  const TilePosition r{rect.integer(0), rect.integer(1), rect.integer(2),
                       rect.integer(3)};
  // The ends are exclusive, so x2 == x1 is already an empty tile: (10, 0, 10, 5) is refused.
  if (r.x2 <= r.x1 || r.y2 <= r.y1) {
    throw ValueError("clip(): rect (" + std::to_string(r.x1) + ", " +
                     std::to_string(r.y1) + ", " + std::to_string(r.x2) + ", " +
                     std::to_string(r.y2) + ") holds no pixel");
  }
  return r;
}

// Object k's polygons: a sequence of arrays of points, each (P, 2) or flat
// (2P,); None or an empty sequence for a box without polygons.
std::vector<Polygon> read_polygons(PyObject* value, Py_ssize_t k) {
  std::vector<Polygon> out;
  if (value == Py_None) return out;
  const std::string where = "clip(): polygons[" + std::to_string(k) + "]";
  // A list or tuple comes back as itself and another iterable as a new list; seq owns it while the
  // loop borrows its items.
  PyRef seq(PySequence_Fast(value, ""));
  if (!seq) {
    // Python's own error is dropped so that the one raised names the entry.
    PyErr_Clear();
    throw TypeError(where + " must be a list of polygons or None");
  }
  for (Py_ssize_t p = 0; p < PySequence_Fast_GET_SIZE(seq.get()); ++p) {
    const ArrayIn points(PySequence_Fast_GET_ITEM(seq.get(), p),
                         where + "[" + std::to_string(p) + "]");
    Polygon polygon;
    // Both shapes end as the same flat run of x, y pairs: a (3, 2) array and a (6,) array each
    // give six numbers. A flat array of odd length falls through to the error, which keeps the
    // count even.
    if (points.ndim() == 2 && points.dim(1) == 2) {
      for (Py_ssize_t i = 0; i < points.dim(0); ++i) {
        polygon.push_back(points.real(i, 0));
        polygon.push_back(points.real(i, 1));
      }
    } else if (points.ndim() == 1 && points.dim(0) % 2 == 0) {
      for (Py_ssize_t i = 0; i < points.dim(0); ++i) {
        polygon.push_back(points.real(i));
      }
    } else {
      throw ValueError(points.where() +
                       " must be points of shape (P, 2) or (2P,)");
    }
    for (double v : polygon) {
      if (std::isnan(v)) throw ValueError(points.where() + " holds NaN");
    }
    out.push_back(std::move(polygon));
  }
  return out;
}

// Turns flat x, y runs into (P, 2) arrays: eight numbers become shape (4, 2). The count must be
// even, as the shape halves it rounding down while the copy writes all the numbers.
PyRef polygon_list(const std::vector<Polygon>& polygons) {
  PyRef list = check(PyList_New(static_cast<Py_ssize_t>(polygons.size())));
  for (std::size_t p = 0; p < polygons.size(); ++p) {
    const Polygon& poly = polygons[p];
    PyRef points = new_array(
        "float64", {static_cast<Py_ssize_t>(poly.size() / 2), 2},
        [&](void* data) {
          std::copy(poly.begin(), poly.end(), static_cast<double*>(data));
        });
    // PyList_SET_ITEM steals the reference, hence release(). Slots not yet filled are null, which
    // the list's deallocation allows for if a later polygon throws.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(p), points.release());
  }
  return list;
}

}  // namespace

// Works in three steps: the arguments are turned into C++ values, the clipping runs on those
// without the GIL, and the kept results are written to new arrays with the GIL held again.
PyObject* api_clip(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* names[] = {"boxes",     "rect",       "min_visibility",
                                  "cut_boxes", "image_size", "polygons",
                                  nullptr};
    PyObject *boxes_arg = nullptr, *rect_arg = nullptr;
    PyObject *min_visibility = nullptr, *cut_boxes = nullptr;
    PyObject *image_size = nullptr, *polygons_arg = nullptr;
    // The $ makes min_visibility and what follows it keyword-only. Names, format letters and
    // pointers match by position, so a new argument has to go to the same place in all three.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOOO:clip",
                                     keyword_list(names), &boxes_arg, &rect_arg,
                                     &min_visibility, &cut_boxes, &image_size,
                                     &polygons_arg)) {
      throw PythonErrorPending{};
    }
    const ArrayIn boxes(boxes_arg, "clip(): boxes");
    const Py_ssize_t n = boxes.rows(4);
    const TilePosition rect = read_rect(rect_arg);
    const KeepRule rule = read_keep_rule(kFunction, min_visibility, cut_boxes);
    // Boxes meet only the part of a tile inside the picture, as in the pass.
    TilePosition inside = rect;
    if (!absent(image_size)) {
      const auto [w, h] = read_size(image_size, "clip(): image_size");
      // A start inside the picture guarantees that the cut below leaves at least one pixel.
      if (rect.x1 < 0 || rect.y1 < 0 || rect.x1 >= w || rect.y1 >= h) {
        throw ValueError("clip(): rect starts outside the " +
                         std::to_string(w) + " x " + std::to_string(h) +
                         " picture");
      }
      // For rect (600, 0, 700, 100) in a 640 x 480 picture, x2 becomes 640 and y2 stays 100.
      inside.x2 = std::min(rect.x2, w);
      inside.y2 = std::min(rect.y2, h);
    }
    std::vector<BoxSet::Object> objects(static_cast<std::size_t>(n));
    PyRef polygon_seq;
    if (!absent(polygons_arg)) {
      polygon_seq = PyRef(PySequence_Fast(polygons_arg, ""));
      // One message serves a value that is no sequence and a list of the wrong length; in the
      // second case there is no error to clear and PyErr_Clear() does nothing. polygon_seq also
      // decides at the end how many values are returned.
      if (!polygon_seq || PySequence_Fast_GET_SIZE(polygon_seq.get()) != n) {
        PyErr_Clear();
        throw ValueError("clip(): polygons must be a list of " +
                         std::to_string(n) + " entries, one per box");
      }
    }
    for (Py_ssize_t k = 0; k < n; ++k) {
      BoxSet::Object& o = objects[static_cast<std::size_t>(k)];
      o.box = Box{boxes.real(k, 0), boxes.real(k, 1), boxes.real(k, 2),
                  boxes.real(k, 3)};
      if (std::isnan(o.box.xmin) || std::isnan(o.box.ymin) ||
          std::isnan(o.box.xmax) || std::isnan(o.box.ymax)) {
        throw ValueError("clip(): boxes[" + std::to_string(k) + "] holds NaN");
      }
      o.label = "boxes[" + std::to_string(k) + "]";
      if (polygon_seq) {
        o.polygons =
            read_polygons(PySequence_Fast_GET_ITEM(polygon_seq.get(), k), k);
      }
    }
    const BoxSet set("clip()", std::move(objects));
    std::vector<ClipResult> results;
    std::vector<std::size_t> kept;
    {
      // Nothing in this scope may touch a Python object. results and kept are declared outside it
      // because the arrays are filled from them later.
      const ReleasedGil released;
      results = set.clip(inside, rule);
      for (std::size_t k = 0; k < results.size(); ++k) {
        // k serves later as an index into both results and set, so the code counts on one result
        // per object, in the objects' order.
        if (results[k].outcome == Outcome::kKept) kept.push_back(k);
      }
    }
    const auto m = static_cast<Py_ssize_t>(kept.size());
    PyRef out_boxes = new_array("int64", {m, 4}, [&](void* data) {
      auto* out = static_cast<std::int64_t*>(data);
      for (std::size_t k : kept) {
        const ClipResult& r = results[k];
        *out++ = r.xmin;
        *out++ = r.ymin;
        *out++ = r.xmax;
        *out++ = r.ymax;
      }
    });
    // If boxes 0 and 2 of four are kept, this is [0, 2], and row 1 of the other arrays describes
    // input box 2.
    PyRef index = new_array("int64", {m}, [&](void* data) {
      auto* out = static_cast<std::int64_t*>(data);
      for (std::size_t k : kept) *out++ = static_cast<std::int64_t>(k);
    });
    // The polygons of some boxes may be None, so the choice is made per box: without polygons the
    // box is compared with the tile's part inside the picture, with them the clip result's own
    // flag tells.
    PyRef cut = new_array("bool", {m}, [&](void* data) {
      auto* out = static_cast<bool*>(data);
      for (std::size_t k : kept) {
        *out++ = set.object(k).polygons.empty() ? box_is_cut(set.box(k), inside)
                                                : results[k].truncated;
      }
    });
    PyRef difficult = new_array("bool", {m}, [&](void* data) {
      auto* out = static_cast<bool*>(data);
      for (std::size_t k : kept) *out++ = results[k].difficult;
    });
    // Giving polygons, even a list of None entries, yields the fifth value. PyTuple_Pack() takes
    // its own references, so the PyRefs may drop theirs.
    if (!polygon_seq) {
      return check(PyTuple_Pack(4, out_boxes.get(), index.get(), cut.get(),
                                difficult.get()));
    }
    PyRef clipped = check(PyList_New(m));
    for (Py_ssize_t k = 0; k < m; ++k) {
      PyList_SET_ITEM(clipped.get(), k,
                      polygon_list(results[kept[k]].polygons).release());
    }
    return check(PyTuple_Pack(5, out_boxes.get(), index.get(), cut.get(),
                              difficult.get(), clipped.get()));
  });
}

}  // namespace morvell::binding
