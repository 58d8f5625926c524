// The callable split_img(img, splits) offered to the host.
//
// An object of its own type with the attributes of a host function
// (__name__, __qualname__, __module__, __doc__, __defaults__, __code__ /
// func_code, __globals__ / func_globals). A call binds img and splits by
// position or keyword, then cuts img into its grid: numpy's shape of img
// gives height and width, and every tile is img indexed by a 3-tuple of
// slices, so numpy returns views that share the picture's buffer. It
// returns (imgs, poses), two new dicts keyed by tile index.
//
// Errors are the host's exceptions with a frame "morvell.split_img".
#pragma once

#include "binding/pyref.h"

namespace morvell::binding {

// Makes the callable's type ready with the host (start-up step 3).
// Returns -1 with an error set on failure.
int ready_split_img_type();

// A new split_img bound to the module's globals, reporting `code` as its
// code object and `module_name` as its __module__.
PyRef make_split_img(PyObject* globals, PyObject* code, PyObject* module_name);

}  // namespace morvell::binding
