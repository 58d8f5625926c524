"""The tile pass of the morvell program, end to end on generated datasets."""
import os
import subprocess
import sys

import cv2
import numpy as np
import pytest
import xml.etree.ElementTree as ET

import make_sample_dataset
import reference
from conftest import tree_files


def write_sample(root, name, boxes, size=(640, 480), picture=None,
                 xml=None):
    """Writes one sample: a noisy picture and an annotation of `boxes`
    (a list of (label, (xmin, ymin, xmax, ymax)) with any texts)."""
    w, h = size
    os.makedirs(os.path.join(root, "JPEGImages"), exist_ok=True)
    os.makedirs(os.path.join(root, "Annotations"), exist_ok=True)
    if picture is None:
        rng = np.random.default_rng(len(name))
        picture = rng.integers(0, 256, size=(h, w, 3), dtype=np.uint8)
    if isinstance(picture, bytes):
        with open(os.path.join(root, "JPEGImages", name + ".jpg"), "wb") as f:
            f.write(picture)
    else:
        assert cv2.imwrite(os.path.join(root, "JPEGImages", name + ".jpg"),
                           picture)
    if xml is None:
        xml = make_sample_dataset.annotation_xml(name + ".jpg", w, h, boxes)
    with open(os.path.join(root, "Annotations", name + ".xml"), "w") as f:
        f.write(xml)


def line(i, n, name, count):
    return "{}/{} {:40} split to {} images".format(i, n, name, count)


def test_output_matches_the_host_pass(run_morvell, tmp_path):
    """Every file and line equals what the host's own libraries give, both
    where pictures are cut while they decode and, beyond 1024 tiles a
    picture, where they are decoded whole first."""
    in_dir = tmp_path / "in"
    make_sample_dataset.make_dataset(str(in_dir), count=4, width=500,
                                     height=375, seed=3, objects=(3, 8))
    for splits in (2, 3, 40):
        out = tmp_path / ("out%d" % splits)
        names = tmp_path / "names.txt"
        names.write_text("".join(n + "\n" for n in
                                 sorted(os.listdir(in_dir / "Annotations"))))
        r = run_morvell(in_dir, out, splits, names)
        assert r.returncode == 0, r.stderr
        expected, lines = reference.run(str(in_dir), str(out), splits)
        assert r.stdout.splitlines() == lines
        assert tree_files(out) == sorted(expected)
        for rel, want in expected.items():
            if rel.endswith(".jpg"):
                assert (out / rel).read_bytes() == want, rel
            else:
                assert reference.same_tree(ET.parse(str(out / rel)).getroot(),
                                           want), rel


def test_a_typical_sample(run_morvell, tmp_path):
    in_dir = tmp_path / "in"
    # Objects in quarters 0, 2 and 3 of a 640x480 picture; none in 1.
    write_sample(str(in_dir), "000123", [
        ("car", (10, 20, 100, 90)), ("dog", (30, 300, 90, 400)),
        ("cat", (400, 300, 500, 420))])
    r = run_morvell(in_dir, tmp_path / "out", 2)
    assert r.returncode == 0, r.stderr
    assert r.stdout == line(1, 1, "000123", 3) + "\n"
    assert tree_files(tmp_path / "out") == [
        "Annotations/000123-0.xml", "Annotations/000123-2.xml",
        "Annotations/000123-3.xml", "JPEGImages/000123-0.jpg",
        "JPEGImages/000123-2.jpg", "JPEGImages/000123-3.jpg"]
    # Tile 3 keeps the cat, moved by (320, 240) and marked.
    box = ET.parse(str(tmp_path / "out/Annotations/000123-3.xml")).find(
        "object/bndbox")
    assert [box.find(t).text for t in ("xmin", "ymin", "xmax", "ymax")] == [
        "80", "60", "180", "180"]
    assert box.get("updated") == "yes"
    tile = cv2.imread(str(tmp_path / "out/JPEGImages/000123-3.jpg"))
    assert tile.shape == (240, 320, 3)
    source = cv2.imread(str(in_dir / "JPEGImages/000123.jpg"))
    ok, want = cv2.imencode(".jpg", source[240:480, 320:640])
    assert (tmp_path / "out/JPEGImages/000123-3.jpg").read_bytes() == \
        want.tobytes()


def test_counts_and_names(run_morvell, tmp_path):
    in_dir = tmp_path / "in"
    long_name = "a" * 45
    write_sample(str(in_dir), "empty", [])
    # 9 tiles of 200x150; objects in tiles 0, 2, 4, 6, 8.
    write_sample(str(in_dir), "nine", [
        ("o", (10 + 200 * (k % 3), 10 + 150 * (k // 3),
               60 + 200 * (k % 3), 60 + 150 * (k // 3)))
        for k in (0, 2, 4, 6, 8)], size=(600, 450))
    write_sample(str(in_dir), long_name, [("o", (10, 10, 50, 50))],
                 size=(300, 300))
    names = tmp_path / "names.txt"
    names.write_text("empty.xml\nnine\n%s.jpg" % long_name)
    r = run_morvell(in_dir, tmp_path / "out", 3, names)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        line(1, 3, "empty", 0), line(2, 3, "nine", 5),
        "3/3 %s split to 1 images" % long_name]
    assert [f for f in tree_files(tmp_path / "out") if "nine" in f] == [
        "Annotations/nine-%d.xml" % k for k in (0, 2, 4, 6, 8)] + [
        "JPEGImages/nine-%d.jpg" % k for k in (0, 2, 4, 6, 8)]


def test_negative_splits_reads_pictures_but_no_annotation(run_morvell,
                                                          tmp_path):
    in_dir = tmp_path / "in"
    write_sample(str(in_dir), "a", [("o", (1, 1, 9, 9))])
    os.remove(str(in_dir / "Annotations/a.xml"))
    names = tmp_path / "names.txt"
    names.write_text("a.xml\n")
    r = run_morvell(in_dir, tmp_path / "out", -2, names)
    assert r.returncode == 0, r.stderr
    assert r.stdout == line(1, 1, "a", 0) + "\n"
    names.write_text("a.xml\nmissing.xml\n")
    r = run_morvell(in_dir, tmp_path / "out", -2, names)
    assert r.returncode == 1
    assert r.last_error_line == "ValueError: need more than 0 values to unpack"


def test_second_run_replaces_and_keeps(run_morvell, tmp_path):
    in_dir = tmp_path / "in"
    write_sample(str(in_dir), "s", [("o", (10, 10, 60, 60)),
                                    ("o", (400, 10, 460, 60))])
    out = tmp_path / "out"
    assert run_morvell(in_dir, out, 2).returncode == 0
    assert tree_files(out) == ["Annotations/s-0.xml", "Annotations/s-1.xml",
                               "JPEGImages/s-0.jpg", "JPEGImages/s-1.jpg"]
    (out / "Annotations/s-0.xml").write_text("stale")
    write_sample(str(in_dir), "s", [("o", (10, 10, 60, 60))])
    assert run_morvell(in_dir, out, 2).returncode == 0
    assert (out / "Annotations/s-0.xml").read_text() != "stale"
    assert (out / "Annotations/s-1.xml").exists()  # skipped now, kept


def test_out_dir_equal_to_in_dir(run_morvell, tmp_path):
    d = tmp_path / "data"
    write_sample(str(d), "s", [("o", (10, 10, 60, 60))])
    r = run_morvell(d, d, 2)
    assert r.returncode == 0, r.stderr
    assert r.stdout == line(1, 1, "s", 1) + "\n"
    assert sorted(os.listdir(d / "Annotations")) == ["s-0.xml", "s.xml"]


def test_grey_and_png_pictures_give_three_channel_tiles(run_morvell,
                                                        tmp_path):
    in_dir = tmp_path / "in"
    grey = np.random.default_rng(1).integers(0, 256, (100, 120), np.uint8)
    write_sample(str(in_dir), "grey", [("o", (5, 5, 40, 40))], (120, 100),
                 picture=grey)
    ok, png = cv2.imencode(".png", np.dstack([grey, grey, grey, grey]))
    write_sample(str(in_dir), "png", [("o", (5, 5, 40, 40))], (120, 100),
                 picture=png.tobytes())
    r = run_morvell(in_dir, tmp_path / "out", 2)
    assert r.returncode == 0, r.stderr
    for name in ("grey", "png"):
        written = tmp_path / "out" / "JPEGImages" / (name + "-0.jpg")
        tile = cv2.imread(str(written), cv2.IMREAD_UNCHANGED)
        assert tile.shape == (50, 60, 3)
        source = cv2.imread(str(in_dir / ("JPEGImages/%s.jpg" % name)))
        ok, want = cv2.imencode(".jpg", source[0:50, 0:60])
        assert written.read_bytes() == want.tobytes()


def test_a_huge_count_answers_promptly(run_morvell, tmp_path):
    in_dir = tmp_path / "in"
    write_sample(str(in_dir), "s", [("o", (10, 10, 60, 60))], (64, 48))
    for splits in ("1000000", "3000000000"):
        r = run_morvell(in_dir, tmp_path / "out", splits, timeout=20)
        assert r.returncode == 0, r.stderr
        assert r.stdout == line(1, 1, "s", 0) + "\n"
    # An object whose NaN fails on every tile still fails at the first.
    (in_dir / "Annotations/s.xml").write_text(
        "<annotation><object><bndbox><xmin>nan</xmin><ymin>nan</ymin><xmax>1"
        "</xmax><ymax>1</ymax></bndbox></object></annotation>")
    r = run_morvell(in_dir, tmp_path / "out", "1000000", timeout=20)
    assert r.returncode == 1
    assert "cannot convert float NaN to integer" in r.last_error_line


def damaged_dataset(root):
    """Pictures cut inside their scans (baseline, and progressive in a first
    and a later scan) and one with scan bytes overwritten, beside a whole
    one."""
    rng = np.random.default_rng(5)
    picture = cv2.GaussianBlur(
        rng.integers(0, 256, (375, 500, 3), dtype=np.uint8), (5, 5), 0)
    base = cv2.imencode(".jpg", picture)[1].tobytes()
    prog = cv2.imencode(".jpg", picture,
                        [cv2.IMWRITE_JPEG_PROGRESSIVE, 1])[1].tobytes()
    scans = [k for k in range(len(prog) - 1) if prog[k:k + 2] == b"\xff\xda"]
    overwritten = bytearray(base)
    overwritten[len(base) // 2:len(base) // 2 + 8] = b"\x13\x57" * 4
    pictures = {
        "a-whole": base,
        "b-cut": base[:len(base) * 3 // 5],
        "c-prog-first": prog[:scans[0] + (scans[1] - scans[0]) // 2],
        "d-prog-later": prog[:scans[-2] + (scans[-1] - scans[-2]) // 2],
        "e-overwritten": bytes(overwritten),
    }
    for name, data in pictures.items():
        write_sample(root, name, [("o", (20, 30, 300, 200)),
                                  ("p", (260, 190, 480, 360))], (500, 375),
                     picture=data)
    return sorted(pictures)


def test_damaged_pictures_as_the_host_reads_them(run_morvell, tmp_path):
    """A damaged picture gives the host's tiles, and the warning the host's
    decoder prints for it, once, whether it is cut while it decodes or
    decoded whole first."""
    in_dir = tmp_path / "in"
    names = damaged_dataset(str(in_dir))
    listing = tmp_path / "names.txt"
    listing.write_text("".join(n + ".xml\n" for n in names))
    said = subprocess.run(
        [sys.executable, "-c",
         "import cv2, sys\n"
         "for p in sys.argv[1:]: cv2.imread(p)\n"] +
        [str(in_dir / "JPEGImages" / (n + ".jpg")) for n in names],
        capture_output=True, text=True, check=True).stderr
    assert "Premature end of JPEG file" in said  # the corpus is damaged
    for splits in (2, 40):  # 40: more tiles than are cut while decoding
        for jobs in (1, 4):
            out = tmp_path / ("out-%d-%d" % (splits, jobs))
            r = run_morvell("--jobs", jobs, in_dir, out, splits, listing)
            assert r.returncode == 0, r.stderr
            if jobs == 1:
                assert r.errors == said
            else:
                assert sorted(r.errors.splitlines()) == sorted(
                    said.splitlines())
            expected, lines = reference.run(str(in_dir), str(out), splits)
            assert r.stdout.splitlines() == lines
            assert tree_files(out) == sorted(expected)
            for rel, want in expected.items():
                if rel.endswith(".jpg"):
                    assert (out / rel).read_bytes() == want, rel


def test_a_picture_beyond_the_pixel_cap_is_streamed(run_morvell, tmp_path):
    """A picture with more pixels than OpenCV's cap (lowered here through
    OPENCV_IO_MAX_IMAGE_PIXELS, as for 2^30) is cut while it decodes into
    the tiles it would give under the cap, where the host refuses it. Past
    what the stream cuts (more tiles than it holds), it fails as before."""
    in_dir = tmp_path / "in"
    write_sample(str(in_dir), "big", [("o", (10, 10, 200, 150)),
                                      ("p", (150, 120, 310, 230))], (320, 240))
    capped = dict(os.environ, OPENCV_IO_MAX_IMAGE_PIXELS="50000")
    host = subprocess.run(
        [sys.executable, "-c",
         "import cv2, sys\n"
         "try:\n"
         "    print(cv2.imread(sys.argv[1]) is None)\n"
         "except cv2.error:\n"
         "    print('refused')\n", str(in_dir / "JPEGImages" / "big.jpg")],
        capture_output=True, text=True, env=capped, check=True)
    assert host.stdout.strip() in ("True", "refused")
    plain = run_morvell(in_dir, tmp_path / "plain", 2)
    big = run_morvell(in_dir, tmp_path / "capped", 2, env=capped)
    assert plain.returncode == big.returncode == 0, big.stderr
    assert big.stdout == plain.stdout
    files = tree_files(tmp_path / "plain")
    assert tree_files(tmp_path / "capped") == files and files
    for rel in files:
        assert (tmp_path / "capped" / rel).read_bytes() == \
            (tmp_path / "plain" / rel).read_bytes(), rel
    # A progressive picture holds all its coefficients before its first
    # row: beyond the cap it fails as before, however few its tiles; under
    # the cap it is cut as any other.
    progressive = tmp_path / "progressive"
    picture = cv2.imread(str(in_dir / "JPEGImages" / "big.jpg"))
    write_sample(str(progressive), "big", [("o", (10, 10, 200, 150))],
                 (320, 240), picture=cv2.imencode(
                     ".jpg", picture,
                     [cv2.IMWRITE_JPEG_PROGRESSIVE, 1])[1].tobytes())
    under = run_morvell(progressive, tmp_path / "p-under", 2)
    assert under.returncode == 0, under.stderr
    assert tree_files(tmp_path / "p-under")
    beyond = run_morvell(progressive, tmp_path / "p-beyond", 2, env=capped)
    assert beyond.returncode == 1
    assert beyond.last_error_line == \
        "ValueError: need more than 0 values to unpack"


def read_manifest_rows(path):
    with open(str(path)) as f:
        lines = [l for l in f.read().splitlines() if not l.startswith("#")]
    head = lines[0].split(",")
    return [dict(zip(head, l.split(","))) for l in lines[1:]]


# Recipes that give a 320 x 240 picture more than 1024 tiles, each edge
# policy among them.
MANY_TILES = [
    ["--tile-size", "8"],
    ["--tile-size", "10", "--overlap", "0.4"],
    ["--tile-size", "9x7", "--overlap", "3px", "--edge", "pad",
     "--pad-value", "90"],
    ["--tile-size", "9x7", "--edge", "partial"],
    ["--tile-size", "7", "--overlap", "0.25", "--edge", "drop"],
    ["40"],
]


@pytest.mark.parametrize("recipe", MANY_TILES, ids=" ".join)
@pytest.mark.parametrize("jobs", ["1", "3"])
def test_a_picture_beyond_the_cap_is_streamed_into_many_tiles(
        run_morvell, tmp_path, recipe, jobs):
    """Beyond OpenCV's cap (lowered here) a picture is cut while it
    decodes however many tiles it has: each tile is the bytes OpenCV gives
    for the same tile of the picture decoded whole, and the run is the run
    with the cap raised."""
    in_dir = tmp_path / "in"
    write_sample(str(in_dir), "big", [("o", (10, 10, 200, 150)),
                                      ("p", (150, 120, 310, 230))], (320, 240))
    capped = dict(os.environ, OPENCV_IO_MAX_IMAGE_PIXELS="50000")
    grid = len(recipe) == 1
    args = ["--jobs", jobs, "--keep-empty", "1"] + \
        (recipe[:0] if grid else recipe)
    tail = [recipe[0]] if grid else []
    runs = {}
    for what, env in (("capped", capped), ("plain", None)):
        runs[what] = run_morvell(*args, "--manifest", tmp_path / (what + ".csv"),
                                 in_dir, tmp_path / what, *tail, env=env)
        assert runs[what].returncode == 0, runs[what].stderr
    assert runs["capped"].summary["streamed"] == 1
    assert runs["capped"].stdout == runs["plain"].stdout
    files = tree_files(tmp_path / "plain")
    assert tree_files(tmp_path / "capped") == files
    for rel in files:
        assert (tmp_path / "capped" / rel).read_bytes() == \
            (tmp_path / "plain" / rel).read_bytes(), rel
    rows = read_manifest_rows(tmp_path / "capped.csv")
    assert len(rows) > 1024
    picture = cv2.imread(str(in_dir / "JPEGImages" / "big.jpg"))
    pad = int(recipe[recipe.index("--pad-value") + 1]) \
        if "--pad-value" in recipe else 0
    for row in rows:
        x1, y1, x2, y2 = (int(row[k]) for k in ("x1", "y1", "x2", "y2"))
        tile = np.full((y2 - y1, x2 - x1, 3), pad, np.uint8)
        part = picture[y1:min(y2, 240), x1:min(x2, 320)]
        tile[:part.shape[0], :part.shape[1]] = part
        ok, want = cv2.imencode(".jpg", tile)
        got = (tmp_path / "capped" / "JPEGImages" /
               (row["tile"] + ".jpg")).read_bytes()
        assert got == want.tobytes(), row["tile"]
