/*
 * Provides a host callable that cuts a picture array into a grid of tiles, together with the
 * hand-made type behind it. A call runs in two stages: the arguments are bound to two parameters,
 * then the tiler asks numpy for the shape, divides it by the count and indexes the picture once
 * per cell. Inside, failures travel as C++ exceptions; the call slot reports them to the host with
 * a frame line that tells the stage. The static type has to be made ready before an object is
 * created.
 */
#include "binding/split_img.h"

#include <cstdint>
#include <string>

#include "binding/errors.h"
#include "binding/host.h"
#include "host/errors.h"
#include "tiling/grid.h"

namespace morvell::binding {

namespace {

constexpr const char* kName = "split_img";
// The line each part of the call reports in its "morvell.split_img" frame.
constexpr int kBindingLine = 1;
constexpr int kTilerLine = 2;
// What one materialised tile costs the host: a view, a tuple of four ints
// and two dict entries, rounded up.
constexpr std::int64_t kBytesPerTile = 512;

// The object head comes first, so that a SplitImg* and a PyObject* can be cast to each other. The
// three members are owned references: make_split_img takes them, and clear or dealloc gives them
// up.
struct SplitImg {
  PyObject_HEAD PyObject* globals;
  PyObject* code;
  PyObject* module_name;
};

// --- argument binding ---

[[noreturn]] void count_error(Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError,
               "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               kName, "exactly", static_cast<Py_ssize_t>(2), "s", given);
  throw PythonErrorPending{};
}

// The call's arguments, held for the whole call as a Python function holds
// its locals: the caller's tuple and dict may be changed under us (by an
// argument's __index__, say) and must not free what the tiler still uses.
struct Bound {
  PyRef img;
  PyRef splits;
};

// Fills both parameters or throws. Positional arguments are taken first; k then counts the
// keywords and drops by one for each parameter found by name, so a rest above zero means an
// unknown or repeated keyword. For split_img(img, splits=4), p is 1, k goes from 1 to 0 and the
// walk over the dict is skipped.
Bound bind_arguments(PyObject* args, PyObject* kwargs) {
  const Py_ssize_t p = PyTuple_GET_SIZE(args);
  Bound b;
  if (kwargs == nullptr) {
    if (p != 2) count_error(p);
    b.img = PyRef::borrowed(PyTuple_GET_ITEM(args, 0));
    b.splits = PyRef::borrowed(PyTuple_GET_ITEM(args, 1));
    return b;
  }
  if (p > 2) count_error(p);
  if (p >= 1) b.img = PyRef::borrowed(PyTuple_GET_ITEM(args, 0));
  if (p == 2) b.splits = PyRef::borrowed(PyTuple_GET_ITEM(args, 1));
  Py_ssize_t k = PyDict_GET_SIZE(kwargs);
  if (p == 0) {
    b.img = PyRef::borrowed(PyDict_GetItemString(kwargs, "img"));
    // The number reported is how many parameters were bound before the missing one: 0 for img, 1
    // for splits.
    if (!b.img) count_error(0);
    --k;
  }
  if (p <= 1) {
    b.splits = PyRef::borrowed(PyDict_GetItemString(kwargs, "splits"));
    if (!b.splits) count_error(1);
    --k;
  }
  if (k > 0) {
    static const char* const kParams[2] = {"img", "splits"};
    PyObject* next_key = nullptr;
    PyObject* next_value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &next_key, &next_value)) {
      const PyRef key = PyRef::borrowed(next_key);
      const PyRef value = PyRef::borrowed(next_value);
      if (!host::is_keyword_string(key.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings",
                     kName);
        throw PythonErrorPending{};
      }
      int param = -1;
      for (int i = 0; i < 2; ++i) {
        if (host::keyword_equals(key.get(), kParams[i])) param = i;
      }
      if (param < 0) {
        PyErr_Format(PyExc_TypeError,
                     "%.200s() got an unexpected keyword argument '%.200s'",
                     kName, host::keyword_text(key.get()).c_str());
        throw PythonErrorPending{};
      }
      // Parameters below p were already filled by position: with two positional arguments and
      // img=x, param 0 is less than 2 and the call is refused.
      if (param < p) {
        PyErr_Format(PyExc_TypeError,
                     "%s() got multiple values for keyword argument '%s'",
                     kName, host::keyword_text(key.get()).c_str());
        throw PythonErrorPending{};
      }
      (param == 0 ? b.img : b.splits) = value;
    }
  }
  return b;
}

// --- the tiler ---

// A module global, falling back to the builtins; NameError when neither
// has it.
PyRef global(PyObject* globals, const char* name) {
  // Looked up on each call, so rebinding np in the module changes what later calls use.
  PyObject* v = PyDict_GetItemString(globals, name);
  if (v == nullptr) {
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins != nullptr) v = PyDict_GetItemString(builtins, name);
  }
  if (v == nullptr) host::name_error(name);
  return PyRef::borrowed(v);
}

[[noreturn]] void need_more(Py_ssize_t found) {
  PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack",
               found, found == 1 ? "" : "s");
  throw PythonErrorPending{};
}

[[noreturn]] void too_many() {
  PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)",
               static_cast<Py_ssize_t>(3));
  throw PythonErrorPending{};
}

// Unpacks a shape into (height, width, third); the third is dropped. A
// tuple or list is taken by length; anything else is walked as an
// iterable, drawing at most one entry beyond the third.
std::pair<PyRef, PyRef> unpack_shape(PyObject* shape) {
  if (PyTuple_Check(shape) || PyList_Check(shape)) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(shape);
    // A picture without a channel axis stops here: a shape of (480, 640) has n = 2 and raises
    // ValueError.
    if (n < 3) need_more(n);
    if (n > 3) too_many();
    return {PyRef::borrowed(PySequence_Fast_GET_ITEM(shape, 0)),
            PyRef::borrowed(PySequence_Fast_GET_ITEM(shape, 1))};
  }
  PyRef it = check(PyObject_GetIter(shape));
  PyRef items[3];
  for (Py_ssize_t k = 0; k < 3; ++k) {
    items[k] = PyRef(PyIter_Next(it.get()));
    if (!items[k]) {
      // PyIter_Next returns NULL both at the end and on failure; only the error indicator tells
      // them apart, so it is read before the shape is called too short.
      if (PyErr_Occurred()) throw PythonErrorPending{};
      need_more(k);
    }
  }
  PyRef extra(PyIter_Next(it.get()));
  if (extra) too_many();
  if (PyErr_Occurred()) throw PythonErrorPending{};
  return {items[0], items[1]};
}

std::int64_t as_int64(PyObject* number) {
  PyRef index = check(PyNumber_Index(number));
  const long long v = PyLong_AsLongLong(index.get());
  // -1 is a valid value as well as the failure mark, so the error indicator decides.
  if (v == -1 && PyErr_Occurred()) throw PythonErrorPending{};
  return v;
}

PyRef tile_picture(PyObject* globals, PyObject* img, PyObject* splits) {
  PyRef imgs = check(PyDict_New());
  PyRef poses = check(PyDict_New());

  PyRef np = global(globals, "np");
  PyRef shape = check(PyObject_CallMethod(np.get(), "shape", "(O)", img));
  auto [img_h, img_w] = unpack_shape(shape.get());

  // Any host integer (int, bool, numpy integers) is a count; other types
  // are refused by the host's index conversion with its TypeError.
  PyRef count = check(PyNumber_Index(splits));
  // Division comes before the test on the count's sign: with integer sizes a count of 0 raises
  // ZeroDivisionError here, while -2 gets through and returns two empty dicts below. A width of
  // 1000 and a count of 3 give boxes 333 wide.
  PyRef box_w = check(PyNumber_FloorDivide(img_w.get(), count.get()));
  PyRef box_h = check(PyNumber_FloorDivide(img_h.get(), count.get()));

  int overflow = 0;
  // A count too large for 64 bits does not raise here: overflow becomes 1 or -1, so the sign is
  // still known and a huge negative count also returns empty dicts.
  const long long n = PyLong_AsLongLongAndOverflow(count.get(), &overflow);
  if (n == -1 && PyErr_Occurred()) throw PythonErrorPending{};
  if (overflow < 0 || (overflow == 0 && n <= 0)) {
    return check(PyTuple_Pack(2, imgs.get(), poses.get()));
  }
  if (overflow > 0) {
    throw OverflowError("a count of tiles beyond 64 bits cannot be held");
  }
  const Grid grid =
      Grid::with_boxes(n, as_int64(box_w.get()), as_int64(box_h.get()));
  // The result is not used; the call gets the cost per tile before the first tile is built. A
  // count of 1000 means 1,000,000 tiles, or 512,000,000 bytes by this estimate.
  grid.checked_tile_count(kBytesPerTile);

  PyRef full = check(PySlice_New(nullptr, nullptr, nullptr));
  for (std::int64_t r = 0; r < n; ++r) {
    for (std::int64_t c = 0; c < n; ++c) {
      const TilePosition pos = grid.position(r, c);
      PyRef x1 = host::integer(pos.x1), y1 = host::integer(pos.y1);
      PyRef x2 = host::integer(pos.x2), y2 = host::integer(pos.y2);
      // The first axis of the picture is its height, so the y slice leads the key although
      // positions are stored as x1, y1, x2, y2.
      PyRef rows = check(PySlice_New(y1.get(), y2.get(), nullptr));
      PyRef cols = check(PySlice_New(x1.get(), x2.get(), nullptr));
      PyRef key = check(PyTuple_Pack(3, rows.get(), cols.get(), full.get()));
      PyRef tile = check(PyObject_GetItem(img, key.get()));
      PyRef position =
          check(PyTuple_Pack(4, x1.get(), y1.get(), x2.get(), y2.get()));
      PyRef idx = host::integer(grid.index(r, c));
      check_status(PyDict_SetItem(imgs.get(), idx.get(), tile.get()));
      check_status(PyDict_SetItem(poses.get(), idx.get(), position.get()));
    }
  }
  return check(PyTuple_Pack(2, imgs.get(), poses.get()));
}

// --- the type ---

PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto* f = reinterpret_cast<SplitImg*>(self);
  Bound b;
  // Both stages catch everything, because a C++ exception must not unwind into the interpreter's C
  // code; a NULL result tells the host of the failure.
  try {
    b = bind_arguments(args, kwargs);
  } catch (...) {
    report_current_exception(nullptr);
    add_frame("morvell.split_img", kBindingLine);
    return nullptr;
  }
  try {
    return tile_picture(f->globals, b.img.get(), b.splits.get()).release();
  } catch (...) {
    report_current_exception(
        PyRef::borrowed(PyDict_GetItemString(f->globals, "ET")).get());
    add_frame("morvell.split_img", kTilerLine);
    return nullptr;
  }
}

// Untracking comes first: releasing a member can start a collection, which must not visit a
// half-cleared object.
void dealloc(PyObject* self) {
  auto* f = reinterpret_cast<SplitImg*>(self);
  PyObject_GC_UnTrack(self);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->code);
  Py_CLEAR(f->module_name);
  Py_TYPE(self)->tp_free(self);
}

// The module's globals hold this object and it holds them, a cycle that reference counts alone
// cannot free, so each owned member is shown to the collector.
int traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<SplitImg*>(self);
  Py_VISIT(f->globals);
  Py_VISIT(f->code);
  Py_VISIT(f->module_name);
  return 0;
}

// Breaks such a cycle. Py_CLEAR empties the field before it drops the reference, so code run by
// the release finds NULL and not a dying object.
int clear(PyObject* self) {
  auto* f = reinterpret_cast<SplitImg*>(self);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->code);
  Py_CLEAR(f->module_name);
  return 0;
}

PyObject* repr(PyObject*) {
  return PyUnicode_FromString("<morvell function split_img>");
}

PyObject* get_name(PyObject*, void*) { return PyUnicode_FromString(kName); }
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_code(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<SplitImg*>(self)->code);
}
PyObject* get_globals(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<SplitImg*>(self)->globals);
}
PyObject* get_module(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<SplitImg*>(self)->module_name);
}

PyGetSetDef kGetSet[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_name, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_none, nullptr, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"func_code", get_code, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"func_globals", get_globals, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Zero-initialised; filled in by ready_split_img_type().
PyTypeObject kSplitImgType;

}  // namespace

int ready_split_img_type() {
  PyTypeObject& t = kSplitImgType;
  if (t.tp_name == nullptr) {
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
    t.tp_name = "morvell.function";
    t.tp_basicsize = sizeof(SplitImg);
    t.tp_dealloc = dealloc;
    t.tp_repr = repr;
    t.tp_call = call;
    // The GC flag demands a traverse slot and allocation through PyObject_GC_New. tp_new stays
    // null, so the host cannot create instances by calling the type.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = traverse;
    t.tp_clear = clear;
    t.tp_getset = kGetSet;
  }
  return PyType_Ready(&t);
}

// Needs ready_split_img_type to have succeeded. PyObject_GC_New leaves the members uninitialised,
// so all three are set before the object is tracked, as a collection may traverse it from then on.
// The returned PyRef takes over the reference made by the allocation.
PyRef make_split_img(PyObject* globals, PyObject* code, PyObject* module_name) {
  auto* f = PyObject_GC_New(SplitImg, &kSplitImgType);
  if (f == nullptr) throw PythonErrorPending{};
  f->globals = Py_NewRef(globals);
  f->code = Py_NewRef(code);
  f->module_name = Py_NewRef(module_name);
  PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
  return PyRef(reinterpret_cast<PyObject*>(f));
}

}  // namespace morvell::binding
