"""Shared fixtures for the end-to-end tests of the morvell program."""
import os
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


@pytest.fixture(scope="session")
def morvell_bin():
    path = os.path.join(build_dir(), "morvell")
    if not os.path.exists(path):
        pytest.fail("morvell is not built at %s" % path)
    return path


class Run:
    def __init__(self, proc):
        self.returncode = proc.returncode
        self.stdout = proc.stdout.decode("utf-8", "surrogateescape")
        self.stderr = proc.stderr.decode("utf-8", "surrogateescape")

    @property
    def last_error_line(self):
        lines = [l for l in self.stderr.splitlines() if l.strip()]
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


def tree_files(root):
    """Every file below root, as sorted relative paths."""
    out = []
    for dirpath, _, files in os.walk(str(root)):
        for f in files:
            out.append(os.path.relpath(os.path.join(dirpath, f), str(root)))
    return sorted(out)
