"""The morvell program as the module's main program: tracebacks with the
module's frames, progress through the host's sys.stdout, the driver's
values left as module globals, options, and Ctrl-C."""
import os
import signal
import subprocess
import threading
import time

import pytest

from conftest import split_summary, tree_files


def with_sitecustomize(tmp_path, code):
    """An environment whose interpreter runs `code` at start-up."""
    site = tmp_path / "site"
    site.mkdir(exist_ok=True)
    (site / "sitecustomize.py").write_text(code)
    return dict(os.environ, PYTHONPATH=str(site))


def test_tiler_failure_shows_both_frames(run_morvell, dataset, tmp_path):
    os.remove(str(dataset / "JPEGImages/000002.jpg"))
    names = tmp_path / "names.txt"
    names.write_text("000002.xml\n")
    r = run_morvell(dataset, tmp_path / "out", 2, names)
    assert r.returncode == 1
    # The summary comes first, the traceback last, as the host prints it.
    assert r.stderr.startswith("morvell: 0 samples, 0 tiles written")
    assert r.summary is not None
    lines = r.errors.splitlines()
    assert lines[0] == "Traceback (most recent call last):"
    assert [l.strip() for l in lines if l.strip().startswith("File")] == [
        'File "morvell", line 12, in init morvell',
        'File "morvell", line 1, in morvell.split_img']
    assert lines[-1] == "ValueError: need more than 0 values to unpack"


def test_parse_error_is_the_element_tree_kind(run_morvell, dataset, tmp_path):
    (dataset / "Annotations/000001.xml").write_text("<a>\n<b></a>")
    env = with_sitecustomize(tmp_path, (
        "import sys\n"
        "def hook(kind, value, tb):\n"
        "    sys.stderr.write('%s %r\\n' % (kind.__module__ + '.' + "
        "kind.__name__, value.position))\n"
        "sys.excepthook = hook\n"))
    names = tmp_path / "names.txt"
    names.write_text("000001.xml\n")
    r = run_morvell(dataset, tmp_path / "out", 2, names, env=env)
    assert r.returncode == 1
    assert r.last_error_line == "xml.etree.ElementTree.ParseError (2, 5)"


def test_globals_hold_the_drivers_values(run_morvell, dataset, tmp_path):
    env = with_sitecustomize(tmp_path, (
        "import atexit, sys\n"
        "def dump():\n"
        "    g = vars(sys.modules['morvell'])\n"
        "    keys = ('__name__', 'in_dir', 'out_dir', 'splits', 'names', "
        "'num', 'i', 'name', 'splits_num', 'idx', 'x1', 'y2', 'jpg_out_dir', "
        "'__test__')\n"
        "    sys.stderr.write(repr([g.get(k) for k in keys]) + '\\n')\n"
        "    sys.stderr.write(g['split_img'].__module__ + '\\n')\n"
        "atexit.register(dump)\n"))
    names = tmp_path / "names.txt"
    names.write_text("000001.xml\n000002.xml\n")
    out = tmp_path / "out"
    r = run_morvell(dataset, out, 2, names, env=env)
    assert r.returncode == 0, r.stderr
    last = r.stdout.splitlines()[-1]
    count = int(last.split("split to ")[1].split()[0])
    assert r.summary is not None
    assert r.errors.splitlines() == [
        repr(["__main__", str(dataset), str(out), 2,
              ["000001.xml", "000002.xml"], 2, 1, "000002", count, 3, 320,
              480, str(out / "JPEGImages"), {}]),
        "morvell"]


def test_the_driver_runs_the_command_line_not_sys_argv(morvell_bin, run_morvell,
                                                       dataset, tmp_path):
    """The host's sys.argv holds the positional arguments, program name
    first and options left out; the driver runs on the command line itself,
    whatever the host's start-up does to sys.argv."""
    env = with_sitecustomize(tmp_path, (
        "import sys\n"
        "sys.stderr.write(repr(sys.argv) + '\\n')\n"
        "sys.argv = ['morvell', 'nowhere', 'nothing', '7']\n"))
    names = tmp_path / "names.txt"
    names.write_text("000001.xml\n000002.xml\n")
    ref, out = tmp_path / "ref", tmp_path / "out"
    assert run_morvell(dataset, ref, 2, names).returncode == 0
    r = run_morvell("--jobs", "1", dataset, out, 2, names, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stderr.splitlines()[0] == repr(
        [morvell_bin, str(dataset), str(out), "2", str(names)])
    assert tree_files(out) == tree_files(ref)
    for f in tree_files(ref):
        assert (out / f).read_bytes() == (ref / f).read_bytes(), f


def test_progress_goes_through_sys_stdout(run_morvell, dataset, tmp_path):
    env = with_sitecustomize(tmp_path, (
        "import sys\n"
        "class Upper:\n"
        "    def write(self, s): sys.__stdout__.write(s.upper())\n"
        "    def flush(self): sys.__stdout__.flush()\n"
        "sys.stdout = Upper()\n"))
    names = tmp_path / "names.txt"
    names.write_text("000001.xml\n")
    r = run_morvell(dataset, tmp_path / "out", 2, names, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("1/1 000001") and "SPLIT TO" in r.stdout

    # A sys.stdout that removes itself as it writes the first line: the
    # second finds none.
    env = with_sitecustomize(tmp_path, (
        "import sys\n"
        "class Once:\n"
        "    def write(self, s):\n"
        "        sys.__stdout__.write(s)\n"
        "        if hasattr(sys, 'stdout'):\n"
        "            del sys.stdout\n"
        "sys.stdout = Once()\n"))
    names.write_text("000001.xml\n000002.xml\n")
    r = run_morvell(dataset, tmp_path / "out2", 2, names, env=env)
    assert r.returncode == 1
    assert r.last_error_line == "RuntimeError: lost sys.stdout"
    assert r.stdout.startswith("1/2 000001") and "2/2" not in r.stdout


@pytest.mark.parametrize("how", ["sys.stdout = None", "fd 1 closed"])
def test_no_standard_output_prints_nothing_and_goes_on(morvell_bin, dataset,
                                                       tmp_path, how):
    """As the host's print does when sys.stdout is None, which is what it
    is when the process starts with standard output closed."""
    ref = tmp_path / "ref"
    assert subprocess.run([morvell_bin, str(dataset), str(ref), "2"],
                          stdout=subprocess.DEVNULL).returncode == 0
    out = tmp_path / "out"
    env = None
    command = [morvell_bin, str(dataset), str(out), "2"]
    if how == "fd 1 closed":
        command = ["bash", "-c", 'exec "$@" >&-', "-"] + command
    else:
        env = with_sitecustomize(tmp_path, "import sys\n" + how + "\n")
    r = subprocess.run(command, stderr=subprocess.PIPE, env=env, timeout=120)
    summary, errors = split_summary(r.stderr.decode())
    assert (r.returncode, errors) == (0, "")
    assert summary["samples"] == 3
    assert tree_files(out) == tree_files(ref)
    for f in tree_files(ref):
        assert (out / f).read_bytes() == (ref / f).read_bytes(), f


@pytest.mark.parametrize("option, start", [
    ("--help", "usage: morvell [--jobs N] [--] IN_DIR OUT_DIR SPLITS"),
    ("-h", "usage: morvell [--jobs N] [--] IN_DIR OUT_DIR SPLITS"),
    ("--version", "morvell "),
])
def test_options(run_morvell, option, start):
    r = run_morvell(option)
    assert r.returncode == 0
    assert r.stdout.startswith(start)


def test_ctrl_c_stops_the_run_promptly(morvell_bin, dataset, tmp_path):
    names = tmp_path / "names.txt"
    names.write_text("000001.xml\n" * 100000)
    # A shell starts background commands with SIGINT ignored, and the host
    # keeps an ignored SIGINT ignored: give the program the default, as a
    # terminal would.
    proc = subprocess.Popen([morvell_bin, str(dataset), str(tmp_path / "out"),
                             "2", str(names)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                            preexec_fn=lambda: signal.signal(signal.SIGINT,
                                                             signal.SIG_DFL))
    lines = []
    # Read the progress as it comes, so that a full pipe never holds the
    # program up.
    reader = threading.Thread(target=lambda: lines.extend(proc.stdout))
    reader.start()
    try:
        deadline = time.time() + 60
        while time.time() < deadline and len(lines) < 50:
            time.sleep(0.02)
        assert len(lines) >= 50, "the pass did not get under way"
        sent = time.time()
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=30)
        elapsed = time.time() - sent
        err = proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
        reader.join()
    assert proc.returncode == 1
    assert elapsed < 1.0
    last = err.decode().splitlines()
    assert last[-1] == "KeyboardInterrupt"
    assert any("init morvell" in l for l in last)
    assert len(lines) < 100000
