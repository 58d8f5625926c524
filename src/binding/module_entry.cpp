// The extension module's only export is PyInit_morvell, defined with the
// start-up in module.cpp; this file makes the linker keep it.
#include "binding/module.h"

extern "C" PyMODINIT_FUNC morvell_module_entry_anchor(void);
PyMODINIT_FUNC morvell_module_entry_anchor(void) { return PyInit_morvell(); }
