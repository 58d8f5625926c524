"""A large JPEG, with restart markers or without, cut in bands decoded on
several threads: --jobs 8 leaves every byte --jobs 1 leaves (tiles,
annotations, list, manifest, summary), held whole or streamed from its
file, within OpenCV's cap or beyond it; and a damaged one (truncated, a
restart marker missing, coded bytes overwritten) fails or warns as --jobs 1
does, with the same partial output."""

import os

import cv2
import numpy as np
import pytest

from test_huge_picture import BOXES, CAPPED, clear, outputs

WIDTH, HEIGHT = 4160, 4112  # 260 MCUs a row at 4:2:0, over 2^24 pixels
# A file beyond this is streamed from the file rather than read whole.
HELD_FILE_BYTES = 16 << 20


def write_sample(root, noisy_from, restart_mcus):
    """A picture smooth above row `noisy_from` and noisy below (a large
    file), with a restart marker every `restart_mcus` MCUs (none at 0), and
    its VOC annotation; the JPEG's bytes."""
    os.makedirs(os.path.join(root, "JPEGImages"), exist_ok=True)
    os.makedirs(os.path.join(root, "Annotations"), exist_ok=True)
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    picture = np.dstack([(x * 255 // WIDTH), (y * 255 // HEIGHT),
                         ((x + y) % 256)]).astype(np.uint8)
    picture[noisy_from:] = np.random.default_rng(5).integers(
        0, 256, (HEIGHT - noisy_from, WIDTH, 3), dtype=np.uint8)
    ok, jpeg = cv2.imencode(".jpg", picture,
                            [cv2.IMWRITE_JPEG_RST_INTERVAL, restart_mcus])
    assert ok
    with open(os.path.join(root, "JPEGImages", "big.jpg"), "wb") as f:
        f.write(jpeg.tobytes())
    objects = "".join(
        "<object><name>%s</name><difficult>0</difficult>"
        "<truncated>0</truncated><bndbox><xmin>%d</xmin><ymin>%d</ymin>"
        "<xmax>%d</xmax><ymax>%d</ymax></bndbox></object>"
        % (c, x1 * 13, y1 * 17, x2 * 13, y2 * 17) for c, x1, y1, x2, y2 in BOXES)
    with open(os.path.join(root, "Annotations", "big.xml"), "w") as f:
        f.write("<annotation><filename>big.jpg</filename><size><width>%d"
                "</width><height>%d</height><depth>3</depth></size>%s"
                "</annotation>" % (WIDTH, HEIGHT, objects))
    return jpeg.tobytes()


def run_both(run_morvell, tmp_path, recipe, env):
    """The runs of --jobs 1 and --jobs 8: exit status, stdout, stderr less
    the summary's timed line, the summary less its times, and every byte
    left."""
    grid = len(recipe) == 1
    runs = {}
    for jobs in ("1", "8"):
        clear(tmp_path)
        args = ["--jobs", jobs, "--keep-empty", "1",
                "--list", tmp_path / "list.txt",
                "--manifest", tmp_path / "m.csv"] + \
            ([] if grid else list(recipe))
        r = run_morvell(*args, tmp_path / "in", tmp_path / "out",
                        *(recipe if grid else []), env=env)
        summary = dict(r.summary or {})
        for timed in ("seconds", "rate"):
            summary.pop(timed, None)
        said = [line for line in r.stderr.splitlines()
                if "pictures/s" not in line]
        runs[jobs] = (r.returncode, r.stdout, said, summary, outputs(tmp_path))
    return runs


RECIPES = [
    ("--tile-size", "512"),
    ("--tile-size", "500", "--overlap", "0.2", "--edge", "pad",
     "--pad-value", "90", "--to", "coco"),
    ("4",),
]

# Each recipe with a picture held whole (smooth, a small file) and one
# streamed from its file (noisy below its first tenth), within OpenCV's cap
# and beyond it (its tiles then staged as they are done).
CASES = [
    (RECIPES[0], HEIGHT, False, False),
    (RECIPES[0], HEIGHT // 10, True, True),
    (RECIPES[1], HEIGHT, False, True),
    (RECIPES[1], HEIGHT // 10, True, False),
    (RECIPES[2], HEIGHT, False, False),
    (RECIPES[2], HEIGHT // 10, True, True),
]


# A restart marker every MCU row, or none.
MARKERS = [WIDTH // 16, 0]
MARKER_IDS = ["restart-markers", "no-restart-markers"]


@pytest.mark.parametrize("restart_mcus", MARKERS, ids=MARKER_IDS)
@pytest.mark.parametrize(
    "recipe,noisy_from,from_file,capped", CASES,
    ids=["%s-%s-%s" % (" ".join(r), "from-file" if f else "bytes-held",
                       "beyond-cap" if c else "held")
         for r, _, f, c in CASES])
def test_a_picture_with_restart_markers_gives_the_bytes_of_one_worker(
        run_morvell, tmp_path, recipe, noisy_from, from_file, capped,
        restart_mcus):
    jpeg = write_sample(str(tmp_path / "in"), noisy_from, restart_mcus)
    assert (len(jpeg) > HELD_FILE_BYTES) == from_file
    runs = run_both(run_morvell, tmp_path, recipe, CAPPED if capped else None)
    assert runs["1"][0] == 0, runs["1"][2]
    assert runs["1"][3]["streamed"] == 1
    assert runs["8"][:4] == runs["1"][:4]
    assert sorted(runs["8"][4]) == sorted(runs["1"][4])
    for name, data in runs["1"][4].items():
        assert runs["8"][4][name] == data, name
    assert len(runs["1"][4]) > 30


def truncated(jpeg):
    return jpeg[:len(jpeg) * 3 // 5]


def marker_missing(jpeg):
    at = jpeg.index(b"\xff\xd5", len(jpeg) // 2)
    return jpeg[:at] + jpeg[at + 2:]


def overwritten(jpeg):
    """Coded bytes in the middle of an interval (or of the data, without
    restart markers) changed, no marker made."""
    data = bytearray(jpeg)
    at = jpeg.find(b"\xff\xd3", len(jpeg) // 2)
    at = (at if at >= 0 else len(jpeg) // 2) + 200
    for k in range(at, at + 64):
        if data[k] != 0xFF and data[k - 1] != 0xFF:
            data[k] = (data[k] ^ 0x5A) if (data[k] ^ 0x5A) != 0xFF else 0x11
    return bytes(data)


# Each damage with restart markers, and those that need none without them.
DAMAGES = [(damage, WIDTH // 16)
           for damage in (truncated, marker_missing, overwritten)] + \
    [(damage, 0) for damage in (truncated, overwritten)]


@pytest.mark.parametrize(
    "damage,restart_mcus", DAMAGES,
    ids=["%s-%s" % (d.__name__, MARKER_IDS[MARKERS.index(r)])
         for d, r in DAMAGES])
@pytest.mark.parametrize("capped", [True, False], ids=["beyond-cap", "held"])
def test_a_damaged_picture_with_restart_markers_ends_as_with_one_worker(
        run_morvell, tmp_path, damage, restart_mcus, capped):
    jpeg = write_sample(str(tmp_path / "in"), HEIGHT // 10, restart_mcus)
    with open(tmp_path / "in" / "JPEGImages" / "big.jpg", "wb") as f:
        f.write(damage(jpeg))
    runs = run_both(run_morvell, tmp_path, ("--tile-size", "512"),
                    CAPPED if capped else None)
    assert runs["8"][:4] == runs["1"][:4]
    assert runs["8"][4] == runs["1"][4]
    # libjpeg sees the damage: a warning, or for a picture beyond the cap
    # that the stream refuses, the error naming it.
    assert any("JPEG" in line or "big.jpg" in line for line in runs["1"][2]), \
        runs["1"][2]
