"""Tiling recipes end to end: size and grid geometry with every edge policy,
the keep rules, empty tiles, --quality, --ignore-orientation, the split list
and the manifest, checked against a host rendering with cv2 and numpy."""
import csv
import math
import os
import random
import signal
import subprocess
import time

import cv2
import numpy as np
import pytest
import xml.etree.ElementTree as ET

import make_sample_dataset
from conftest import tree_files

HEADER = ("tile,sample,x1,y1,x2,y2,width,height,source_width,source_height,"
          "boxes,empty")


def snapshot(root):
    return {f: (root / f).read_bytes() for f in tree_files(root)}


# --- the host rendering of the geometry -----------------------------------

def size_spans(picture, tile, overlap, edge):
    if picture <= tile:
        return {"shift": [(0, picture)], "partial": [(0, picture)],
                "pad": [(0, tile)],
                "drop": [(0, tile)] if picture == tile else []}[edge]
    stride = tile - overlap
    if edge == "drop":
        n = 1 + (picture - tile) // stride
    else:
        n = 1 + math.ceil((picture - tile) / stride)
    spans = [(k * stride, k * stride + tile) for k in range(n)]
    start, end = spans[-1]
    if end > picture and edge == "shift":
        spans[-1] = (picture - tile, picture)
    elif end > picture and edge == "partial":
        spans[-1] = (start, picture)
    return spans


def grid_spans(picture, splits, cell, overlap, edge):
    spans = []
    for k in range(splits):
        start, end = k * cell, k * cell + cell + overlap
        if end > picture:
            if edge == "drop":
                continue
            if edge == "partial":
                end = picture
            elif edge == "shift":
                start, end = ((picture - (end - start), picture)
                              if end - start <= picture else (0, picture))
        spans.append((start, end))
    return spans


def option(args, name, default):
    return args[args.index(name) + 1] if name in args else default


def overlap_px(args, side):
    value = option(args, "--overlap", "0")
    if value.endswith("px"):
        return int(value[:-2])
    return math.floor(float(value) * side)


def expected_tiles(width, height, args, splits=None):
    """[(idx, (x1, y1, x2, y2))] of every tile, row by row."""
    if splits is None:
        size = option(args, "--tile-size", None).split("x")
        tw, th = int(size[0]), int(size[-1])
        edge = option(args, "--edge", "shift")
        cols = size_spans(width, tw, overlap_px(args, tw), edge)
        rows = size_spans(height, th, overlap_px(args, th), edge)
    else:
        edge = option(args, "--edge", "partial")
        cw, ch = width // splits, height // splits
        cols = grid_spans(width, splits, cw, overlap_px(args, cw), edge)
        rows = grid_spans(height, splits, ch, overlap_px(args, ch), edge)
    return [(r * len(cols) + c, (x1, y1, x2, y2))
            for r, (y1, y2) in enumerate(rows)
            for c, (x1, x2) in enumerate(cols)]


def tile_pixels(picture, pos, pad):
    x1, y1, x2, y2 = pos
    h, w = picture.shape[:2]
    tile = np.full((y2 - y1, x2 - x1, 3), pad, np.uint8)
    part = picture[y1:min(y2, h), x1:min(x2, w)]
    tile[:part.shape[0], :part.shape[1]] = part
    return tile


def read_manifest(path):
    lines = path.read_text().splitlines()
    comments = [l for l in lines if l.startswith("#")]
    rest = lines[len(comments):]
    assert rest[0] == HEADER
    return comments, list(csv.DictReader(rest))


@pytest.fixture
def odd_dataset(tmp_path):
    root = tmp_path / "in"
    make_sample_dataset.make_dataset(str(root), count=3, width=641,
                                     height=479, seed=5, objects=(2, 5))
    return root


GEOMETRY_CASES = [
    (["--tile-size", "200", "--overlap", "0.2", "--quality", "70"], None),
    (["--tile-size", "256x160", "--overlap", "40px", "--edge", "pad",
      "--pad-value", "114", "--quality", "80"], None),
    (["--tile-size", "300", "--edge", "partial"], None),
    (["--tile-size", "300", "--edge", "drop"], None),
    (["--tile-size", "479", "--edge", "pad"], None),
    (["--tile-size", "1000x479"], None),  # wider than the picture
    (["--overlap", "0.25"], 3),
    (["--overlap", "30px", "--edge", "pad"], 2),
    (["--overlap", "0.5", "--edge", "shift"], 2),
    (["--overlap", "0.5", "--edge", "drop"], 2),
]


@pytest.mark.parametrize("args, splits", GEOMETRY_CASES)
@pytest.mark.parametrize("jobs", [1, 4])
def test_every_tile_holds_its_source_region(run_morvell, odd_dataset, tmp_path,
                                            args, splits, jobs):
    # With --keep-empty 1 every tile is written, so the manifest must list
    # exactly the tiles of the geometry.
    out, manifest, listing = (tmp_path / "out", tmp_path / "m.csv",
                              tmp_path / "list.txt")
    positional = [odd_dataset, out] + ([splits] if splits else [])
    r = run_morvell("--jobs", jobs, "--keep-empty", "1", "--manifest",
                    manifest, "--list", listing, *args, *positional)
    assert r.returncode == 0, r.stderr
    _, rows = read_manifest(manifest)
    assert listing.read_text().splitlines() == [row["tile"] for row in rows]
    quality = int(option(args, "--quality", "95"))
    pad = int(option(args, "--pad-value", "0"))
    names = [l.split()[1] for l in r.stdout.splitlines()]
    want_rows = []
    for line, name in zip(r.stdout.splitlines(), names):
        picture = cv2.imread(str(odd_dataset / "JPEGImages" / (name + ".jpg")))
        h, w = picture.shape[:2]
        tiles = expected_tiles(w, h, args, splits)
        assert line.endswith("split to %d images" % len(tiles))
        for idx, pos in tiles:
            tile = "%s-%d" % (name, idx)
            want_rows.append((tile, name) + pos + (w, h))
            ok, jpeg = cv2.imencode(".jpg", tile_pixels(picture, pos, pad),
                                    [cv2.IMWRITE_JPEG_QUALITY, quality])
            assert (out / "JPEGImages" / (tile + ".jpg")).read_bytes() == \
                jpeg.tobytes(), tile
            root = ET.parse(str(out / "Annotations" / (tile + ".xml"))).getroot()
            assert root.find("filename").text == tile + ".jpg"
            assert root.find("size/width").text == str(pos[2] - pos[0])
            assert root.find("size/height").text == str(pos[3] - pos[1])
            assert root.find("size/depth").text == "3"
            assert root.find("folder").text == "JPEGImages"
            row = rows[len(want_rows) - 1]
            assert int(row["boxes"]) == len(root.findall("object"))
            assert row["empty"] == ("0" if int(row["boxes"]) else "1")
    got_rows = [(row["tile"], row["sample"]) +
                tuple(int(row[k]) for k in ("x1", "y1", "x2", "y2",
                                            "source_width", "source_height"))
                for row in rows]
    assert got_rows == want_rows
    assert all(int(row["width"]) == int(row["x2"]) - int(row["x1"]) and
               int(row["height"]) == int(row["y2"]) - int(row["y1"])
               for row in rows)
    assert len(tree_files(out)) == 2 * len(rows)


def test_manifest_opens_with_the_version_and_the_whole_recipe(
        run_morvell, odd_dataset, tmp_path):
    manifest = tmp_path / "m.csv"
    r = run_morvell("--manifest", manifest, odd_dataset, tmp_path / "out", 2)
    assert r.returncode == 0, r.stderr
    comments, rows = read_manifest(manifest)
    assert comments == [
        "# morvell 0.1.0", "# mode grid, splits 2", "# --tile-size none",
        "# --overlap 0", "# --edge partial", "# --pad-value 0",
        "# --min-visibility none", "# --cut-boxes drop", "# --keep-empty 0",
        "# --seed 0", "# --quality 95", "# --ignore-orientation no",
        "# --lossless no", "# --list none", "# --manifest %s" % manifest]
    assert sorted(row["tile"] + ".jpg" for row in rows) == sorted(
        os.listdir(tmp_path / "out" / "JPEGImages"))


def voc(objects, width=200, height=100):
    body = "".join(
        "<object><name>%s</name>%s<bndbox><xmin>%d</xmin><ymin>%d</ymin>"
        "<xmax>%d</xmax><ymax>%d</ymax></bndbox></object>" % o for o in objects)
    return ("<annotation><filename>s.jpg</filename><size><width>%d</width>"
            "<height>%d</height><depth>3</depth></size>%s</annotation>"
            % (width, height, body))


def write_sample(root, name, picture, xml):
    (root / "JPEGImages").mkdir(parents=True, exist_ok=True)
    (root / "Annotations").mkdir(parents=True, exist_ok=True)
    ok, jpeg = cv2.imencode(".jpg", picture)
    (root / "JPEGImages" / (name + ".jpg")).write_bytes(jpeg.tobytes())
    (root / "Annotations" / (name + ".xml")).write_text(xml)


def test_visibility_marks_cut_boxes(run_morvell, tmp_path):
    # Tiles of 100 x 100 at x = 0 and 100. "half" lies 10 of its 20 columns
    # in each tile (exactly at V = 0.5), "less" 9 in the left one.
    write_sample(tmp_path / "in", "s", np.zeros((100, 200, 3), np.uint8),
                 voc([("half", "<truncated>0</truncated>", 90, 10, 110, 20),
                      ("less", "", 91, 50, 111, 60),
                      ("whole", "<truncated>0</truncated>", 20, 70, 40, 90)]))
    out = tmp_path / "out"
    r = run_morvell("--tile-size", "100", "--min-visibility", "0.5",
                    "--cut-boxes", "difficult", tmp_path / "in", out)
    assert r.returncode == 0, r.stderr

    def objects(tile):
        root = ET.parse(str(out / "Annotations" / (tile + ".xml"))).getroot()
        return [(o.findtext("name"), o.findtext("truncated"),
                 o.findtext("difficult"),
                 [int(o.findtext("bndbox/" + k))
                  for k in ("xmin", "ymin", "xmax", "ymax")])
                for o in root.findall("object")]

    assert objects("s-0") == [("half", "1", None, [90, 10, 100, 20]),
                              ("less", None, "1", [91, 50, 100, 60]),
                              ("whole", "0", None, [20, 70, 40, 90])]
    assert objects("s-1") == [("half", "1", None, [0, 10, 10, 20]),
                              ("less", None, None, [0, 50, 11, 60])]


@pytest.fixture
def sparse_dataset(tmp_path):
    """80 samples of 480 x 320 with one or two boxes: 150 tiles of 32 px
    each, most of them empty."""
    root = tmp_path / "sparse"
    make_sample_dataset.make_dataset(str(root), count=80, width=480,
                                     height=320, seed=3, objects=(1, 2))
    return root


def test_empty_tiles_are_the_same_for_any_jobs_and_order(
        run_morvell, sparse_dataset, tmp_path):
    names = sorted(os.listdir(sparse_dataset / "Annotations"))
    forward, backward = tmp_path / "f.txt", tmp_path / "b.txt"
    forward.write_text("\n".join(names) + "\n")
    backward.write_text("\n".join(reversed(names)) + "\n")
    recipe = ["--tile-size", "32", "--keep-empty", "0.3", "--seed", "12"]
    outs = {}
    for key, jobs, listed in (("j1", 1, forward), ("j8", 8, forward),
                              ("rev", 8, backward), ("none", 8, forward)):
        extra = ["--keep-empty", "0"] if key == "none" else []
        out = tmp_path / key
        r = run_morvell("--jobs", jobs, *recipe, *extra, "--manifest",
                        tmp_path / (key + ".csv"), sparse_dataset, out, listed)
        assert r.returncode == 0, r.stderr
        outs[key] = (snapshot(out), r.stdout,
                     read_manifest(tmp_path / (key + ".csv"))[1])
    assert outs["j1"][0] == outs["j8"][0]
    assert outs["j1"][1] == outs["j8"][1]
    assert outs["j1"][2] == outs["j8"][2]
    assert outs["rev"][0] == outs["j1"][0]
    assert sorted(map(str, outs["rev"][2])) == sorted(map(str, outs["j1"][2]))

    # The empty tiles kept: a fraction 0.3 of the empty ones, within
    # binomial bounds (4.5 sd either way) over the 12,000 tiles.
    rows = outs["j1"][2]
    kept_empty = sum(row["empty"] == "1" for row in rows)
    with_boxes = len(outs["none"][2])
    assert with_boxes == sum(row["empty"] == "0" for row in rows)
    candidates = 80 * 15 * 10 - with_boxes
    assert candidates > 10000
    sd = math.sqrt(candidates * 0.3 * 0.7)
    assert abs(kept_empty - 0.3 * candidates) < 4.5 * sd, (kept_empty,
                                                            candidates)
    for row in rows:
        if row["empty"] == "1":
            root = ET.parse(str(tmp_path / "j1" / "Annotations" /
                                (row["tile"] + ".xml"))).getroot()
            assert root.findall("object") == []


@pytest.mark.parametrize("jobs", [1, 8])
def test_a_failed_run_lists_exactly_the_tiles_in_place(run_morvell, tmp_path,
                                                       jobs):
    root = tmp_path / "in"
    names = make_sample_dataset.make_dataset(str(root), count=6, width=320,
                                             height=240, seed=9)
    (root / "Annotations" / (names[3] + ".xml")).write_text("<annotation>")
    listed = tmp_path / "names.txt"
    listed.write_text("\n".join(n + ".xml" for n in names) + "\n")
    out, manifest, listing = (tmp_path / "out", tmp_path / "m.csv",
                              tmp_path / "l.txt")
    r = run_morvell("--jobs", jobs, "--tile-size", "100", "--overlap", "0.1",
                    "--manifest", manifest, "--list", listing, root, out,
                    listed)
    assert r.returncode == 1
    assert "ParseError" in r.last_error_line
    rows = read_manifest(manifest)[1]
    assert rows and {row["sample"] for row in rows} == set(names[:3])
    in_place = sorted(f[len("JPEGImages/"):-4] for f in tree_files(out)
                      if f.startswith("JPEGImages/"))
    assert sorted(row["tile"] for row in rows) == in_place
    assert sorted(f[len("Annotations/"):-4] for f in tree_files(out)
                  if f.startswith("Annotations/")) == in_place
    assert listing.read_text().splitlines() == [row["tile"] for row in rows]


def with_orientation(jpeg, orientation):
    tiff = (b"II*\x00\x08\x00\x00\x00\x01\x00\x12\x01\x03\x00\x01\x00\x00\x00"
            + bytes([orientation]) + b"\x00\x00\x00\x00\x00\x00\x00")
    segment = b"Exif\x00\x00" + tiff
    app1 = b"\xff\xe1" + (len(segment) + 2).to_bytes(2, "big") + segment
    return jpeg[:2] + app1 + jpeg[2:]


@pytest.mark.parametrize("extra, size", [([], (32, 64)),
                                         (["--ignore-orientation"], (64, 32))])
def test_ignore_orientation_takes_pixels_as_stored(run_morvell, tmp_path,
                                                   extra, size):
    picture = np.zeros((32, 64, 3), np.uint8)
    picture[:, :16] = 200
    write_sample(tmp_path / "in", "s", picture,
                 voc([("a", "", 1, 1, 20, 20)], 64, 32))
    jpg = tmp_path / "in" / "JPEGImages" / "s.jpg"
    jpg.write_bytes(with_orientation(jpg.read_bytes(), 6))
    out = tmp_path / "out"
    r = run_morvell("--tile-size", "64", "--keep-empty", "1", "--manifest",
                    tmp_path / "m.csv", *extra, tmp_path / "in", out)
    assert r.returncode == 0, r.stderr
    row, = read_manifest(tmp_path / "m.csv")[1]
    assert (int(row["source_width"]), int(row["source_height"])) == size
    flags = cv2.IMREAD_COLOR | (cv2.IMREAD_IGNORE_ORIENTATION if extra else 0)
    want = cv2.imread(str(jpg), flags)
    ok, jpeg = cv2.imencode(".jpg", want)
    assert (out / "JPEGImages" / "s-0.jpg").read_bytes() == jpeg.tobytes()


BAD = [
    (["--tile-size", "0", "{in}", "{out}"], "--tile-size", "'0'"),
    (["--tile-size", "64", "{in}", "{out}", "2"], "--tile-size", "'2'"),
    (["--tile-size", "64", "--overlap", "64px", "{in}", "{out}"],
     "--overlap", "64px"),
    (["--overlap", "1.0", "{in}", "{out}", "2"], "--overlap", "'1.0'"),
    (["--tile-size", "64", "--edge", "mirror", "{in}", "{out}"], "--edge",
     "'mirror'"),
    (["--min-visibility", "0", "{in}", "{out}", "2"], "--min-visibility",
     "'0'"),
    (["--keep-empty", "2", "{in}", "{out}", "2"], "--keep-empty", "'2'"),
    (["--quality", "0", "{in}", "{out}", "2"], "--quality", "'0'"),
    (["--seed", "x", "{in}", "{out}", "2"], "--seed", "'x'"),
    (["--pad-value", "9", "{in}", "{out}", "2"], "--pad-value", "9"),
    (["{in}", "{out}", "2", "--quality"], "--quality", "needs a value"),
    (["--cut-boxes", "difficult", "{in}", "{out}", "2"], "--cut-boxes",
     "difficult"),
    (["--shard", "3/3", "{in}", "{out}", "2"], "--shard", "'3/3'"),
    (["--shard", "0/0", "{in}", "{out}", "2"], "--shard", "'0/0'"),
    (["--shard", "1", "{in}", "{out}", "2"], "--shard", "'1'"),
    (["--shard", "SLURM", "{in}", "{out}", "2"], "--shard", "'SLURM'"),
    (["{in}", "{out}", "2", "--shard"], "--shard", "needs a value"),
    (["--shard", "0/2", "--to", "coco", "{in}", "{out}", "2"], "--shard",
     "share one annotations.json"),
]


@pytest.mark.parametrize("args, option, value", BAD)
def test_bad_options_are_usage_errors_that_create_nothing(
        run_morvell, dataset, tmp_path, args, option, value):
    out, manifest = tmp_path / "out", tmp_path / "m.csv"
    subst = {"in": str(dataset), "out": str(out)}
    r = run_morvell("--manifest", manifest, "--list", tmp_path / "l.txt",
                    *[a.format(**subst) for a in args])
    assert r.returncode == 2
    assert r.stdout == ""
    line, = r.stderr.splitlines()
    assert line.startswith("morvell: ") and option in line and value in line
    assert not out.exists() and not manifest.exists()
    assert not (tmp_path / "l.txt").exists()


def test_help_lists_every_option_with_its_default(run_morvell):
    r = run_morvell("--help")
    assert r.returncode == 0
    for option in ("--jobs", "--tile-size", "--overlap", "--edge",
                   "--pad-value", "--min-visibility", "--cut-boxes",
                   "--keep-empty", "--seed", "--quality",
                   "--ignore-orientation", "--lossless", "--list",
                   "--manifest", "--shard"):
        start = r.stdout.index("  " + option)
        entry = r.stdout[start:r.stdout.find("\n  --", start + 1)]
        assert "default" in entry, option


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL])
def test_a_killed_runs_manifest_names_the_tiles_in_place(morvell_bin, tmp_path,
                                                         sig):
    in_dir = tmp_path / "in"
    make_sample_dataset.make_dataset(str(in_dir), count=80, width=480,
                                     height=360, seed=4, objects=(2, 6))
    rng = random.Random(3)
    stopped = midway = 0
    for k in range(12):
        out, manifest = tmp_path / ("out%d" % k), tmp_path / ("m%d.csv" % k)
        proc = subprocess.Popen(
            [morvell_bin, "--jobs", str(rng.choice((1, 4))), "--tile-size",
             "96", "--overlap", "0.3", "--keep-empty", "0.5", "--manifest",
             str(manifest), str(in_dir), str(out)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Stop it a moment after its first tile is committed.
        deadline = time.monotonic() + 30
        while proc.poll() is None and time.monotonic() < deadline and not (
                manifest.exists() and
                manifest.read_text().count("\n") > 16):
            time.sleep(0.002)
        time.sleep(rng.uniform(0, 0.3))
        proc.send_signal(sig)
        stopped += proc.wait(timeout=60) < 0
        text = manifest.read_text() if manifest.exists() else ""
        complete = text[:text.rfind("\n") + 1]  # a torn last line is no row
        rows = ({l.split(",")[0] for l in complete.splitlines()
                 if not l.startswith("#") and not l.startswith("tile,")})
        pictures = {f[len("JPEGImages/"):-4] for f in tree_files(out)
                    if f.startswith("JPEGImages/") and f.endswith(".jpg")}
        annotations = {f[len("Annotations/"):-4] for f in tree_files(out)
                       if f.startswith("Annotations/") and f.endswith(".xml")}
        if sig == signal.SIGTERM:
            assert rows == pictures == annotations
        else:
            # Only the tile being committed as the run died may lack its
            # row (or its annotation).
            assert rows <= annotations <= pictures
            assert len(pictures - rows) <= 1
        midway += len(rows) > 0
    assert stopped >= 8 and midway >= 6


def quant_tables(jpeg):
    """The DQT segments of a JPEG, in order."""
    tables, k = [], 2
    while k + 4 <= len(jpeg) and jpeg[k] == 0xFF and jpeg[k + 1] != 0xDA:
        length = int.from_bytes(jpeg[k + 2:k + 4], "big")
        if jpeg[k + 1] == 0xDB:
            tables.append(jpeg[k + 4:k + 2 + length])
        k += 2 + length
    return tables


def test_lossless_cuts_aligned_tiles_and_reencodes_the_rest(run_morvell,
                                                            tmp_path):
    """640-px tiles of 1920x1080: the top row lies on the 16-px grid and is
    cut from the coefficients (the source's tables, about its pixels), the
    shifted bottom row (y 440) and every tile of a PNG are re-encoded as
    without the option; the closing note counts both."""
    in_dir = tmp_path / "in"
    make_sample_dataset.make_dataset(str(in_dir), count=1, width=1920,
                                     height=1080, seed=7, objects=(6, 6))
    name = sorted(os.listdir(in_dir / "Annotations"))[0][:-4]
    source_path = in_dir / "JPEGImages" / (name + ".jpg")
    source = cv2.imread(str(source_path))
    ok, png = cv2.imencode(".png", source)
    (in_dir / "JPEGImages" / "png.jpg").write_bytes(png.tobytes())
    (in_dir / "Annotations" / "png.xml").write_text(
        (in_dir / "Annotations" / (name + ".xml")).read_text())
    plain = run_morvell("--tile-size", "640", in_dir, tmp_path / "plain")
    cut = run_morvell("--lossless", "--tile-size", "640", in_dir,
                      tmp_path / "cut")
    assert plain.returncode == cut.returncode == 0, cut.stderr
    assert plain.stdout == cut.stdout
    written = sorted(os.listdir(tmp_path / "cut" / "JPEGImages"))
    assert written == sorted(os.listdir(tmp_path / "plain" / "JPEGImages"))
    lossless = 0
    for tile in written:
        got = (tmp_path / "cut" / "JPEGImages" / tile).read_bytes()
        want = (tmp_path / "plain" / "JPEGImages" / tile).read_bytes()
        idx = int(tile[:-4].rsplit("-", 1)[1])
        if tile.startswith("png") or idx >= 3:
            assert got == want, tile
            continue
        lossless += 1
        assert got != want, tile
        assert quant_tables(got) == quant_tables(source_path.read_bytes())
        x = 640 * idx
        pixels = cv2.imdecode(np.frombuffer(got, np.uint8), cv2.IMREAD_COLOR)
        assert pixels.shape == (640, 640, 3)
        # Only upsampling at the tile's edges differs from the whole decode.
        inner = np.abs(pixels[8:-8, 8:-8].astype(int) -
                       source[8:632, x + 8:x + 632].astype(int))
        assert inner.max() == 0, tile
    assert lossless > 0
    reencoded = len(written) - lossless
    assert cut.summary["lossless_tiles"] == lossless
    assert cut.summary["reencoded_tiles"] == reencoded
    assert cut.errors == ""
    # The JPEG is cut partly from its coefficients, partly streamed; the
    # PNG goes to OpenCV.
    assert (cut.summary["streamed"], cut.summary["lossless"],
            cut.summary["fallback"]) == (1, 0, 1)
    assert "lossless_tiles" not in plain.summary
