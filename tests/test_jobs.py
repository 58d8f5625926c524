"""The pass on several threads gives exactly the one-thread pass's output:
the same files with the same bytes, the same lines, the same failure."""
import os
import shutil
import sys

import pytest

import make_sample_dataset
from conftest import ROOT, tree_files

sys.path.insert(0, os.path.join(ROOT, "bench"))

import mixed_dataset  # noqa: E402


def snapshot(root):
    return {f: (root / f).read_bytes() for f in tree_files(root)}


def run_both(run_morvell, tmp_path, in_dir, splits, names=None, prepare=None):
    """Runs --jobs 1 and --jobs 6 into fresh outputs; returns both results
    and snapshots."""
    results = []
    for jobs in (1, 6):
        out = tmp_path / ("out-j%d" % jobs)
        if prepare:
            prepare(out)
        args = ["--jobs", jobs, in_dir, out, splits] + ([names] if names else [])
        r = run_morvell(*args)
        results.append((r, snapshot(out) if out.is_dir() else {}))
    return results


@pytest.fixture
def big_dataset(tmp_path):
    root = tmp_path / "in"
    make_sample_dataset.make_dataset(str(root), count=24, width=320,
                                     height=240, seed=11, objects=(1, 6))
    return root


def test_same_output_on_every_thread_count(run_morvell, tmp_path, big_dataset):
    names = tmp_path / "names.txt"
    listed = sorted(os.listdir(big_dataset / "Annotations"))
    # The same sample twice, too.
    names.write_text("\n".join(listed + listed[:3]) + "\n")
    (one, files1), (many, files6) = run_both(run_morvell, tmp_path,
                                             big_dataset, 3, names)
    assert one.returncode == many.returncode == 0, many.stderr
    assert one.stdout == many.stdout
    assert len(one.stdout.splitlines()) == 27
    assert files1 == files6 and files1


def test_same_output_on_a_mixed_set(run_morvell, tmp_path):
    """Pictures of many sizes (which the workers take out of list order, the
    biggest files early), progressive, grey, PNG bytes under .jpg and
    truncated ones, empty and dense samples, listed unsorted."""
    names, kinds = mixed_dataset.make_mixed_dataset(
        str(tmp_path / "in"), count=40, seed=1, sides=(60, 700))
    assert all(kinds[k] for k, _ in mixed_dataset.KINDS), kinds
    (one, files1), (many, files6) = run_both(run_morvell, tmp_path,
                                             tmp_path / "in", 2, names)
    assert one.returncode == many.returncode == 0, many.stderr
    assert one.stdout == many.stdout
    assert len(one.stdout.splitlines()) == 40
    assert files1 == files6 and files1

    # The same warnings of the damaged pictures (printed by the workers as
    # they decode, so in any order) and the same counts in the summary.
    assert "Premature end of JPEG file" in one.errors
    assert sorted(one.errors.splitlines()) == sorted(many.errors.splitlines())

    def counts(r):
        return {k: v for k, v in r.summary.items()
                if k not in ("seconds", "rate")}
    assert counts(one) == counts(many)


def test_same_partial_output_on_a_failure(run_morvell, tmp_path, big_dataset):
    # Sample 12 of 24 has a malformed object: the run stops there, with the
    # earlier samples written and nothing of the later ones.
    listed = sorted(os.listdir(big_dataset / "Annotations"))
    bad = big_dataset / "Annotations" / listed[11]
    bad.write_text(bad.read_text().replace("<ymax>", "<ymaxx>", 1)
                   .replace("</ymax>", "</ymaxx>", 1))
    names = tmp_path / "names.txt"
    names.write_text("\n".join(listed) + "\n")
    (one, files1), (many, files6) = run_both(run_morvell, tmp_path,
                                             big_dataset, 2, names)
    assert one.returncode == many.returncode == 1
    assert one.last_error_line == many.last_error_line
    assert "has no <ymax>" in one.last_error_line
    assert one.stdout == many.stdout
    assert len(one.stdout.splitlines()) == 11
    assert files1 == files6
    later = listed[12][:-4]
    assert not any(f.split("/")[1].startswith(later + "-") for f in files6)


def test_a_write_failure_in_the_middle(run_morvell, tmp_path, big_dataset):
    listed = sorted(os.listdir(big_dataset / "Annotations"))
    victim = listed[7][:-4] + "-0.jpg"

    def prepare(out):
        # A directory where a tile's picture must go: that write fails.
        os.makedirs(str(out / "JPEGImages" / victim))

    (one, files1), (many, files6) = run_both(
        run_morvell, tmp_path, big_dataset, 2, prepare=prepare)
    if one.returncode == 0:
        pytest.skip("tile 0 of the victim keeps no box")
    assert one.returncode == many.returncode == 1
    assert one.last_error_line == many.last_error_line.replace("out-j6",
                                                               "out-j1")
    assert one.last_error_line.startswith("IsADirectoryError")
    assert one.stdout == many.stdout
    assert files1 == files6


@pytest.mark.parametrize("later", ["s-0", "./s-0", ".//s-0", "sub/../s-0",
                                   "link/s-0"])
def test_out_dir_equal_to_in_dir_reads_what_one_thread_reads(run_morvell,
                                                            tmp_path, later):
    # The later sample, however it is spelt, is the file of s's first tile:
    # the one-thread pass reads the tile written just before, which keeps
    # fewer boxes than the stored picture of the same name.
    src = tmp_path / "src"
    make_sample_dataset.make_dataset(str(src), count=1, width=200, height=160,
                                     seed=5, objects=(3, 3))
    for f in ("JPEGImages/000001.jpg", "Annotations/000001.xml"):
        ext = f[-4:]
        shutil.copy(str(src / f), str(src / (f[:-4].replace("000001", "s")
                                              + ext)))
        shutil.copy(str(src / f), str(src / (f[:-4].replace("000001", "s-0")
                                              + ext)))
        os.symlink(".", str(src / os.path.dirname(f) / "link"))
    names = tmp_path / "names.txt"
    names.write_text("s.xml\n%s.xml\n" % later)
    outputs = []
    for jobs in (1, 8):
        d = tmp_path / ("d%d" % jobs)
        shutil.copytree(str(src), str(d), symlinks=True)
        r = run_morvell("--jobs", jobs, d, d, 2, names)
        outputs.append((r.returncode, r.stdout, r.last_error_line,
                        snapshot(d)))
    assert outputs[0] == outputs[1]
    code, stdout, error, _ = outputs[0]
    if ".." in later:
        assert code == 1 and "has a '..' component" in error
    else:
        assert code == 0, error

        def count(d, entry):
            names.write_text(entry + "\n")
            r = run_morvell("--jobs", 1, d, d, 2, names)
            assert r.returncode == 0, r.stderr
            return r.stdout.split()[-2]
        stored = tmp_path / "stored"
        shutil.copytree(str(src), str(stored), symlinks=True)
        before = count(stored, "s-0.xml")
        count(stored, "s.xml")
        after = count(stored, "s-0.xml")
        assert before != after  # the fixture tells the two readings apart
        assert stdout.splitlines()[1].split()[-2] == after


@pytest.mark.parametrize("args, ok", [
    (["--jobs", "2", "{in}", "{out}", "2"], True),
    (["{in}", "--jobs=3", "{out}", "2"], True),
    (["--", "{in}", "{out}", "2"], True),
    (["--jobs", "0", "{in}", "{out}", "2"], False),
    (["--jobs", "x", "{in}", "{out}", "2"], False),
])
def test_jobs_option(run_morvell, dataset, tmp_path, args, ok):
    r = run_morvell(*[a.format(**{"in": dataset, "out": tmp_path / "o"})
                      for a in args])
    if ok:
        assert r.returncode == 0, r.stderr
        assert len(r.stdout.splitlines()) == 3
    else:
        assert r.returncode == 2
        assert "--jobs takes a whole number" in r.stderr
        assert not (tmp_path / "o").exists()


def test_double_dash_keeps_an_option_like_directory(run_morvell, dataset,
                                                    tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    shutil.copytree(str(dataset), str(tmp_path / "--jobs"))
    r = run_morvell("--", "--jobs", "out", 2)
    assert r.returncode == 0, r.stderr
    assert len(r.stdout.splitlines()) == 3


def test_workers_go_on_past_a_sample_that_waits(morvell_bin, tmp_path,
                                                big_dataset):
    """The first sample's annotation is a pipe that is written only once the
    workers have staged the tiles of many later samples: far more than a
    window of a few samples per worker would let them compute ahead."""
    import subprocess
    import threading
    import time
    listed = sorted(os.listdir(big_dataset / "Annotations"))
    names = tmp_path / "names.txt"
    names.write_text("\n".join(listed) + "\n")
    ref = tmp_path / "ref"
    assert subprocess.run([morvell_bin, "--jobs", "1", str(big_dataset),
                           str(ref), "2", str(names)],
                          stdout=subprocess.PIPE).returncode == 0
    first = big_dataset / "Annotations" / listed[0]
    text = first.read_bytes()
    first.unlink()
    os.mkfifo(str(first))
    out = tmp_path / "out"
    proc = subprocess.Popen([morvell_bin, "--jobs", "2", str(big_dataset),
                             str(out), "2", str(names)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        staged = 0
        deadline = time.monotonic() + 60
        while staged < 20 and time.monotonic() < deadline:
            time.sleep(0.02)
            pictures = out / "JPEGImages"
            if pictures.is_dir():
                staged = sum(f.startswith(".morvell-tmp-")
                             for f in os.listdir(str(pictures)))
        # Let the pipe's reader go in any case, so the run can end.
        writer = threading.Thread(target=lambda: open(str(first), "wb").write(
            text))
        writer.start()
        stdout, stderr = proc.communicate(timeout=120)
        writer.join()
    finally:
        proc.kill()
        proc.wait()
    assert staged >= 20, "workers stopped with %d tiles staged" % staged
    assert proc.returncode == 0, stderr
    assert snapshot(out) == snapshot(ref)
