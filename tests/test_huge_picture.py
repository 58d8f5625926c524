"""One picture of more tiles than workers, cut on every worker: the same
bytes as one worker (tiles, annotations, list, manifest, summary), a tile
that cannot be written leaving no temporary and the documented partial
output, and a stop signal ending the cut cleanly."""

import os
import resource
import shutil
import signal
import subprocess
import time

import cv2
import numpy as np
import pytest

from conftest import tree_files

# A cap below the pictures' size: they are streamed from the file as
# pictures beyond OpenCV's cap are, their tiles staged as they are done.
CAPPED = dict(os.environ, OPENCV_IO_MAX_IMAGE_PIXELS="50000")


def write_sample(root, name, width, height, boxes, seed=1):
    """A picture smooth at the top and noisy in its lower half (whose tiles
    are large), and its VOC annotation."""
    os.makedirs(os.path.join(root, "JPEGImages"), exist_ok=True)
    os.makedirs(os.path.join(root, "Annotations"), exist_ok=True)
    y, x = np.mgrid[0:height, 0:width]
    picture = np.dstack([(x * 255 // width), (y * 255 // height),
                         ((x + y) % 256)]).astype(np.uint8)
    noise = np.random.default_rng(seed).integers(
        0, 256, (height - height // 2, width, 3), dtype=np.uint8)
    picture[height // 2:] = noise
    cv2.imwrite(os.path.join(root, "JPEGImages", name + ".jpg"), picture)
    objects = "".join(
        "<object><name>%s</name><difficult>0</difficult>"
        "<truncated>0</truncated><bndbox><xmin>%d</xmin><ymin>%d</ymin>"
        "<xmax>%d</xmax><ymax>%d</ymax></bndbox></object>" % b for b in boxes)
    with open(os.path.join(root, "Annotations", name + ".xml"), "w") as f:
        f.write("<annotation><filename>%s.jpg</filename><size><width>%d"
                "</width><height>%d</height><depth>3</depth></size>%s"
                "</annotation>" % (name, width, height, objects))


BOXES = [("car", 10, 10, 200, 150), ("bus", 150, 120, 310, 230),
         ("car", 5, 200, 60, 239)]


def outputs(tmp_path):
    """Every byte the run left: its output tree, list and manifest."""
    files = {rel: (tmp_path / "out" / rel).read_bytes()
             for rel in tree_files(tmp_path / "out")}
    for record in ("list.txt", "m.csv"):
        if (tmp_path / record).exists():
            files[record] = (tmp_path / record).read_bytes()
    return files


def clear(tmp_path):
    shutil.rmtree(str(tmp_path / "out"), ignore_errors=True)
    for record in ("list.txt", "m.csv"):
        if (tmp_path / record).exists():
            (tmp_path / record).unlink()


RECIPES = [
    ("--tile-size", "16"),
    ("--tile-size", "24", "--overlap", "0.4", "--edge", "pad",
     "--pad-value", "90"),
    ("--tile-size", "33", "--to", "yolo"),
    ("--tile-size", "20", "--to", "coco", "--overlap", "0.25"),
    ("7",),
]


@pytest.mark.parametrize("capped", [True, False], ids=["beyond-cap", "held"])
@pytest.mark.parametrize("recipe", RECIPES, ids=" ".join)
def test_one_picture_on_every_worker_gives_the_bytes_of_one(
        run_morvell, tmp_path, recipe, capped):
    """A picture of more tiles than workers, alone and beside a small one:
    --jobs 8 leaves every byte --jobs 1 leaves, and the same summary."""
    in_dir = tmp_path / "in"
    write_sample(str(in_dir), "big", 320, 240, BOXES)
    write_sample(str(in_dir), "small", 40, 30, [("car", 1, 1, 20, 20)], 2)
    grid = len(recipe) == 1
    for names in (["big"], ["big", "small"]):
        (tmp_path / "names.txt").write_text("\n".join(names) + "\n")
        runs = {}
        for jobs in ("1", "8"):
            clear(tmp_path)
            args = ["--jobs", jobs, "--keep-empty", "1",
                    "--list", tmp_path / "list.txt",
                    "--manifest", tmp_path / "m.csv"] + \
                ([] if grid else list(recipe))
            r = run_morvell(*args, in_dir, tmp_path / "out",
                            *(recipe if grid else []),
                            tmp_path / "names.txt",
                            env=CAPPED if capped else None)
            assert r.returncode == 0, r.stderr
            runs[jobs] = (r.stdout, r.summary, outputs(tmp_path))
            assert r.summary["streamed"] == len(names)
        assert runs["8"][0] == runs["1"][0]
        # The time and the speed aside, the summaries are one.
        one, eight = dict(runs["1"][1]), dict(runs["8"][1])
        for timed in ("seconds", "rate"):
            one.pop(timed, None)
            eight.pop(timed, None)
        assert eight == one
        assert sorted(runs["8"][2]) == sorted(runs["1"][2])
        for name, data in runs["1"][2].items():
            assert runs["8"][2][name] == data, name
        assert len(runs["1"][2]) > 90


def temporaries(root):
    return [f for f in tree_files(root)
            if os.path.basename(f).startswith(".morvell-tmp-")]


@pytest.mark.parametrize("jobs", ["1", "8"])
def test_a_tile_that_cannot_be_written_leaves_none_of_the_picture(
        morvell_bin, tmp_path, jobs):
    """A limit on file sizes that the noisy tiles pass: the run fails naming
    one of them, no temporary is left, and none of the picture's tiles is
    in place (its tiles are committed once it is wholly cut), the tiles of
    the sample before it are, and the list names exactly those."""
    in_dir = tmp_path / "in"
    write_sample(str(in_dir), "a", 40, 30, [("car", 1, 1, 20, 20)], 2)
    write_sample(str(in_dir), "big", 320, 240, BOXES)
    (tmp_path / "names.txt").write_text("a\nbig\n")

    def limited():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE,
                           (3000, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))

    out = tmp_path / "out"
    proc = subprocess.run(
        [morvell_bin, "--jobs", jobs, "--keep-empty", "1", "--tile-size", "64",
         "--list", str(tmp_path / "list.txt"), str(in_dir), str(out),
         str(tmp_path / "names.txt")],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        stdin=subprocess.DEVNULL, preexec_fn=limited, timeout=120,
        env=CAPPED)
    assert proc.returncode == 1
    last = proc.stderr.decode().splitlines()[-1]
    assert last.startswith("OSError: [Errno 27] File too large: '%s/big-"
                           % (out / "JPEGImages")), last
    assert temporaries(out) == []
    pictures = sorted(f for f in tree_files(out) if f.endswith(".jpg"))
    assert pictures == ["JPEGImages/a-0.jpg"]
    assert sorted(f for f in tree_files(out) if f.endswith(".xml")) == \
        ["Annotations/a-0.xml"]
    assert (tmp_path / "list.txt").read_text() == "a-0\n"


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT],
                         ids=lambda s: s.name)
def test_a_stop_signal_during_the_cut_ends_cleanly(morvell_bin, tmp_path, sig):
    """Stopped while its encoders run: the run ends as the signal asks, no
    temporary is left, and the list names exactly the tiles in place, each
    with its annotation."""
    in_dir = tmp_path / "in"
    write_sample(str(in_dir), "big", 1600, 1200, BOXES)
    for k in range(3):
        write_sample(str(in_dir), "next%d" % k, 160, 120, BOXES[:1], k)
    out = tmp_path / "out"
    for signals in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signals, signal.SIG_DFL)
    proc = subprocess.Popen(
        [morvell_bin, "--jobs", "8", "--keep-empty", "1", "--tile-size", "8",
         "--list", str(tmp_path / "list.txt"), str(in_dir), str(out)],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        stdin=subprocess.DEVNULL, env=CAPPED)
    try:
        # Once the first tiles are staged, the cut is under way.
        deadline = time.monotonic() + 60
        while not temporaries(out):
            assert proc.poll() is None, "the run ended before it was stopped"
            assert time.monotonic() < deadline
            time.sleep(0.001)
        proc.send_signal(sig)
        err = proc.communicate(timeout=60)[1].decode()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if sig == signal.SIGINT:
        assert proc.returncode == 1, err
        assert err.splitlines()[-1] == "KeyboardInterrupt"
    else:
        assert proc.returncode == -sig, err
        assert err.splitlines()[-1] == "morvell: stopped by %s" % sig.name
    assert temporaries(out) == []
    pictures = {f[len("JPEGImages/"):-4] for f in tree_files(out)
                if f.endswith(".jpg")}
    annotations = {f[len("Annotations/"):-4] for f in tree_files(out)
                   if f.endswith(".xml")}
    assert pictures == annotations
    listed = (tmp_path / "list.txt").read_text().splitlines()
    assert set(listed) == pictures and len(listed) == len(pictures)
    assert not any(p.startswith("next") for p in pictures)
