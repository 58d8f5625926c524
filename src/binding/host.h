// What differs between the host versions morvell can be built for, kept in
// one place. This build is for CPython 3.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "binding/pyref.h"

namespace morvell::binding::host {

// The module that holds the builtins.
inline constexpr const char* kBuiltinsModule = "builtins";

// The level passed to __import__: absolute imports only.
inline constexpr int kImportLevel = 0;

// The build's version as "major.minor".
inline constexpr const char* kBuildVersion =
    Py_STRINGIFY(PY_MAJOR_VERSION) "." Py_STRINGIFY(PY_MINOR_VERSION);

// True when `key` is a keyword name: a str or an instance of a subtype.
// Python 3's names are str only; a bytes key is refused as the host itself
// refuses it.
inline bool is_keyword_string(PyObject* key) { return PyUnicode_Check(key); }

// True when the keyword name `key` equals the ASCII `name`.
inline bool keyword_equals(PyObject* key, const char* name) {
  return PyUnicode_CompareWithASCIIString(key, name) == 0;
}

// The keyword name as UTF-8 for messages.
inline std::string keyword_text(PyObject* key) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

// A host int.
inline PyRef integer(std::int64_t v) { return check(PyLong_FromLongLong(v)); }

// NameError for a name found neither among the module's globals nor the
// builtins, in the host's words.
[[noreturn]] inline void name_error(const char* name) {
  PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", name);
  throw PythonErrorPending{};
}

// A path or name (bytes in the core) as the host's str, decoded as the
// file system encoding does, so any bytes survive the round trip.
inline PyRef text(const std::string& bytes) {
  return check(PyUnicode_DecodeFSDefaultAndSize(
      bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

// A host str as bytes for the core: the inverse of text().
inline std::string bytes_of(PyObject* str) {
  if (PyBytes_Check(str)) {
    return std::string(PyBytes_AS_STRING(str),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(str)));
  }
  PyRef encoded = check(PyUnicode_EncodeFSDefault(str));
  return std::string(PyBytes_AS_STRING(encoded.get()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
}

}  // namespace morvell::binding::host
