"""Killing morvell at random moments never leaves a torn file: every
picture and annotation present is complete (the bytes a whole run writes),
every annotation has its picture, and the next run removes the
temporaries a killed one left. A signal that can be caught (SIGTERM) never
lands between a tile's two renames, so every picture has its annotation
too."""
import os
import random
import signal
import subprocess
import time

import pytest

import make_sample_dataset
from conftest import tree_files

KILLS = 34


def snapshot(root):
    return {f: (root / f).read_bytes() for f in tree_files(root)}


def check_no_torn_file(out, reference, whole_tiles):
    for rel, data in snapshot(out).items():
        base = os.path.basename(rel)
        if base.startswith(".morvell-tmp-"):
            assert not base.endswith((".xml", ".jpg"))
            continue
        assert data == reference[rel], rel
        if rel.endswith(".xml"):
            picture = "JPEGImages/" + base[:-4] + ".jpg"
            assert (out / picture).exists(), rel
        elif whole_tiles:
            annotation = "Annotations/" + base[:-4] + ".xml"
            assert (out / annotation).exists(), rel


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM])
def test_killed_at_random_moments(morvell_bin, tmp_path, sig):
    in_dir = tmp_path / "in"
    make_sample_dataset.make_dataset(str(in_dir), count=40, width=480,
                                     height=360, seed=21, objects=(2, 6))
    names = tmp_path / "names.txt"
    listed = sorted(os.listdir(in_dir / "Annotations"))
    names.write_text("\n".join(listed * 3) + "\n")

    def start(out, jobs):
        return subprocess.Popen(
            [morvell_bin, "--jobs", str(jobs), str(in_dir), str(out), "3",
             str(names)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    duration = {}
    for jobs in (4, 1):
        ref = tmp_path / ("ref%d" % jobs)
        began = time.monotonic()
        assert start(ref, jobs).wait(timeout=120) == 0
        duration[jobs] = time.monotonic() - began
    reference = snapshot(tmp_path / "ref1")
    assert snapshot(tmp_path / "ref4") == reference

    rng = random.Random(7)
    out = tmp_path / "out"
    interrupted = 0
    for k in range(KILLS):
        jobs = rng.choice((1, 4))
        proc = start(out, jobs)
        time.sleep(rng.uniform(0.02, 0.9 * duration[jobs]))
        proc.send_signal(sig)
        interrupted += proc.wait(timeout=60) < 0
        proc.stderr.close()
        check_no_torn_file(out, reference, sig != signal.SIGKILL)
    assert interrupted >= 30

    # A whole run afterwards completes the output and leaves no temporary.
    assert start(out, 4).wait(timeout=120) == 0
    assert snapshot(out) == reference


def traced_program(tracer, program):
    """The pid of the process below strace that runs `program`."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        pending = [tracer.pid]
        while pending:
            pid = pending.pop()
            try:
                if pid != tracer.pid and os.path.samefile(
                        "/proc/%d/exe" % pid, program):
                    return pid
                for task in os.listdir("/proc/%d/task" % pid):
                    with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                        pending += [int(c) for c in f.read().split()]
            except OSError:
                continue  # gone meanwhile
        time.sleep(0.01)
    raise AssertionError("strace did not start %s" % program)


@pytest.mark.parametrize("jobs", [1, 4])
def test_sigterm_between_a_tiles_two_renames(morvell_bin, tmp_path, jobs,
                                             strace_env):
    """Each rename is held up for a while, so that the signal arrives just
    after a tile's picture is in place and before its annotation is."""
    env = strace_env
    in_dir = tmp_path / "in"
    make_sample_dataset.make_dataset(str(in_dir), count=3, seed=4,
                                     objects=(4, 6))
    out = tmp_path / "out"
    tracer = subprocess.Popen(
        ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename",
         "-e", "inject=rename:delay_exit=300000", morvell_bin, "--jobs",
         str(jobs), str(in_dir), str(out), "2"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        pid = traced_program(tracer, morvell_bin)
        pictures = out / "JPEGImages"
        deadline = time.monotonic() + 60
        while not (pictures.is_dir() and any(
                f.endswith(".jpg") for f in os.listdir(str(pictures)))):
            assert time.monotonic() < deadline
            time.sleep(0.005)
        os.kill(pid, signal.SIGTERM)
        tracer.wait(timeout=60)
    finally:
        tracer.kill()
        tracer.wait()
    pictures = sorted(f[:-4] for f in os.listdir(str(out / "JPEGImages"))
                      if f.endswith(".jpg"))
    annotations = sorted(f[:-4] for f in os.listdir(str(out / "Annotations"))
                         if f.endswith(".xml"))
    assert pictures and pictures == annotations
