"""Killing morvell at random moments never leaves a torn file: every
picture and annotation present is complete (the bytes a whole run writes),
every annotation has its picture, and the next run removes the
temporaries a killed one left."""
import os
import random
import signal
import subprocess
import time

import make_sample_dataset
from conftest import tree_files

KILLS = 34


def snapshot(root):
    return {f: (root / f).read_bytes() for f in tree_files(root)}


def check_no_torn_file(out, reference):
    for rel, data in snapshot(out).items():
        base = os.path.basename(rel)
        if base.startswith(".morvell-tmp-"):
            assert not base.endswith((".xml", ".jpg"))
            continue
        assert data == reference[rel], rel
        if rel.endswith(".xml"):
            picture = "JPEGImages/" + base[:-4] + ".jpg"
            assert (out / picture).exists(), rel


def test_sigkill_at_random_moments(morvell_bin, tmp_path):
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
        # Mostly SIGKILL; every fourth a SIGTERM, which kills as abruptly.
        proc.send_signal(signal.SIGKILL if k % 4 else signal.SIGTERM)
        interrupted += proc.wait(timeout=60) < 0
        proc.stderr.close()
        check_no_torn_file(out, reference)
    assert interrupted >= 30

    # A whole run afterwards completes the output and leaves no temporary.
    assert start(out, 4).wait(timeout=120) == 0
    assert snapshot(out) == reference
