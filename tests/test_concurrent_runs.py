"""Runs into one output directory at the same time leave each other alone:
a run that starts removes only the temporaries of writers that are gone,
never those of a run still going."""
import itertools
import os
import subprocess
import time

from conftest import tree_files
import make_sample_dataset

SMALL_RUNS_DURING_LONG = 3


def snapshot(root):
    return {f: (root / f).read_bytes() for f in tree_files(root)}


def test_small_runs_while_a_long_run_writes(morvell_bin, tmp_path):
    in_dir = tmp_path / "in"
    make_sample_dataset.make_dataset(str(in_dir), count=24, width=480,
                                     height=360, seed=5, objects=(2, 6))
    listed = sorted(os.listdir(str(in_dir / "Annotations")))
    long_names = tmp_path / "long.txt"
    long_names.write_text("\n".join(listed[:20] * 100) + "\n")
    small_names = tmp_path / "small.txt"
    small_names.write_text("\n".join(listed[20:]) + "\n")

    def start(out, names, jobs):
        # Standard output and error go to files: a pipe nobody reads while
        # the small runs go would stop the long run once it is full.
        log = tmp_path / ("log%d" % next(serial))
        with open(str(log) + ".out", "wb") as o, \
                open(str(log) + ".err", "wb") as e:
            proc = subprocess.Popen(
                [morvell_bin, "--jobs", str(jobs), str(in_dir), str(out), "3",
                 str(names)], stdout=o, stderr=e, stdin=subprocess.DEVNULL)
        proc.log = log
        return proc

    def finish(proc):
        proc.wait(timeout=300)
        err = open(str(proc.log) + ".err", "rb").read()
        assert proc.returncode == 0, err.decode()
        return open(str(proc.log) + ".out", "rb").read()

    serial = itertools.count()
    long_stdout = finish(start(tmp_path / "ref", long_names, 4))
    small_stdout = finish(start(tmp_path / "ref", small_names, 2))
    reference = snapshot(tmp_path / "ref")

    out = tmp_path / "out"
    long_run = start(out, long_names, 4)
    pictures = out / "JPEGImages"
    while not (pictures.is_dir() and os.listdir(str(pictures))):
        assert long_run.poll() is None, finish(long_run)
        time.sleep(0.005)
    during = 0
    jobs = 1
    while long_run.poll() is None:
        assert finish(start(out, small_names, jobs)) == small_stdout
        during += long_run.poll() is None
        jobs = 3 - jobs
    assert finish(long_run) == long_stdout
    # Without runs that both began and ended inside the long one, nothing
    # was shown: the long run must be made longer.
    assert during >= SMALL_RUNS_DURING_LONG
    assert snapshot(out) == reference
