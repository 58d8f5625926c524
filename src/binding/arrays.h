// Numeric arrays between the host and the core, through the buffer
// protocol, so that the module needs no compile-time numpy.
//
// An ArrayIn holds a host array for reading: numpy arrays (and any object
// that exports a buffer) are read in place, through their strides, without
// a copy; anything else (a list, a tuple) goes through numpy.asarray first.
// Only real numbers are read: float16, complex, bool, object and text
// arrays are refused with a TypeError naming the argument and its dtype.
// Its elements may be read while the GIL is released, since the exporter
// cannot free or resize memory it has lent; the ArrayIn itself must be made
// and destroyed with the GIL held.
//
// new_array() makes a C-contiguous numpy array and fills it through its
// buffer. ReleasedGil releases the GIL for a scope; host objects must not be
// touched inside it.
//
// Errors: TypeError or ValueError with the function and argument named
// ("merge(): boxes must have shape (N, 4), not (3, 5)"); PythonErrorPending
// for a host call that failed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "binding/pyref.h"

namespace morvell::binding {

class ArrayIn {
 public:
  // Reads `obj` as an array; `where` names it in messages ("merge():
  // boxes").
  ArrayIn(PyObject* obj, std::string where);
  ~ArrayIn();
  ArrayIn(const ArrayIn&) = delete;
  ArrayIn& operator=(const ArrayIn&) = delete;

  const std::string& where() const { return where_; }
  // The argument's own name: where() after its last ": " ("boxes").
  std::string name() const;
  int ndim() const { return view_.ndim; }
  Py_ssize_t dim(int axis) const { return view_.shape[axis]; }
  // True for an integer dtype.
  bool is_integer() const { return kind_ == 'i' || kind_ == 'u'; }

  // Refuses any other shape: `cols` > 0 wants (N, cols), an empty 1-D
  // array being taken as (0, cols); `cols` == 0 wants (N,). Returns N.
  Py_ssize_t rows(Py_ssize_t cols) const;

  // Element (i) of a 1-D array, (i, j) of a 2-D one, as a double (an
  // integer beyond 2^53 rounds) or as an integer (a float is truncated;
  // callers check is_integer() where that matters).
  double real(Py_ssize_t i, Py_ssize_t j = 0) const;
  // The elements in place where the array is float64 in C order (the
  // common case, read without a conversion each), else nullptr.
  const double* float64_data() const;
  // The same for int64 in C order.
  const std::int64_t* int64_data() const;
  std::int64_t integer(Py_ssize_t i, Py_ssize_t j = 0) const;

 private:
  const char* at(Py_ssize_t i, Py_ssize_t j) const;

  std::string where_;
  PyRef owner_;  // the array read: `obj` or numpy.asarray(obj)
  Py_buffer view_{};
  bool held_ = false;
  char kind_ = 0;  // 'f' float, 'i' signed, 'u' unsigned integer
};

// A new numpy array of `dtype` ("float64", "int64", "bool") and `shape`;
// fill(data) writes its elements in C order (8 bytes each for float64 and
// int64, 1 for bool).
template <class F>
PyRef new_array(const char* dtype, const std::vector<Py_ssize_t>& shape,
                F&& fill);

// numpy, imported (the host caches it).
PyRef numpy_module();

// Releases the GIL from construction to destruction.
class ReleasedGil {
 public:
  ReleasedGil() : state_(PyEval_SaveThread()) {}
  ~ReleasedGil() { PyEval_RestoreThread(state_); }
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;

 private:
  PyThreadState* state_;
};

// The buffer of a new C-contiguous array, written by new_array().
class WritableBuffer {
 public:
  explicit WritableBuffer(PyObject* array);
  ~WritableBuffer() { PyBuffer_Release(&view_); }
  WritableBuffer(const WritableBuffer&) = delete;
  WritableBuffer& operator=(const WritableBuffer&) = delete;
  void* data() const { return view_.buf; }

 private:
  Py_buffer view_{};
};

PyRef empty_array(const char* dtype, const std::vector<Py_ssize_t>& shape);

template <class F>
PyRef new_array(const char* dtype, const std::vector<Py_ssize_t>& shape,
                F&& fill) {
  PyRef array = empty_array(dtype, shape);
  {
    const WritableBuffer buffer(array.get());
    fill(buffer.data());
  }
  return array;
}

}  // namespace morvell::binding
