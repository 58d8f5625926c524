// The morvell program: hosts the interpreter, registers the module as built
// in, marks it as the main program and imports it, so that its start-up
// runs the driver on the program's arguments. A failure prints the host's
// traceback and exits with status 1.
#include <cstdio>
#include <cstring>

#include "binding/module.h"

namespace {

constexpr const char* kUsage =
    "usage: morvell IN_DIR OUT_DIR SPLITS [NAMES_FILE]\n"
    "\n"
    "Cuts every picture of the Pascal VOC dataset IN_DIR (JPEGImages/*.jpg,\n"
    "Annotations/*.xml) into SPLITS x SPLITS tiles and writes each tile that\n"
    "keeps a box, with its clipped annotation, to OUT_DIR. NAMES_FILE lists\n"
    "the samples, one per line; without it every entry of IN_DIR/Annotations\n"
    "is a sample.\n";

constexpr const char* kVersion = "morvell 0.1.0\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 ||
                    std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs(kVersion, stdout);
    return 0;
  }

  if (PyImport_AppendInittab("morvell", PyInit_morvell) < 0) return 1;
  morvell::binding::set_module_is_main(1);

  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // The arguments are the driver's, not the interpreter's options.
  config.parse_argv = 0;
  PyStatus status = PyConfig_SetBytesArgv(&config, argc, argv);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    Py_ExitStatusException(status);
  }

  int exit_code = 0;
  PyObject* module = PyImport_ImportModule("morvell");
  if (module == nullptr) {
    PyErr_Print();
    exit_code = 1;
  }
  Py_XDECREF(module);
  if (Py_FinalizeEx() < 0 && exit_code == 0) exit_code = 120;
  return exit_code;
}
