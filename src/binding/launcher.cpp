// The morvell program: hosts the interpreter, registers the module as built
// in, makes it the main program and imports it, so that its start-up runs
// the driver on the program's arguments. The options are read here, once,
// into the launch request that start-up hands the driver; a usage error
// (also one that set-up meets once it has read the dataset) exits with
// status 2 before anything is created. A failure of the run prints the
// host's traceback and exits with status 1; a run stopped by a signal
// (host/stop_signals.h) says so and ends by that signal once its output is
// written.
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "binding/module.h"
#include "cli/command_line.h"
#include "host/errors.h"
#include "host/stop_signals.h"

namespace {

int cores_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  morvell::CommandLine cl;
  try {
    cl = morvell::parse_command_line(
        std::vector<std::string>(argv, argv + argc));
  } catch (const morvell::UsageError& e) {
    std::fprintf(stderr, "morvell: %s\n", e.what());
    return 2;
  }
  if (cl.action == morvell::CommandLine::Action::kHelp) {
    std::fputs(morvell::usage_text().c_str(), stdout);
    return 0;
  }
  if (cl.action == morvell::CommandLine::Action::kVersion) {
    std::printf("morvell %s\n", morvell::kVersion);
    return 0;
  }
  if (PyImport_AppendInittab("morvell", PyInit_morvell) < 0) return 1;
  morvell::LaunchRequest request;
  request.recipe = cl.recipe;
  request.jobs = cl.jobs > 0 ? cl.jobs : cores_available();
  request.positionals = cl.positionals;
  morvell::binding::MainProgram main_program(std::move(request));

  // The host's sys.argv holds the positional arguments too.
  std::vector<char*> args;
  for (std::string& a : cl.positionals) args.push_back(a.data());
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
  // sys.modules keeps the module; the reference returned is not needed.
  const bool imported = static_cast<bool>(
      morvell::binding::PyRef(PyImport_ImportModule("morvell")));
  if (!imported) {
    if (main_program.usage_error) {
      PyErr_Clear();
      std::fprintf(stderr, "morvell: %s\n", main_program.usage_error->c_str());
      exit_code = 2;
    } else {
      // A run stopped by a signal has no traceback: the stop is told below.
      if (morvell::stopped_by() != 0) {
        PyErr_Clear();
      } else {
        PyErr_Print();
      }
      exit_code = 1;
    }
  }
  if (Py_FinalizeEx() < 0 && exit_code == 0) exit_code = 120;
  // The run's output is written: the process ends by the signal that
  // stopped it, as it would have without the catch.
  if (const int sig = morvell::caught_stop_signal()) {
    std::fprintf(stderr, "morvell: stopped by %s\n",
                 morvell::signal_name(sig).c_str());
    morvell::end_by_signal(sig);
  }
  return exit_code;
}
