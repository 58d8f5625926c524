"""Hostile files under a limit on the address space: an endless picture is
never read whole, and a picture that cannot be allocated is a MemoryError
that names it, with the same outcome on one thread or several."""
import os
import resource
import struct
import subprocess
import time

import cv2
import numpy as np
import pytest

from conftest import Run, tree_files
from test_tile_pass import write_sample

# Well above what a run takes itself (about 1 GB with 8 workers), well
# below the 3 GB of a 32768x32768 picture.
LIMIT = 2 << 30

GOOD = [("o", (10, 10, 60, 60))]  # tile 0 of a 640x480 picture at 2 splits

# ASan's shadow memory takes more address space than any such limit leaves;
# under it, the limit is on each allocation instead.
ASAN = "asan" in os.environ.get("LD_PRELOAD", "")


def limited(argv, limit=LIMIT, timeout=60, host=False):
    """Runs argv with at most `limit` bytes of address space; the host's
    python3 without the sanitizers' runtimes."""
    env = dict(os.environ)
    set_limit = None
    if host:
        env.pop("LD_PRELOAD", None)
    if ASAN and not host:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + (
            ":allocator_may_return_null=1:max_allocation_size_mb=%d" %
            (limit >> 20))
    else:
        def set_limit():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return subprocess.run([str(a) for a in argv], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                          timeout=timeout, env=env, preexec_fn=set_limit)


def claims_32768_square():
    """A JPEG of a few hundred bytes whose frame header claims 32768x32768."""
    picture = np.random.default_rng(3).integers(0, 256, (16, 16, 3),
                                                dtype=np.uint8)
    data = bytearray(cv2.imencode(".jpg", picture)[1].tobytes())
    sof = data.index(b"\xff\xc0")
    data[sof + 5:sof + 9] = struct.pack(">HH", 32768, 32768)
    return bytes(data)


def link_to_dev_zero(path):
    os.unlink(str(path))
    os.symlink("/dev/zero", str(path))


def b_picture_is_dev_zero(in_dir, names):
    link_to_dev_zero(in_dir / "JPEGImages/b.jpg")


def b_picture_claims_32768_square(in_dir, names):
    (in_dir / "JPEGImages/b.jpg").write_bytes(claims_32768_square())


def b_picture_claims_32768_square_turned(in_dir, names):
    """The same with an EXIF orientation of 6: decoded whole, by OpenCV."""
    data = claims_32768_square()
    tiff = (b"II*\x00\x08\x00\x00\x00\x01\x00"
            b"\x12\x01\x03\x00\x01\x00\x00\x00\x06\x00\x00\x00"
            b"\x00\x00\x00\x00")
    segment = b"Exif\x00\x00" + tiff
    app1 = b"\xff\xe1" + struct.pack(">H", len(segment) + 2) + segment
    (in_dir / "JPEGImages/b.jpg").write_bytes(data[:2] + app1 + data[2:])


def names_file_is_dev_zero(in_dir, names):
    link_to_dev_zero(names)


# (case, setup, last line (None: the run succeeds), tiles left; None: set-up
# fails, nothing made)
CASES = [
    ("picture is a link to /dev/zero", b_picture_is_dev_zero,
     "ValueError: need more than 0 values to unpack", ["a-0"]),
    # A damaged picture is cut while it decodes, as cv2.imread would decode
    # it: its memory is that of its tiles, so it fits where the host, which
    # holds the whole picture, runs out.
    ("picture claims 32768x32768", b_picture_claims_32768_square, None,
     ["a-0", "b-0", "c-0"]),
    ("turned picture claims 32768x32768",
     b_picture_claims_32768_square_turned,
     "MemoryError: {in}/JPEGImages/b.jpg: the decoded picture could not be "
     "allocated", ["a-0"]),
    # The host's readlines() reads it to the end too, and runs out.
    pytest.param(
        "names file is a link to /dev/zero", names_file_is_dev_zero,
        "MemoryError", None,
        marks=pytest.mark.skipif(
            ASAN, reason="ASan's operator new aborts instead of throwing")),
]


@pytest.mark.parametrize("jobs", [1, 8])
@pytest.mark.parametrize("case, setup, last, tiles", CASES,
                         ids=[c.values[0] if hasattr(c, "values") else c[0]
                              for c in CASES])
def test_hostile_files_under_a_memory_limit(morvell_bin, tmp_path, jobs, case,
                                            setup, last, tiles):
    in_dir, out = tmp_path / "in", tmp_path / "out"
    for name in ("a", "b", "c"):
        write_sample(str(in_dir), name, GOOD)
    names = tmp_path / "names.txt"
    names.write_text("a.xml\nb.xml\nc.xml\n")
    setup(in_dir, names)
    started = time.monotonic()
    r = Run(limited([morvell_bin, "--jobs", jobs, in_dir, out, 2, names]))
    assert time.monotonic() - started < 30
    if last is None:
        assert r.returncode == 0, r.stderr
    else:
        assert r.returncode == 1, r.stderr
        assert r.last_error_line == last.format(**{"in": in_dir}), r.stderr
    if tiles is None:
        assert not out.exists()
        return
    assert len(r.stdout.splitlines()) == len(tiles)
    assert tree_files(out) == sorted(["Annotations/%s.xml" % n for n in tiles] +
                                     ["JPEGImages/%s.jpg" % n for n in tiles])


def test_the_host_fails_alike_on_an_endless_names_file(tmp_path):
    names = tmp_path / "names.txt"
    os.symlink("/dev/zero", str(names))
    r = Run(limited(["/usr/bin/python3", "-c",
                     "import sys; open(sys.argv[1]).readlines()", names],
                    host=True))
    assert r.last_error_line == "MemoryError", r.stderr
    assert cv2.imread("/dev/zero") is None


@pytest.mark.skipif(ASAN, reason="the limit must be on the whole process")
def test_pictures_that_fit_alone_fit_on_every_thread_count(morvell_bin,
                                                           tmp_path):
    """Eight pictures of 108 MB decoded at once exceed the limit, one does
    not: a worker that runs out of memory beside the others has its sample
    computed again alone, so the output is that of one thread."""
    in_dir = tmp_path / "in"
    side = 6000
    y, x = np.mgrid[0:side, 0:side]
    picture = np.dstack([x % 256, y % 256, (x + y) % 256]).astype(np.uint8)
    png = cv2.imencode(".png", picture)[1].tobytes()  # decoded by OpenCV
    for k in range(8):
        write_sample(str(in_dir), "s%d" % k, GOOD, size=(side, side),
                     picture=png)
    outputs = []
    for jobs in (1, 8):
        out = tmp_path / ("out-j%d" % jobs)
        r = Run(limited([morvell_bin, "--jobs", jobs, in_dir, out, 2],
                        limit=3 << 29, timeout=300))
        assert r.returncode == 0, r.stderr
        outputs.append((r.stdout, {f: (out / f).read_bytes()
                                   for f in tree_files(out)}))
    assert outputs[0] == outputs[1]
    assert len(outputs[0][1]) == 16


@pytest.mark.skipif(ASAN, reason="the limit must be on the whole process")
def test_a_preview_costs_little_beside_the_pass(morvell_bin, tmp_path):
    """A 600x600 picture with 5,000 small boxes cut into 10 px tiles: 3,600
    tiles that each meet a few boxes. The preview keeps what it draws of
    each tile, not the outcome of every box on every tile (18 million of
    them, near 1.5 GB); the run alone needs about 0.5 GB of address space.
    COCO tiles cost least to write, so the run is short."""
    in_dir = tmp_path / "in"
    side = 600
    rng = np.random.default_rng(18)
    corners = rng.integers(0, side - 12, (5000, 2))
    sizes = rng.integers(4, 12, (5000, 2))
    write_sample(str(in_dir), "a",
                 [("o", (x, y, x + w, y + h))
                  for (x, y), (w, h) in zip(corners, sizes)],
                 size=(side, side),
                 picture=np.full((side, side, 3), 128, np.uint8))
    recipe = ["--to", "coco", "--tile-size", 10]
    plain = Run(limited([morvell_bin] + recipe + [in_dir, tmp_path / "plain"],
                        limit=1 << 30))
    assert plain.returncode == 0, plain.stderr
    r = Run(limited([morvell_bin, "--preview", tmp_path / "p"] + recipe +
                    [in_dir, tmp_path / "out"], limit=1 << 30))
    assert r.returncode == 0, r.stderr
    assert r.stdout == plain.stdout
    assert r.summary["tiles"] == plain.summary["tiles"] > 3000
    assert tree_files(tmp_path / "out") == tree_files(tmp_path / "plain")
    for f in tree_files(tmp_path / "out"):
        assert (tmp_path / "out" / f).read_bytes() == \
            (tmp_path / "plain" / f).read_bytes(), f
    assert sorted(os.listdir(str(tmp_path / "p"))) == ["a.png", "index.html"]
