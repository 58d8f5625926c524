/*
 * Defines the Python type Dataset, which serves a dataset's tiles as dicts of arrays, decoded on
 * demand. Construction turns the keywords into a Recipe, builds the tile index and class names
 * from it and keeps them in a DatasetState that the Python object owns. Indexing looks up one tile
 * in that state, reads its pixels with the GIL released and copies pixels and labels into new
 * arrays. Pickling writes the state to bytes, from which a second path rebuilds the object without
 * the constructor; both paths join in make_dataset().
 */
#include "binding/api_dataset.h"

#include <cstring>
#include <opencv2/imgproc.hpp>

#include "binding/api_dataset_state.h"
#include "binding/api_options.h"
#include "binding/api_scales.h"
#include "binding/arrays.h"
#include "binding/host.h"
#include "driver/setup.h"
#include "host/errors.h"
#include "host/paths.h"

namespace morvell::binding {

namespace {

constexpr const char kDatasetDoc[] =
    "Dataset(root, *, layout='voc', tile_size=None, splits=None, overlap=0, "
    "edge=None, pad_value=None, scales=1, rescale=None, "
    "min_visibility=None, cut_boxes='drop', keep_empty=0, seed=0, "
    "classes=None, rgb=False)\n--\n\n"
    "A dataset read as the tiles morvell would write, straight from its\n"
    "source pictures and labels, without tile files.\n\n"
    "root is the dataset folder, laid out as layout says: 'voc'\n"
    "(JPEGImages, Annotations), 'yolo' (images, labels), 'coco' (images,\n"
    "annotations.json), 'dota' (images, labelTxt) or 'yolo-obb'. The recipe\n"
    "keywords are the program's options: tile_size / splits, overlap,\n"
    "edge, pad_value and scales as in tile_rects(); rescale, (MIN, MAX)\n"
    "or 'MIN,MAX', mapping a TIFF's pixels linearly to 0-255 (--rescale);\n"
    "min_visibility and cut_boxes as in clip() (--min-visibility,\n"
    "--cut-boxes); keep_empty, the fraction 0 <= F <= 1 of tiles without\n"
    "boxes kept (--keep-empty), chosen by seed (--seed); classes, a class\n"
    "file (--classes).\n\n"
    "The tile index is built here from the labels and the pictures' headers,\n"
    "with no pixel decoded (but those of a raster with nodata, below): the\n"
    "tiles are those the program writes with the same recipe, in its order.\n"
    "len(ds) is their number; ds[i] decodes only the tile's region of its\n"
    "source (a JPEG's other rows and columns are skipped, a TIFF is read a\n"
    "window at a time) and returns a dict:\n\n"
    "  image      (H, W, 3) uint8, BGR (RGB with rgb=True): the pixels the\n"
    "             program encodes for the tile, pad pixels pad_value;\n"
    "  boxes      (K, 4) float32 xmin, ymin, xmax, ymax in tile pixels, as\n"
    "             the tile's annotation holds them;\n"
    "  labels     (K,) int64, indices into ds.classes;\n"
    "  difficult  (K,) bool, the boxes kept only as difficult;\n"
    "  tile       the tile's name, as the program names its files;\n"
    "  sample     its source sample's name;\n"
    "  rect       (4,) int64 x1, y1, x2, y2 of the tile in the source;\n"
    "  scale      with scales other than 1 only: the tile's scale.\n\n"
    "With several scales (--scales) each picture is tiled at each scale in\n"
    "turn, its labels scaled with it, and the tiles are named\n"
    "'{sample}-s{scale}-{idx}' as the program names them; rect and boxes are\n"
    "in the pixels of the picture at the tile's scale. ds[i] then decodes\n"
    "the whole picture and resizes it as the program does, keeping the last\n"
    "picture and the last resized copy, so that tiles read in order decode\n"
    "each picture once.\n\n"
    "A TIFF picture (.tif, .tiff; not in the 'voc' layout) is read as the\n"
    "program reads it, through GDAL, the tile's window alone: 8-bit grey,\n"
    "RGB or RGBA (alpha dropped); other pixel types need rescale, as the\n"
    "program refuses them without --rescale, and a raster it cannot read\n"
    "raises its error. Where every band has a nodata value, the program\n"
    "leaves out the tiles whose pixels are all nodata: so does the index,\n"
    "reading each tile's window once to find them.\n\n"
    "A Dataset pickles (its settings and index, not its pixels), so a\n"
    "torch DataLoader's workers can use it. Raises FileNotFoundError for a\n"
    "missing root, TypeError or ValueError for a bad keyword, and the\n"
    "program's errors for bad labels.";

// tp_alloc gives zeroed memory and runs no C++ constructor, so the object holds a bare pointer:
// make_dataset() creates the state and dataset_dealloc() deletes it.
struct DatasetObject {
  PyObject_HEAD DatasetState* state;
};

DatasetState& state_of(PyObject* self) {
  return *reinterpret_cast<DatasetObject*>(self)->state;
}

PyObject* make_dataset(PyTypeObject* type, DatasetState state) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) throw PythonErrorPending{};
  reinterpret_cast<DatasetObject*>(self)->state =
      new DatasetState(std::move(state));
  return self;
}

// PyOS_FSPath() lets a str through, turns a pathlib.Path into its str and also accepts bytes,
// which the check after it refuses. The message names the type of the value given, not that of the
// converted path.
std::string path_argument(PyObject* value, const char* name) {
  PyRef path = check(PyOS_FSPath(value));
  if (!PyUnicode_Check(path.get())) {
    throw TypeError(std::string("Dataset(): ") + name +
                    " must be a str path, not " + Py_TYPE(value)->tp_name);
  }
  return host::bytes_of(path.get());
}

// Checks the keywords with the GIL held, filling a Recipe and a DatasetState side by side, then
// reads the layout and builds the index without the GIL. The Recipe ends with the call, so what
// reading a tile needs later has to be put in the state: pad_value, the orientation and RGB flags,
// the index and the classes.
PyObject* dataset_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* names[] = {
        "root",    "layout",         "tile_size", "splits",
        "overlap", "edge",           "pad_value", "scales",
        "rescale", "min_visibility", "cut_boxes", "keep_empty",
        "seed",    "classes",        "rgb",       nullptr};
    PyObject *root = nullptr, *layout = nullptr, *scales = nullptr,
             *rescale = nullptr, *min_visibility = nullptr,
             *cut_boxes = nullptr, *keep_empty = nullptr, *seed = nullptr,
             *classes = nullptr, *rgb = nullptr;
    GeometryArgs g;
    // root may be positional; what follows the $ is keyword-only. The names, the letters and the
    // pointers match by position alone.
    if (!PyArg_ParseTupleAndKeywords(
            args, kwargs, "O|$OOOOOOOOOOOOOO:Dataset", keyword_list(names),
            &root, &layout, &g.tile_size, &g.splits, &g.overlap, &g.edge,
            &g.pad_value, &scales, &rescale, &min_visibility, &cut_boxes,
            &keep_empty, &seed, &classes, &rgb)) {
      throw PythonErrorPending{};
    }
    DatasetState s;
    s.root = path_argument(root, "root");
    Recipe recipe;
    s.layout = "voc";
    if (!absent(layout)) s.layout = read_text(layout, "Dataset(): layout");
    const std::optional<Format> from = format_from_name(s.layout);
    // GeoJSON labels are read in the raster's place on the map, which the
    // index does not hand to the label reader.
    if (!from || *from == Format::kGeojson) {
      throw ValueError(
          "Dataset(): layout must be 'voc', 'yolo', 'coco', 'dota' or "
          "'yolo-obb', not '" +
          s.layout + "'");
    }
    recipe.from = *from;
    // COCO's tiles carry their objects with class ids, whatever the input.
    recipe.to = Format::kCoco;
    const TileRecipe tiles = read_tile_recipe("Dataset", g);
    recipe.geometry = tiles.geometry;
    recipe.pad_value = s.pad_value = tiles.pad_value;
    recipe.scales = read_scales("Dataset", scales);
    recipe.rescale = read_rescale("Dataset", rescale);
    recipe.keep = read_keep_rule("Dataset", min_visibility, cut_boxes);
    if (!absent(keep_empty)) {
      recipe.keep_empty = read_real(keep_empty, "Dataset(): keep_empty");
      // Written as a negated range so that NaN, for which both comparisons are false, is refused
      // as well.
      if (!(recipe.keep_empty >= 0 && recipe.keep_empty <= 1)) {
        throw ValueError(
            "Dataset(): keep_empty must be a fraction 0 <= F <= 1, not " +
            std::to_string(recipe.keep_empty));
      }
    }
    if (!absent(seed)) {
      read_int(seed, "Dataset(): seed");  // its type checked
      PyRef index = check(PyNumber_Index(seed));
      const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
      // The conversion's error value equals 2**64 - 1, which is an allowed seed, so the pending
      // error is what tells a failure. Both -1 and 2**64 end here.
      if (PyErr_Occurred()) {
        PyErr_Clear();
        throw ValueError(
            "Dataset(): seed must be a whole number from 0 to 2**64 - 1");
      }
      recipe.seed = v;
    }
    if (!absent(classes))
      recipe.classes_file = path_argument(classes, "classes");
    if (rgb != nullptr) {
      // PyObject_IsTrue() gives 1, 0 or, for an error, -1. rgb thus takes whatever has a truth
      // value, None counting as false.
      const int truth = PyObject_IsTrue(rgb);
      check_status(truth);
      s.rgb = truth == 1;
    }
    s.apply_orientation = !recipe.ignore_orientation;
    {
      const ReleasedGil released;
      if (!path_is_directory(s.root)) throw OSError(ENOENT, s.root);
      std::vector<std::string> argv{"morvell", s.root, ""};
      // The layout is read from an argument list like the program's, where grid mode has a fourth
      // entry: splits=3 appends "3". In size mode the list stays at three.
      if (!recipe.geometry.size_mode) {
        argv.push_back(std::to_string(tiles.splits));
      }
      const Layout l = read_layout(argv, recipe);
      s.index = index_tiles(l);
      s.classes = l.classes.names();
    }
    return PyRef(make_dataset(type, std::move(s)));
  });
}

// The type is read before tp_free() releases self. An instance of a type made by PyType_FromSpec()
// holds a reference to that type, which is given back last.
void dataset_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<DatasetObject*>(self)->state;
  type->tp_free(self);
  Py_DECREF(type);
}

Py_ssize_t dataset_len(PyObject* self) {
  return static_cast<Py_ssize_t>(state_of(self).index.tiles.size());
}

// Expects 8-bit pixels of three channels. The rows are copied one at a time because a cv::Mat may
// have gaps between them, as a view into a larger picture does, while the array is packed: a tile
// 640 pixels wide takes 1920 bytes a row.
PyRef image_array(const cv::Mat& tile) {
  return new_array("uint8", {tile.rows, tile.cols, 3}, [&](void* data) {
    const std::size_t row = static_cast<std::size_t>(tile.cols) * 3;
    auto* out = static_cast<unsigned char*>(data);
    for (int y = 0; y < tile.rows; ++y) {
      std::memcpy(out + y * row, tile.ptr(y), row);
    }
  });
}

// i must already lie in 0 to len - 1, as dataset_getitem() ensures; it is not checked here. The
// caller's reference to self keeps the state alive while the GIL is released.
PyRef item(PyObject* self, Py_ssize_t i) {
  const DatasetState& s = state_of(self);
  const IndexedTile& t = s.index.tiles[static_cast<std::size_t>(i)];
  const IndexedSample& sample = s.index.samples[t.sample];
  cv::Mat tile;
  {
    const ReleasedGil released;
    // The order of the tests matters: with several scales a raster sample too goes to
    // scaled_tiles, so the raster branch is for a single scale.
    if (s.index.multi_scale()) {
      tile = s.scaled_tiles->read(s.index, t, s.pad_value, s.apply_orientation);
    } else if (sample.raster) {
      tile = s.raster_tiles->read(s.index, t, s.pad_value);
    } else {
      tile = read_tile(sample, t.rect, s.pad_value, s.apply_orientation);
    }
    if (s.rgb) cv::cvtColor(tile, tile, cv::COLOR_BGR2RGB);
  }
  // A tile without objects gives k = 0 and arrays of shape (0, 4) and (0,), so the dict has the
  // same keys as for a tile with boxes.
  const auto k = static_cast<Py_ssize_t>(t.objects.size());
  PyRef boxes = new_array("float32", {k, 4}, [&](void* data) {
    auto* out = static_cast<float*>(data);
    for (const KeptObject& o : t.objects) {
      for (std::int64_t v : {o.xmin, o.ymin, o.xmax, o.ymax}) {
        *out++ = static_cast<float>(v);
      }
    }
  });
  PyRef labels = new_array("int64", {k}, [&](void* data) {
    auto* out = static_cast<std::int64_t*>(data);
    for (const KeptObject& o : t.objects) *out++ = o.class_id;
  });
  PyRef difficult = new_array("bool", {k}, [&](void* data) {
    auto* out = static_cast<unsigned char*>(data);
    for (const KeptObject& o : t.objects) *out++ = o.difficult ? 1 : 0;
  });
  PyRef rect = new_array("int64", {4}, [&](void* data) {
    auto* out = static_cast<std::int64_t*>(data);
    for (std::int64_t v : {t.rect.x1, t.rect.y1, t.rect.x2, t.rect.y2}) {
      *out++ = v;
    }
  });
  PyRef d = check(PyDict_New());
  // PyDict_SetItemString() takes its own reference, so a temporary passed as value can go at the
  // end of its statement.
  const auto set = [&](const char* key, const PyRef& value) {
    check_status(PyDict_SetItemString(d.get(), key, value.get()));
  };
  set("image", image_array(tile));
  set("boxes", boxes);
  set("labels", labels);
  set("difficult", difficult);
  set("tile", host::text(indexed_tile_name(s.index, t)));
  set("sample", host::text(sample.name));
  set("rect", rect);
  if (s.index.multi_scale()) {
    set("scale", check(PyFloat_FromDouble(s.index.scales[t.scale])));
  }
  return d;
}

PyObject* dataset_getitem(PyObject* self, PyObject* key) {
  return guarded([&] {
    // bool is a subclass of int and would pass PyIndex_Check(), making ds[True] mean ds[1], so it
    // is refused first. A slice has no __index__ and is refused as well, while numpy's integers
    // have one.
    if (PyBool_Check(key) || !PyIndex_Check(key)) {
      throw TypeError(std::string("Dataset indices must be integers, not ") +
                      Py_TYPE(key)->tp_name);
    }
    const Py_ssize_t n = dataset_len(self);
    // PyExc_IndexError makes an integer too large for Py_ssize_t raise that error instead of being
    // clamped. As -1 is both the error value and a valid index, the pending error decides.
    Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) throw PythonErrorPending{};
    // With 10 tiles, -1 becomes 9 and -10 becomes 0, while -11 becomes -1 and fails the range
    // check.
    if (i < 0) i += n;
    if (i < 0 || i >= n) {
      throw IndexError("Dataset index out of range: " + std::to_string(i) +
                       " of " + std::to_string(n) + " tiles");
    }
    return item(self, i);
  });
}

PyObject* dataset_classes(PyObject* self, void*) {
  return guarded([&] {
    const std::vector<std::string>& names = state_of(self).classes;
    PyRef t = check(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    for (std::size_t k = 0; k < names.size(); ++k) {
      PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(k),
                       host::text(names[k]).release());
    }
    return t;
  });
}

PyObject* dataset_repr(PyObject* self) {
  return guarded([&] {
    const DatasetState& s = state_of(self);
    PyRef root = host::text(s.root);
    return check(
        PyUnicode_FromFormat("morvell.Dataset(%R, layout='%s'): %zd tiles",
                             root.get(), s.layout.c_str(), dataset_len(self)));
  });
}

// Gives pickle a callable and its arguments, here (Dataset._restore, (bytes,)). Looking _restore
// up on the type binds the class to it, and pickle stores it as a lookup of that name on the
// class, so renaming it would break existing pickles.
PyObject* dataset_reduce(PyObject* self, PyObject*) {
  return guarded([&] {
    const std::string bytes = state_bytes(state_of(self));
    PyRef restore = check(PyObject_GetAttrString(
        reinterpret_cast<PyObject*>(Py_TYPE(self)), "_restore"));
    PyRef blob = check(PyBytes_FromStringAndSize(
        bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    return check(Py_BuildValue("(O(O))", restore.get(), blob.get()));
  });
}

// The other way to a Dataset, which skips dataset_new() and its keyword checks. METH_CLASS makes
// the first argument the type itself.
PyObject* dataset_restore(PyObject* type, PyObject* blob) {
  return guarded([&] {
    if (!PyBytes_Check(blob)) {
      throw TypeError("Dataset._restore() takes the bytes of a pickled state");
    }
    const std::string bytes(PyBytes_AS_STRING(blob),
                            static_cast<std::size_t>(PyBytes_GET_SIZE(blob)));
    return PyRef(
        make_dataset(reinterpret_cast<PyTypeObject*>(type), read_state(bytes)));
  });
}

// The null entry ends the table, as PyType_FromSpec() is given no count.
PyMethodDef kMethods[] = {
    {"__reduce__", dataset_reduce, METH_NOARGS,
     "The Dataset's settings and index, for pickle."},
    {"_restore", dataset_restore, METH_O | METH_CLASS,
     "A Dataset rebuilt from __reduce__()'s state, without reading its "
     "labels."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes classes read-only.
PyGetSetDef kGetSet[] = {
    {"classes", dataset_classes, nullptr,
     "The class names, in id order: labels are indices into it.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Builds the type at the first call and returns the same pointer afterwards; the static keeps the
// reference and callers borrow it. The method and getset tables have static storage because the
// type goes on pointing into them.
PyObject* dataset_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDatasetDoc)},
      {Py_tp_new, reinterpret_cast<void*>(dataset_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dataset_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(dataset_repr)},
      {Py_sq_length, reinterpret_cast<void*>(dataset_len)},
      {Py_mp_length, reinterpret_cast<void*>(dataset_len)},
      {Py_mp_subscript, reinterpret_cast<void*>(dataset_getitem)},
      {Py_tp_methods, kMethods},
      {Py_tp_getset, kGetSet},
      {0, nullptr},
  };
  // The part before the dot becomes __module__, by which pickle finds the class again. Without
  // Py_TPFLAGS_BASETYPE, Python code cannot subclass it.
  static PyType_Spec dataset_type = {"morvell.Dataset", sizeof(DatasetObject),
                                     0, Py_TPFLAGS_DEFAULT, slots};
  static PyObject* type = nullptr;
  if (type == nullptr) type = check(PyType_FromSpec(&dataset_type)).release();
  return type;
}

}  // namespace morvell::binding
