/*
 * Reads host arrays element by element through the buffer protocol and makes new numpy arrays to
 * be filled in place. An ArrayIn borrows the memory of an exporter, or of what numpy.asarray makes
 * of a list, and reduces its dtype to one letter, which with the item size decides how real() and
 * integer() decode the bytes that at() locates. Those readers check no bounds, so the shape has to
 * be settled first, as rows() does. Where float64_data() or int64_data() gives nullptr, the
 * element readers still work.
 */
#include "binding/arrays.h"

#include <cstring>

#include "binding/host.h"
#include "host/errors.h"

namespace morvell::binding {

namespace {

// The dtype's name as numpy says it, else the buffer's format.
std::string dtype_name(PyObject* array, const char* format) {
  PyRef dtype(PyObject_GetAttrString(array, "dtype"));
  if (dtype) {
    PyRef text(PyObject_Str(dtype.get()));
    if (text) {
      const char* utf8 = PyUnicode_AsUTF8(text.get());
      if (utf8 != nullptr) return utf8;
    }
  }
  // Whichever step failed, its error must not stay pending while the caller builds a TypeError
  // from the fallback name.
  PyErr_Clear();
  return format != nullptr ? format : "?";
}

// Writes a shape as Python prints a tuple: (5,) for one axis, (3, 5) for two, () for none.
std::string shape_text(const Py_buffer& view) {
  std::string s = "(";
  for (int k = 0; k < view.ndim; ++k) {
    if (k > 0) s += ", ";
    s += std::to_string(view.shape[k]);
  }
  return s + (view.ndim == 1 ? ",)" : ")");
}

// 'f', 'i' or 'u' for a buffer format of one native real number, else 0.
char number_kind(const char* format, Py_ssize_t itemsize) {
  if (format == nullptr) return 'u';  // plain bytes
  // Only one prefix is skipped, so "<d" is read as "d", while big-endian ">d" keeps its prefix and
  // fails the one-letter test below, as do records and complex "Zd".
  if (*format == '@' || *format == '=' || *format == '<') ++format;
  if (format[0] == '\0' || format[1] != '\0') return 0;
  // The letter settles only float, signed or unsigned. The width is taken from itemsize, since 'l'
  // may be 4 or 8 bytes.
  switch (format[0]) {
    case 'f':
    case 'd':
      return 'f';
    case 'b':
    case 'h':
    case 'i':
    case 'l':
    case 'q':
    case 'n':
      return itemsize <= 8 ? 'i' : 0;
    case 'B':
    case 'H':
    case 'I':
    case 'L':
    case 'Q':
    case 'N':
      return itemsize <= 8 ? 'u' : 0;
    default:
      return 0;
  }
}

template <class T>
T load(const char* p) {
  // Copied because a strided element may be unaligned, where reading through a cast pointer would
  // be undefined.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

ArrayIn::ArrayIn(PyObject* obj, std::string where) : where_(std::move(where)) {
  if (PyObject_CheckBuffer(obj)) {
    owner_ = PyRef::borrowed(obj);
  } else {
    PyRef np = numpy_module();
    // The parentheses keep `obj` a single argument: with a bare "O" the tuple (1, 2) would be
    // spread into asarray(1, 2).
    owner_ = PyRef(PyObject_CallMethod(np.get(), "asarray", "(O)", obj));
    if (!owner_) {
      // A ragged list: numpy's words, with the argument named.
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw PythonErrorPending{};
      PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
      // The fetch hands over three references and leaves no error pending, so that PyObject_Str()
      // can run. `value` is released by hand once its text is made.
      PyErr_Fetch(&type, &value, &traceback);
      const PyRef owned_type(type), owned_traceback(traceback);
      const PyRef message(value != nullptr ? PyObject_Str(value) : nullptr);
      Py_XDECREF(value);
      const char* text = message ? PyUnicode_AsUTF8(message.get()) : nullptr;
      PyErr_Clear();
      throw ValueError(where_ + " is not an array of numbers: " +
                       (text != nullptr ? text : "?"));
    }
  }
  check_status(PyObject_GetBuffer(owner_.get(), &view_, PyBUF_RECORDS_RO));
  held_ = true;
  kind_ = number_kind(view_.format, view_.itemsize);
  if (kind_ == 0) {
    throw TypeError(where_ + " must hold real numbers (a float or integer " +
                    "dtype), not " + dtype_name(owner_.get(), view_.format));
  }
}

ArrayIn::~ArrayIn() {
  if (held_) PyBuffer_Release(&view_);
}

std::string ArrayIn::name() const {
  const std::size_t colon = where_.rfind(": ");
  return colon == std::string::npos ? where_ : where_.substr(colon + 2);
}

Py_ssize_t ArrayIn::rows(Py_ssize_t cols) const {
  if (cols == 0) {
    if (view_.ndim == 1) return view_.shape[0];
    throw ValueError(where_ + " must have shape (N,), not " +
                     shape_text(view_));
  }
  if (view_.ndim == 2 && view_.shape[1] == cols) return view_.shape[0];
  // An empty list becomes an array of shape (0,), which counts as zero rows of whatever width is
  // asked for.
  if (view_.ndim == 1 && view_.shape[0] == 0) return 0;
  throw ValueError(where_ + " must have shape (N, " + std::to_string(cols) +
                   "), not " + shape_text(view_));
}

const double* ArrayIn::float64_data() const {
  if (kind_ != 'f' || view_.itemsize != 8) return nullptr;
  // Walks from the last axis, growing the stride C order requires: shape (3, 4) needs 8, then 32.
  // An axis of length 0 or 1 is never stepped along, so its stride is not compared.
  Py_ssize_t stride = 8;
  for (int axis = view_.ndim - 1; axis >= 0; --axis) {
    if (view_.shape[axis] > 1 && view_.strides[axis] != stride) return nullptr;
    stride *= view_.shape[axis];
  }
  return static_cast<const double*>(view_.buf);
}

const std::int64_t* ArrayIn::int64_data() const {
  // uint64 has the same width but is turned away, since its upper half would read as negative
  // numbers.
  if (kind_ != 'i' || view_.itemsize != 8) return nullptr;
  if (view_.ndim != 1 || (view_.shape[0] > 1 && view_.strides[0] != 8)) {
    return nullptr;
  }
  return static_cast<const std::int64_t*>(view_.buf);
}

const char* ArrayIn::at(Py_ssize_t i, Py_ssize_t j) const {
  // `buf` points at element (0, 0) even when a stride is negative, as in a reversed view, so
  // adding the offsets is enough. Axes the array lacks ignore their index.
  const char* p = static_cast<const char*>(view_.buf);
  if (view_.ndim >= 1) p += i * view_.strides[0];
  if (view_.ndim >= 2) p += j * view_.strides[1];
  return p;
}

double ArrayIn::real(Py_ssize_t i, Py_ssize_t j) const {
  const char* p = at(i, j);
  const Py_ssize_t size = view_.itemsize;
  if (kind_ == 'f') {
    return size == 8 ? load<double>(p) : static_cast<double>(load<float>(p));
  }
  if (kind_ == 'u') {
    switch (size) {
      case 1:
        return load<std::uint8_t>(p);
      case 2:
        return load<std::uint16_t>(p);
      case 4:
        return load<std::uint32_t>(p);
      default:
        return static_cast<double>(load<std::uint64_t>(p));
    }
  }
  // Signed values go through integer(), which calls back here only for floats and narrow unsigned
  // values, so the two cannot recurse endlessly.
  return static_cast<double>(integer(i, j));
}

std::int64_t ArrayIn::integer(Py_ssize_t i, Py_ssize_t j) const {
  const char* p = at(i, j);
  switch (kind_) {
    case 'f': {
      // Truncated; NaN gives 0 and values beyond 64 bits the nearest end.
      const double v = real(i, j);
      if (!(v == v)) return 0;
      // The limits lie just inside 2^63 (about 9.223e18), because casting a double outside the
      // int64 range is undefined.
      if (v >= 9.2e18) return INT64_MAX;
      if (v <= -9.2e18) return INT64_MIN;
      return static_cast<std::int64_t>(v);
    }
    case 'u':
      if (view_.itemsize == 8) {
        // Clamped, not wrapped: 2^63 gives INT64_MAX where a plain cast would turn negative.
        const std::uint64_t v = load<std::uint64_t>(p);
        return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                         : std::int64_t(v);
      }
      // At most 32 bits wide here, so the trip through double is exact.
      return static_cast<std::int64_t>(real(i, j));
    default:
      switch (view_.itemsize) {
        case 1:
          return load<std::int8_t>(p);
        case 2:
          return load<std::int16_t>(p);
        case 4:
          return load<std::int32_t>(p);
        default:
          return load<std::int64_t>(p);
      }
  }
}

// If the request fails the constructor throws and the destructor does not run, so a buffer never
// obtained is not released.
WritableBuffer::WritableBuffer(PyObject* array) {
  check_status(
      PyObject_GetBuffer(array, &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS));
}

PyRef empty_array(const char* dtype, const std::vector<Py_ssize_t>& shape) {
  PyRef np = numpy_module();
  PyRef dims = check(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
  for (std::size_t k = 0; k < shape.size(); ++k) {
    // The tuple takes over the reference, hence release(); a PyRef that kept it would drop it a
    // second time.
    PyTuple_SET_ITEM(dims.get(), static_cast<Py_ssize_t>(k),
                     host::integer(shape[k]).release());
  }
  return check(
      PyObject_CallMethod(np.get(), "empty", "(Os)", dims.get(), dtype));
}

PyRef numpy_module() { return check(PyImport_ImportModule("numpy")); }

}  // namespace morvell::binding
