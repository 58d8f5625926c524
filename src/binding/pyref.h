// Owned references to host objects, and the exception that carries a host
// error already set.
//
// A PyRef owns one reference and releases it on every path. Calls that can
// fail go through check(), which turns a NULL result (host error pending)
// into a PythonErrorPending exception; the entry points catch it and return
// to the host with the error still set. This is the only code besides the
// rest of src/binding that sees Python.h.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace morvell::binding {

// Thrown when a host call failed and left its error set.
struct PythonErrorPending {};

class PyRef {
 public:
  PyRef() = default;
  // Takes ownership of a new reference (may be NULL).
  explicit PyRef(PyObject* owned) : p_(owned) {}
  static PyRef borrowed(PyObject* p) {
    Py_XINCREF(p);
    return PyRef(p);
  }
  PyRef(const PyRef& o) : p_(o.p_) { Py_XINCREF(p_); }
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// A new reference from a host call, or PythonErrorPending when it failed.
inline PyRef check(PyObject* result) {
  if (result == nullptr) throw PythonErrorPending{};
  return PyRef(result);
}

// A status from a host call (-1 on failure).
inline void check_status(int status) {
  if (status < 0) throw PythonErrorPending{};
}

}  // namespace morvell::binding
