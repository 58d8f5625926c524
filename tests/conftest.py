"""Shared fixtures for the end-to-end tests of the morvell program."""
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import make_sample_dataset  # noqa: E402


def build_dir():
    return os.environ.get("MORVELL_BUILD_DIR", os.path.join(ROOT, "build"))


# The module under test is the one just built, ahead of any installed one.
sys.path.insert(0, os.path.join(build_dir(), "python"))


def built_binary(name):
    """The path of the program `name` in the build directory; the test
    fails where it is not built."""
    path = os.path.join(build_dir(), name)
    if not os.path.exists(path):
        pytest.fail("%s is not built at %s" % (name, path))
    return path


@pytest.fixture(scope="session")
def morvell_bin():
    return built_binary("morvell")


@pytest.fixture(scope="session")
def merge_bin():
    return built_binary("morvell-merge")


@pytest.fixture(scope="session")
def xml_probe_bin():
    """The test-only program that parses annotation files."""
    return built_binary("morvell_xml_probe")


# The lines of the summary every run prints on stderr (before the
# traceback of a failed run), with the counts they give; the difficult
# line is there only in runs whose labels left difficult boxes out, the
# --lossless line only in runs with --lossless.
SUMMARY_LINES = (
    (re.compile(r"morvell: (?P<samples>\d+) samples?, (?P<tiles>\d+) tiles? "
                r"written \((?P<empty>\d+) empty\)$"), False),
    (re.compile(r"morvell: boxes: (?P<kept>\d+) kept \((?P<cut>\d+) cut, "
                r"(?P<difficult>\d+) difficult\), (?P<dropped>\d+) dropped$"),
     False),
    (re.compile(r"morvell: difficult: (?P<left_out>\d+) box(?:es)? left out "
                r"of the labels, which cannot mark them$"), True),
    (re.compile(r"morvell: pictures: (?P<streamed>\d+) streamed, "
                r"(?P<whole>\d+) whole-picture, (?P<lossless>\d+) lossless, "
                r"(?P<fallback>\d+) fallback"
                r"(?:, (?P<raster>\d+) raster)?$"), False),
    (re.compile(r"morvell: --lossless: (?P<copied_tiles>\d+) whole "
                r"pictures? copied, (?P<lossless_tiles>\d+) tiles cut "
                r"from the JPEG coefficients, (?P<reencoded_tiles>\d+) "
                r"re-encoded$"), True),
    (re.compile(r"morvell: (?P<seconds>\d+\.\d\d) s, "
                r"(?P<rate>\d+\.\d) pictures/s$"), False),
)


def split_summary(text):
    """(the summary's counts or None, the text without the summary's lines).
    The summary's lines must stand in a row, in order."""
    lines = text.splitlines(keepends=True)
    for k in range(len(lines)):
        counts, j = {}, k
        for pattern, optional in SUMMARY_LINES:
            m = pattern.match(lines[j].rstrip("\n")) if j < len(lines) else None
            if m is None:
                if optional:
                    continue
                break
            counts.update({key: float(v) if "." in v else int(v)
                           for key, v in m.groupdict().items()
                           if v is not None})
            j += 1
        else:
            return counts, "".join(lines[:k] + lines[j:])
    return None, text


# The first line on stderr of a run that read its class list off a VOC
# input (no --classes), before the pass.
CLASSES_NOTICE = re.compile(r"morvell: classes: .*\n")


class Run:
    def __init__(self, proc):
        self.returncode = proc.returncode
        self.stdout = proc.stdout.decode("utf-8", "surrogateescape")
        self.stderr = proc.stderr.decode("utf-8", "surrogateescape")
        # What stderr holds beside the class-list notice and the summary:
        # the failure's report.
        m = CLASSES_NOTICE.match(self.stderr)
        self.classes_notice = m.group(0) if m else None
        self.summary, self.errors = split_summary(
            self.stderr[m.end():] if m else self.stderr)

    @property
    def last_error_line(self):
        lines = [l for l in self.errors.splitlines() if l.strip()]
        return lines[-1] if lines else ""


@pytest.fixture
def run_morvell(morvell_bin):
    def run(*args, timeout=120, env=None):
        proc = subprocess.run([morvell_bin] + [str(a) for a in args],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, timeout=timeout,
                              env=env)
        return Run(proc)
    return run


@pytest.fixture
def dataset(tmp_path):
    """A generated dataset of three 640x480 samples; returns its directory."""
    root = tmp_path / "in"
    make_sample_dataset.make_dataset(str(root), count=3, seed=7)
    return root


@pytest.fixture
def strace_env():
    """The environment for running the program under strace, or a skip where
    strace cannot trace here. The sanitizers' runtimes preloaded for the
    interpreter are not for strace (the program under test links its own),
    and a leak check cannot run in a traced process."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    if subprocess.run(["strace", "-o", "/dev/null", "true"], env=env,
                      stderr=subprocess.DEVNULL).returncode != 0:
        pytest.skip("strace cannot trace here")
    return env


def tree_files(root):
    """Every file below root, as sorted relative paths."""
    out = []
    for dirpath, _, files in os.walk(str(root)):
        for f in files:
            out.append(os.path.relpath(os.path.join(dirpath, f), str(root)))
    return sorted(out)
