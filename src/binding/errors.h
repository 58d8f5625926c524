// Reporting failures to the host.
//
// set_host_error() is the one place where the core's error kinds become the
// host's exception classes. report_current_exception() is called from a
// catch block at every entry point from the host, so that no C++ exception
// ever crosses into the interpreter. add_frame() adds a traceback frame in
// the file "morvell" to the pending error.
#pragma once

#include "binding/pyref.h"
#include "host/errors.h"

namespace morvell::binding {

// Sets the host's error for `error`. `et_module` is the module bound as
// ET, whose ParseError stands for XML parse errors (NULL: SyntaxError).
void set_host_error(const Error& error, PyObject* et_module);

// Sets the host's error for the exception being handled, whatever it is;
// PythonErrorPending leaves the error already set.
void report_current_exception(PyObject* et_module);

// Adds a frame `function` in the file "morvell" at `line` to the pending
// error.
void add_frame(const char* function, int line);

}  // namespace morvell::binding
