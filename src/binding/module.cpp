#include "binding/module.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "binding/errors.h"
#include "binding/host.h"
#include "binding/split_img.h"
#include "driver/driver.h"
#include "driver/run_summary.h"
#include "host/console.h"
#include "host/errors.h"

namespace morvell::binding {

namespace {

int module_is_main = 0;
int driver_jobs = 1;
Recipe driver_recipe;
std::optional<std::string> usage_error;

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "morvell",  // name
    nullptr,    // no documentation
    -1,         // no per-module state; one instance per process
    nullptr,    // an empty method table
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Module state: written during start-up only, read-only afterwards, kept for
// the life of the process.
struct State {
  PyObject* module = nullptr;
  PyObject* globals = nullptr;
  PyObject* builtins = nullptr;
  PyObject* open = nullptr;
  PyObject* range = nullptr;
  PyObject* empty_tuple = nullptr;
  PyObject* empty_bytes = nullptr;
  PyObject* empty_str = nullptr;
  PyObject* code = nullptr;
} state;

// The line each start-up step reports in its "init morvell" frame.
int current_step = 0;

// Progress lines through the host's sys.stdout, looked up at each line. As
// the host's print does, a sys.stdout of None (standard output closed when
// the process started) prints nothing, and a missing one is an error.
class HostConsole : public Console {
 public:
  void print_line(std::string_view line) override {
    PyObject* out = PySys_GetObject("stdout");  // borrowed
    if (out == Py_None) return;
    if (out == nullptr) {
      PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
      throw PythonErrorPending{};
    }
    PyRef keep = PyRef::borrowed(out);
    PyRef text = host::text(std::string(line));
    check_status(PyFile_WriteObject(text.get(), out, Py_PRINT_RAW));
    check_status(PyFile_WriteString("\n", out));
  }
};

void set_global(const char* name, PyRef value) {
  check_status(PyDict_SetItemString(state.globals, name, value.get()));
}

PyRef str_list(const std::vector<std::string>& items) {
  PyRef list = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t k = 0; k < items.size(); ++k) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k),
                    host::text(items[k]).release());
  }
  return list;
}

// The driver's named values as module globals, as a driver running at
// module level leaves them.
void store_driver_values(const DriverResult& r) {
  const Layout& l = r.layout;
  set_global("in_dir", host::text(l.in_dir));
  set_global("out_dir", host::text(l.out_dir));
  set_global("splits", host::integer(l.splits));
  set_global("names", str_list(l.names));
  set_global("jpg_in_dir", host::text(l.jpg_in_dir));
  set_global("xml_in_dir", host::text(l.xml_in_dir));
  set_global("jpg_out_dir", host::text(l.jpg_out_dir));
  set_global("xml_out_dir", host::text(l.xml_out_dir));
  const PassValues& v = r.pass;
  set_global("num", host::integer(v.num));
  if (v.has_sample) {
    set_global("i", host::integer(v.i));
    set_global("name", host::text(v.name));
    set_global("ext", host::text(v.ext));
    set_global("jpg_in_file", host::text(v.jpg_in_file));
    set_global("splits_num", host::integer(v.splits_num));
  }
  if (v.has_tile) {
    set_global("idx", host::integer(v.idx));
    set_global("x1", host::integer(v.position.x1));
    set_global("y1", host::integer(v.position.y1));
    set_global("x2", host::integer(v.position.x2));
    set_global("y2", host::integer(v.position.y2));
    set_global("xml_in_file", host::text(v.xml_in_file));
  }
  if (v.has_written) {
    set_global("new_name", host::text(v.new_name));
    set_global("xml_out_file", host::text(v.xml_out_file));
    set_global("jpg_out_file", host::text(v.jpg_out_file));
  }
}

// Step 12's driver: the command line from the host's sys.argv, progress
// through sys.stdout, and the host's pending signals checked between tiles
// so that Ctrl-C stops the run with KeyboardInterrupt.
void run_driver_in_host() {
  // Held while its attribute is read: a global may be anything, and looking
  // it up may run code that rebinds it.
  const PyRef sys = PyRef::borrowed(PyDict_GetItemString(state.globals, "sys"));
  if (!sys) {
    host::name_error("sys");
  }
  PyRef argv = check(PyObject_GetAttrString(sys.get(), "argv"));
  PyRef seq = check(PySequence_Fast(argv.get(), "sys.argv must be a list"));
  std::vector<std::string> args;
  for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(seq.get()); ++k) {
    const PyRef arg = PyRef::borrowed(PySequence_Fast_GET_ITEM(seq.get(), k));
    args.push_back(host::bytes_of(arg.get()));
  }
  HostConsole console;
  DriverResult result;
  PassOptions options;
  options.jobs = driver_jobs;
  if (!driver_recipe.quiet && ::isatty(STDERR_FILENO) == 1) {
    options.live_fd = STDERR_FILENO;
    options.live_shares_stdout = ::isatty(STDOUT_FILENO) == 1;
  }
  // The run's summary on standard error when it ends, however it ends: a
  // failure's traceback, printed by the launcher, then follows it.
  struct Summary {
    const DriverResult& result;
    std::chrono::steady_clock::time_point start =
        std::chrono::steady_clock::now();
    ~Summary() {
      if (driver_recipe.quiet || usage_error) return;
      const double elapsed = std::chrono::duration<double>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
      // After a successful run the progress lines go out first, so that
      // the summary ends a log that holds both streams. A flush that fails
      // is left to the host's own flush at exit, which reports it as ever.
      if (std::uncaught_exceptions() == 0 && !PyErr_Occurred()) {
        // Held while its flush runs, which may replace sys.stdout.
        PyObject* out = PySys_GetObject("stdout");  // borrowed
        if (out != nullptr && out != Py_None) {
          Py_INCREF(out);
          PyObject* r = PyObject_CallMethod(out, "flush", nullptr);
          if (r == nullptr) PyErr_Clear();
          Py_XDECREF(r);
          Py_DECREF(out);
        }
      }
      try {
        const std::string text =
            format_summary(result.pass.counts, elapsed, driver_recipe.lossless);
        std::fflush(stderr);
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
      } catch (const std::exception&) {
        // No memory for the text: the run's outcome stands without it.
      }
    }
  } summary{result};
  try {
    run_driver(
        args, driver_recipe, options, console,
        [] {
          if (PyErr_CheckSignals() != 0) throw PythonErrorPending{};
        },
        result);
  } catch (const UsageError& e) {
    usage_error = e.what();
    throw;
  }
  store_driver_values(result);
}

PyRef import(const char* name, bool leaf) {
  PyRef import_fn = check(PyObject_GetAttrString(state.builtins, "__import__"));
  PyRef locals = check(PyDict_New());
  PyRef fromlist = check(PyList_New(0));
  if (leaf) {
    PyRef star = check(PyUnicode_FromString("*"));
    check_status(PyList_Append(fromlist.get(), star.get()));
  }
  return check(PyObject_CallFunction(import_fn.get(), "sOOOi", name,
                                     state.globals, locals.get(),
                                     fromlist.get(), host::kImportLevel));
}

PyRef builtin(const char* name) {
  PyRef v(PyObject_GetAttrString(state.builtins, name));
  if (!v) {
    PyErr_Clear();
    host::name_error(name);
  }
  return v;
}

// The code object split_img reports: two arguments, img and splits, named
// split_img, in the file morvell.
PyRef make_code() {
  PyRef source = check(Py_CompileString("def split_img(img, splits): pass\n",
                                        "morvell", Py_file_input));
  PyRef consts = check(PyObject_GetAttrString(source.get(), "co_consts"));
  for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(consts.get()); ++k) {
    PyObject* c = PyTuple_GET_ITEM(consts.get(), k);
    if (PyCode_Check(c)) return PyRef::borrowed(c);
  }
  PyErr_SetString(PyExc_SystemError, "morvell: no code object");
  throw PythonErrorPending{};
}

// Steps 1 to 4; errors return without a frame.
bool start_registration() {
  // 1. The build's major.minor against the running host's.
  const char* running = Py_GetVersion();
  std::size_t len = 0;
  int dots = 0;
  while (running[len] != '\0') {
    if (running[len] == '.' && ++dots == 2) break;
    if (running[len] == ' ' || running[len] == '+') break;
    ++len;
  }
  const std::string runtime(running, len);
  if (runtime != host::kBuildVersion) {
    char message[200];
    std::snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match "
                  "runtime version %s",
                  host::kBuildVersion, "morvell", runtime.c_str());
    if (PyErr_WarnEx(nullptr, message, 1) < 0) return false;
  }
  // 2. The shared empty constants.
  state.empty_tuple = PyTuple_New(0);
  state.empty_bytes = PyBytes_FromStringAndSize("", 0);
  state.empty_str = PyUnicode_FromStringAndSize("", 0);
  if (!state.empty_tuple || !state.empty_bytes || !state.empty_str) {
    return false;
  }
  // 3. The callable's type.
  if (ready_split_img_type() < 0) return false;
  // 4. Registration.
  state.module = PyModule_Create(&kModuleDef);
  if (state.module == nullptr) return false;
  state.globals = Py_NewRef(PyModule_GetDict(state.module));
  return true;
}

// Steps 5 to 13.
void finish_start_up() {
  current_step = 5;
  PyObject* builtins = PyImport_AddModule(host::kBuiltinsModule);  // borrowed
  if (builtins == nullptr) throw PythonErrorPending{};
  state.builtins = Py_NewRef(builtins);
  check_status(
      PyDict_SetItemString(state.globals, "__builtins__", state.builtins));

  current_step = 7;
  if (module_is_main) {
    PyRef main_name = check(PyUnicode_FromString("__main__"));
    check_status(
        PyDict_SetItemString(state.globals, "__name__", main_name.get()));
  }

  current_step = 8;
  state.open = builtin("open").release();
  state.range = builtin("range").release();

  current_step = 9;
  state.code = make_code().release();

  current_step = 10;
  static const struct {
    const char* module;
    const char* global;
    bool leaf;
  } kImports[] = {
      {"cv2", "cv2", false},  {"math", "math", false},
      {"numpy", "np", false}, {"os", "os", false},
      {"sys", "sys", false},  {"xml.etree.ElementTree", "ET", true}};
  for (const auto& imp : kImports) {
    PyRef m = import(imp.module, imp.leaf);
    check_status(PyDict_SetItemString(state.globals, imp.global, m.get()));
  }

  current_step = 11;
  PyRef module_name = check(PyUnicode_FromString("morvell"));
  PyRef split_img =
      make_split_img(state.globals, state.code, module_name.get());
  check_status(
      PyDict_SetItemString(state.globals, "split_img", split_img.get()));

  current_step = 12;
  // Held through the comparison, which may run a str subclass's __eq__.
  PyRef name = PyRef::borrowed(PyDict_GetItemString(state.globals, "__name__"));
  if (!name)
    name = PyRef::borrowed(
        PyDict_GetItemString(PyModule_GetDict(state.builtins), "__name__"));
  if (!name) {
    host::name_error("__name__");
  }
  PyRef main_name = check(PyUnicode_FromString("__main__"));
  const int is_main =
      PyObject_RichCompareBool(name.get(), main_name.get(), Py_EQ);
  check_status(is_main);
  if (is_main) run_driver_in_host();

  current_step = 13;
  PyRef test = check(PyDict_New());
  check_status(PyDict_SetItemString(state.globals, "__test__", test.get()));
}

}  // namespace

void set_module_is_main(int flag) { module_is_main = flag; }

void set_driver_jobs(int jobs) { driver_jobs = jobs < 1 ? 1 : jobs; }

void set_driver_recipe(const Recipe& recipe) { driver_recipe = recipe; }

std::optional<std::string> driver_usage_error() { return usage_error; }

}  // namespace morvell::binding

extern "C" PyMODINIT_FUNC PyInit_morvell(void) {
  using namespace morvell::binding;
  if (state.module != nullptr) {
    // The process already started the module once; the host keeps it.
    return Py_NewRef(state.module);
  }
  if (!start_registration()) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init morvell");
    return nullptr;
  }
  try {
    finish_start_up();
  } catch (...) {
    report_current_exception(
        PyRef::borrowed(PyDict_GetItemString(state.globals, "ET")).get());
    add_frame("init morvell", current_step);
    // Release what start-up held, so that a later import starts afresh.
    Py_CLEAR(state.builtins);
    Py_CLEAR(state.open);
    Py_CLEAR(state.range);
    Py_CLEAR(state.code);
    Py_CLEAR(state.globals);
    Py_CLEAR(state.module);
    return nullptr;
  }
  // 14. Ready.
  return Py_NewRef(state.module);
}
