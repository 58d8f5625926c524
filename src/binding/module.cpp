#include "binding/module.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "binding/api.h"
#include "binding/errors.h"
#include "binding/host.h"
#include "binding/split_img.h"
#include "driver/driver.h"
#include "driver/run_summary.h"
#include "host/console.h"
#include "host/errors.h"

namespace morvell::binding {

namespace {

// The program's launch while its MainProgram lives, else null.
MainProgram* main_program = nullptr;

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

// Module state: written during start-up only, read-only afterwards.
struct State {
  // Step 2's constants.
  PyRef empty_tuple, empty_bytes, empty_str;
  // What steps 4 to 9 hold; released when start-up fails.
  PyRef module, globals, builtins, open, range, code;
};

// Kept for the life of the process and never destroyed: its references
// would otherwise be released after the host has finalized.
State& state() {
  static State* const s = new State;
  return *s;
}

// Calls `f` when the scope ends, however it ends.
template <class F>
class AtScopeEnd {
 public:
  explicit AtScopeEnd(F f) : f_(std::move(f)) {}
  ~AtScopeEnd() { f_(); }
  AtScopeEnd(const AtScopeEnd&) = delete;
  AtScopeEnd& operator=(const AtScopeEnd&) = delete;

 private:
  F f_;
};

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
  check_status(PyDict_SetItemString(state().globals.get(), name, value.get()));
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

// The command line of a main program that no MainProgram launched: the
// host's sys.argv, run with the default recipe on one thread.
LaunchRequest request_from_sys_argv() {
  // Held while its attribute is read: a global may be anything, and looking
  // it up may run code that rebinds it.
  const PyRef sys =
      PyRef::borrowed(PyDict_GetItemString(state().globals.get(), "sys"));
  if (!sys) {
    host::name_error("sys");
  }
  PyRef argv = check(PyObject_GetAttrString(sys.get(), "argv"));
  PyRef seq = check(PySequence_Fast(argv.get(), "sys.argv must be a list"));
  LaunchRequest request;
  for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(seq.get()); ++k) {
    const PyRef arg = PyRef::borrowed(PySequence_Fast_GET_ITEM(seq.get(), k));
    request.positionals.push_back(host::bytes_of(arg.get()));
  }
  return request;
}

// The run's summary on standard error. After a run that succeeded the
// progress lines go out first, so that the summary ends a log that holds
// both streams; a flush that fails is left to the host's own flush at exit,
// which reports it.
void print_summary(const RunCounts& counts, double elapsed, bool lossless,
                   bool succeeded) {
  if (succeeded) {
    // Held while its flush runs, which may replace sys.stdout.
    const PyRef out = PyRef::borrowed(PySys_GetObject("stdout"));
    if (out && out.get() != Py_None) {
      const PyRef r(PyObject_CallMethod(out.get(), "flush", nullptr));
      if (!r) PyErr_Clear();
    }
  }
  try {
    const std::string text = format_summary(counts, elapsed, lossless);
    std::fflush(stderr);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  } catch (const std::exception&) {
    // No memory for the text: the run's outcome stands without it.
  }
}

// Step 12's driver, on the launch request: progress through sys.stdout,
// and the host's pending signals checked between tiles so that Ctrl-C stops
// the run with KeyboardInterrupt. The summary follows the run however it
// ends, unless --quiet or set-up refused the command line; a failure's
// traceback, printed by the program, then follows the summary.
void run_driver_in_host() {
  LaunchRequest from_host;
  if (main_program == nullptr) from_host = request_from_sys_argv();
  const LaunchRequest& request =
      main_program != nullptr ? main_program->request : from_host;
  HostConsole console;
  DriverResult result;
  bool refused = false;
  const auto start = std::chrono::steady_clock::now();
  const AtScopeEnd summary([&] {
    if (request.recipe.quiet || refused) return;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    print_summary(result.pass.counts, elapsed, request.recipe.lossless,
                  std::uncaught_exceptions() == 0 && !PyErr_Occurred());
  });
  try {
    run_driver(
        request, console,
        [] {
          if (PyErr_CheckSignals() != 0) throw PythonErrorPending{};
        },
        result);
  } catch (const UsageError& e) {
    refused = true;
    if (main_program != nullptr) main_program->usage_error = e.what();
    throw;
  }
  store_driver_values(result);
}

PyRef import(const char* name, bool leaf) {
  PyRef import_fn =
      check(PyObject_GetAttrString(state().builtins.get(), "__import__"));
  PyRef locals = check(PyDict_New());
  PyRef fromlist = check(PyList_New(0));
  if (leaf) {
    PyRef star = check(PyUnicode_FromString("*"));
    check_status(PyList_Append(fromlist.get(), star.get()));
  }
  return check(PyObject_CallFunction(import_fn.get(), "sOOOi", name,
                                     state().globals.get(), locals.get(),
                                     fromlist.get(), host::kImportLevel));
}

PyRef builtin(const char* name) {
  PyRef v(PyObject_GetAttrString(state().builtins.get(), name));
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
  State& s = state();
  s.empty_tuple = PyRef(PyTuple_New(0));
  s.empty_bytes = PyRef(PyBytes_FromStringAndSize("", 0));
  s.empty_str = PyRef(PyUnicode_FromStringAndSize("", 0));
  if (!s.empty_tuple || !s.empty_bytes || !s.empty_str) {
    return false;
  }
  // 3. The callable's type.
  if (ready_split_img_type() < 0) return false;
  // 4. Registration.
  s.module = PyRef(PyModule_Create(&kModuleDef));
  if (!s.module) return false;
  s.globals = PyRef::borrowed(PyModule_GetDict(s.module.get()));
  return true;
}

// Steps 5 to 13.
void finish_start_up() {
  State& s = state();
  current_step = 5;
  PyObject* builtins = PyImport_AddModule(host::kBuiltinsModule);  // borrowed
  if (builtins == nullptr) throw PythonErrorPending{};
  s.builtins = PyRef::borrowed(builtins);
  check_status(
      PyDict_SetItemString(s.globals.get(), "__builtins__", s.builtins.get()));

  current_step = 7;
  if (main_program != nullptr) {
    PyRef main_name = check(PyUnicode_FromString("__main__"));
    check_status(
        PyDict_SetItemString(s.globals.get(), "__name__", main_name.get()));
  }

  current_step = 8;
  s.open = builtin("open");
  s.range = builtin("range");

  current_step = 9;
  s.code = make_code();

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
    check_status(PyDict_SetItemString(s.globals.get(), imp.global, m.get()));
  }

  current_step = 11;
  PyRef module_name = check(PyUnicode_FromString("morvell"));
  PyRef split_img =
      make_split_img(s.globals.get(), s.code.get(), module_name.get());
  check_status(
      PyDict_SetItemString(s.globals.get(), "split_img", split_img.get()));
  add_api(s.module.get(), module_name.get());

  current_step = 12;
  // Held through the comparison, which may run a str subclass's __eq__.
  PyRef name =
      PyRef::borrowed(PyDict_GetItemString(s.globals.get(), "__name__"));
  if (!name)
    name = PyRef::borrowed(
        PyDict_GetItemString(PyModule_GetDict(s.builtins.get()), "__name__"));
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
  check_status(PyDict_SetItemString(s.globals.get(), "__test__", test.get()));
}

}  // namespace

MainProgram::MainProgram(LaunchRequest launch) : request(std::move(launch)) {
  main_program = this;
}

MainProgram::~MainProgram() { main_program = nullptr; }

}  // namespace morvell::binding

extern "C" PyMODINIT_FUNC PyInit_morvell(void) {
  using namespace morvell::binding;
  State& s = state();
  if (s.module) {
    // The process already started the module once; the host keeps it.
    return Py_NewRef(s.module.get());
  }
  if (!start_registration()) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init morvell");
    return nullptr;
  }
  try {
    finish_start_up();
  } catch (...) {
    report_current_exception(
        PyRef::borrowed(PyDict_GetItemString(s.globals.get(), "ET")).get());
    add_frame("init morvell", current_step);
    // Release what start-up held, so that a later import starts afresh.
    s.builtins = PyRef();
    s.open = PyRef();
    s.range = PyRef();
    s.code = PyRef();
    s.globals = PyRef();
    s.module = PyRef();
    return nullptr;
  }
  // 14. Ready.
  return Py_NewRef(s.module.get());
}
