// The morvell program: hosts the interpreter, registers the module as built
// in, marks it as the main program and imports it, so that its start-up
// runs the driver on the program's arguments. A failure prints the host's
// traceback and exits with status 1.
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "binding/module.h"

namespace {

constexpr const char* kUsage =
    "usage: morvell [--jobs N] [--] IN_DIR OUT_DIR SPLITS [NAMES_FILE]\n"
    "\n"
    "Cuts every picture of the Pascal VOC dataset IN_DIR (JPEGImages/*.jpg,\n"
    "Annotations/*.xml) into SPLITS x SPLITS tiles and writes each tile that\n"
    "keeps a box, with its clipped annotation, to OUT_DIR. NAMES_FILE lists\n"
    "the samples, one per line; without it every entry of IN_DIR/Annotations\n"
    "is a sample.\n"
    "\n"
    "  --jobs N  worker threads (default: every core this process may use;\n"
    "            1 runs the plain sequential pass)\n"
    "  --        ends the options\n";

constexpr const char* kVersion = "morvell 0.1.0\n";

int cores_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return 1;
}

// A --jobs value: a whole number from 1 to 1024, or -1.
int parse_jobs(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 1 || v > 1024) {
    return -1;
  }
  return static_cast<int>(v);
}

// Takes the program's options out of the arguments, leaving the driver's
// positions as they are; "--" ends the options and is dropped.
bool take_options(int argc, char** argv, std::vector<char*>* rest, int* jobs) {
  rest->push_back(argv[0]);
  bool options = true;
  for (int k = 1; k < argc; ++k) {
    const char* a = argv[k];
    if (options && std::strcmp(a, "--") == 0) {
      options = false;
      continue;
    }
    if (options &&
        (std::strcmp(a, "--jobs") == 0 || std::strncmp(a, "--jobs=", 7) == 0)) {
      const char* value = a[6] == '=' ? a + 7 : (k + 1 < argc ? argv[++k] : "");
      *jobs = parse_jobs(value);
      if (*jobs < 0) {
        std::fprintf(stderr,
                     "morvell: --jobs takes a whole number from 1 to 1024, "
                     "not '%s'\n",
                     value);
        return false;
      }
      continue;
    }
    rest->push_back(argv[k]);
  }
  return true;
}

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

  std::vector<char*> args;
  int jobs = cores_available();
  if (!take_options(argc, argv, &args, &jobs)) return 2;

  if (PyImport_AppendInittab("morvell", PyInit_morvell) < 0) return 1;
  morvell::binding::set_module_is_main(1);
  morvell::binding::set_driver_jobs(jobs);

  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // The arguments are the driver's, not the interpreter's options.
  config.parse_argv = 0;
  PyStatus status = PyConfig_SetBytesArgv(
      &config, static_cast<Py_ssize_t>(args.size()), args.data());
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
