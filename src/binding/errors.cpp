/*
 * Turns C++ exceptions into pending Python errors. report_current_exception() rethrows what is
 * being handled and sorts it by type; the core's own errors go on to set_host_error(), which
 * builds OSError and parse errors with their extra fields and maps the rest by kind. Frames are
 * added last, since they attach to an error already set.
 */
#include "binding/errors.h"

#include <exception>
#include <new>

#include "binding/host.h"

namespace morvell::binding {

namespace {

PyObject* exception_class(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kIndex:
      return PyExc_IndexError;
    case ErrorKind::kValue:
      return PyExc_ValueError;
    case ErrorKind::kType:
      return PyExc_TypeError;
    case ErrorKind::kAttribute:
      return PyExc_AttributeError;
    case ErrorKind::kOS:
      return PyExc_OSError;
    case ErrorKind::kZeroDivision:
      return PyExc_ZeroDivisionError;
    case ErrorKind::kXmlParse:
      return PyExc_SyntaxError;
    case ErrorKind::kMemory:
      return PyExc_MemoryError;
    case ErrorKind::kOverflow:
      return PyExc_OverflowError;
    case ErrorKind::kRuntime:
      return PyExc_RuntimeError;
    case ErrorKind::kLookup:
      return PyExc_LookupError;
    case ErrorKind::kUsage:
      return PyExc_ValueError;
  }
  // Reached only by a value outside the cases above.
  return PyExc_RuntimeError;
}

// OSError(errno, strerror, filename): the host picks the subclass for the
// errno (FileNotFoundError, PermissionError, ...).
void set_os_error(const OSError& e) {
  PyRef filename = host::text(e.path());
  PyRef exc =
      check(PyObject_CallFunction(PyExc_OSError, "isO", e.error_number(),
                                  e.strerror().c_str(), filename.get()));
  // The type is read from the instance because calling OSError may return a subclass: ENOENT
  // yields a FileNotFoundError.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
}

// ET.ParseError(message) with its position (line, column).
void set_parse_error(const XmlParseError& e, PyObject* et_module) {
  PyRef cls;
  if (et_module != nullptr) {
    cls = PyRef(PyObject_GetAttrString(et_module, "ParseError"));
    // A module without ParseError falls back to SyntaxError, and the failed lookup must not stay
    // pending during the calls below.
    if (!cls) PyErr_Clear();
  }
  if (!cls) cls = PyRef::borrowed(PyExc_SyntaxError);
  PyRef message = host::text(e.what());
  PyRef exc = check(PyObject_CallOneArg(cls.get(), message.get()));
  PyRef position = check(Py_BuildValue("(ll)", e.line(), e.column()));
  check_status(PyObject_SetAttrString(exc.get(), "position", position.get()));
  PyErr_SetObject(cls.get(), exc.get());
}

}  // namespace

void set_host_error(const Error& error, PyObject* et_module) {
  try {
    // The two classes with extra fields are recognised by type first; the kind alone would lose
    // the path or position.
    if (const auto* os = dynamic_cast<const OSError*>(&error)) {
      set_os_error(*os);
    } else if (const auto* xml = dynamic_cast<const XmlParseError*>(&error)) {
      set_parse_error(*xml, et_module);
    } else {
      PyRef message = host::text(error.what());
      PyErr_SetObject(exception_class(error.kind()), message.get());
    }
  } catch (const PythonErrorPending&) {
    // Building the exception failed; its own error stays set.
  }
}

void report_current_exception(PyObject* et_module) {
  try {
    // Valid only while an exception is being handled; elsewhere a bare throw ends the process.
    throw;
  } catch (const PythonErrorPending&) {
    // The host requires an error to be set whenever a call reports failure, so a lost one is
    // replaced.
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "morvell: error lost");
    }
  } catch (const Error& e) {
    set_host_error(e, et_module);
    // Each added frame goes outside those before it, so the first name ends up innermost, nearest
    // the message in a printed traceback.
    for (const std::string& frame : e.frames()) add_frame(frame.c_str(), 1);
  } catch (const std::bad_alloc&) {
    // Has to precede std::exception, its base class, or memory failures would become RuntimeError.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "morvell: unknown failure");
  }
}

void add_frame(const char* function, int line) {
  // A private CPython function, as its underscore shows, so its presence and signature may change
  // between host versions.
  _PyTraceback_Add(function, "morvell", line);
}

}  // namespace morvell::binding
