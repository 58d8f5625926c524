"""morvell-merge on oriented detections: exact polygon IoU and IoS against
shapely, tiling a DOTA-like set with morvell then merging its kept parts
back comes near the identity, Task1 files in and out, and bad input named
by file and line with nothing written."""
import math
import os
import random
import subprocess

import cv2
import numpy as np
import pytest

shapely_geometry = pytest.importorskip("shapely.geometry")
Polygon = shapely_geometry.Polygon

CLASSES = ("plane", "ship", "small-vehicle")
HEADER = ("tile,sample,x1,y1,x2,y2,width,height,source_width,source_height,"
          "boxes,empty")


def run(binary, *args):
    proc = subprocess.run([binary] + [str(a) for a in args],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, timeout=300)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def rotated(cx, cy, w, h, angle):
    a = math.radians(angle)
    c, s = math.cos(a), math.sin(a)
    out = []
    for dx, dy in ((-w / 2, -h / 2), (w / 2, -h / 2), (w / 2, h / 2),
                   (-w / 2, h / 2)):
        out += [cx + dx * c - dy * s, cy + dx * s + dy * c]
    return out


def shape(corners):
    return Polygon(list(zip(corners[0::2], corners[1::2])))


def fmt(values):
    return " ".join("%.3f" % v for v in values)


def write_manifest(path, rows):
    """rows: (tile, sample, x1, y1, x2, y2, source_width, source_height)."""
    with open(str(path), "w") as f:
        f.write("# morvell 0.1.0\n" + HEADER + "\n")
        for t, s, x1, y1, x2, y2, sw, sh in rows:
            f.write("%s,%s,%d,%d,%d,%d,%d,%d,%d,%d,1,0\n" % (
                t, s, x1, y1, x2, y2, x2 - x1, y2 - y1, sw, sh))


def read_dota_out(path):
    """[(corners, class, score)] of a merged DOTA file."""
    out = []
    for line in open(str(path)).read().splitlines():
        f = line.split()
        assert len(f) == 10, line
        out.append(([float(v) for v in f[:8]], f[8], float(f[9])))
    return out


# Rotated IoU and IoS: pairs of random rotated rectangles, the second a
# moved, resized and turned copy of the first so that the metric spreads
# around the threshold; each pair alone in its own one-tile picture, so
# that NMS keeps one detection exactly when the metric reaches T.
@pytest.mark.parametrize("metric", ["iou", "ios"])
def test_polygon_metric_matches_shapely_on_random_pairs(merge_bin, tmp_path,
                                                        metric):
    rng = random.Random(11)
    threshold = 0.5
    rows, expected = [], {}
    os.makedirs(str(tmp_path / "det"))
    for k in range(300):
        w, h, angle = rng.uniform(10, 80), rng.uniform(5, 40), \
            rng.uniform(0, 180)
        a = rotated(100, 100, w, h, angle)
        b = rotated(100 + rng.uniform(-w / 4, w / 4),
                    100 + rng.uniform(-h / 4, h / 4),
                    w * rng.uniform(0.7, 1.3), h * rng.uniform(0.7, 1.3),
                    angle + rng.uniform(-40, 40))
        pa, pb = shape(a), shape(b)
        inter = pa.intersection(pb).area
        value = (inter / (pa.area + pb.area - inter) if metric == "iou" else
                 inter / min(pa.area, pb.area))
        if abs(value - threshold) < 1e-6:
            continue
        name = "s%d" % k
        rows.append((name + "-0", name, 0, 0, 200, 200, 200, 200))
        (tmp_path / "det" / (name + "-0.txt")).write_text(
            "%s plane 0.9\n%s plane 0.8\n" % (fmt(a), fmt(b)))
        expected[name] = (1 if value >= threshold else 2, value)
    write_manifest(tmp_path / "m.csv", rows)
    code, _, err = run(merge_bin, "--manifest", tmp_path / "m.csv", "--from",
                       "dota", "--merge", "nms", "--match-metric", metric,
                       "--match-threshold", threshold, tmp_path / "det",
                       tmp_path / "out")
    assert (code, err) == (0, "")
    near = 0
    for name, (count, value) in expected.items():
        got = read_dota_out(tmp_path / "out" / (name + ".txt"))
        assert len(got) == count, (name, value)
        near += abs(value - threshold) < 0.05
    assert sum(c == 1 for c, _ in expected.values()) > 50
    assert sum(c == 2 for c, _ in expected.values()) > 50
    assert near > 10, "some pairs must lie near the threshold"


def dota_like_set(root, seed=3):
    """Pictures of DOTA-like scenes: rotated objects of three classes that do
    not touch each other; returns {stem: (width, height, [(corners,
    class)])}."""
    rng = random.Random(seed)
    os.makedirs(str(root / "images"))
    os.makedirs(str(root / "labelTxt"))
    scenes = {}
    for k, (w, h, n) in enumerate(((1500, 1100, 150), (1000, 800, 90),
                                   (2000, 700, 120))):
        stem = "P%04d" % k
        objects, shapes = [], []
        while len(objects) < n:
            ow, oh = rng.uniform(16, 160), rng.uniform(8, 60)
            c = rotated(rng.uniform(0, w), rng.uniform(0, h), ow, oh,
                        rng.uniform(0, 180))
            if min(c[0::2]) < 0 or max(c[0::2]) > w or min(c[1::2]) < 0 or \
                    max(c[1::2]) > h:
                continue
            p = shape(c).buffer(4)
            if any(p.intersects(q) for q in shapes):
                continue
            shapes.append(shape(c))
            objects.append((c, rng.choice(CLASSES)))
        assert cv2.imwrite(str(root / "images" / (stem + ".png")),
                           np.full((h, w, 3), 90, np.uint8))
        (root / "labelTxt" / (stem + ".txt")).write_text(
            "imagesource:generated\ngsd:null\n" + "".join(
                "%s %s 0\n" % (fmt(c), cls) for c, cls in objects))
        scenes[stem] = (w, h, objects)
    return scenes


def read_manifest(path):
    tiles = []
    for line in open(str(path)).read().splitlines():
        if line.startswith("#") or line.startswith("tile,"):
            continue
        f = line.split(",")
        tiles.append((f[0], f[1], int(f[2]), int(f[3]), int(f[4]),
                      int(f[5])))
    return tiles


@pytest.fixture(scope="module")
def aerial(run_morvell_module, tmp_path_factory):
    """A DOTA-like set tiled with overlap, its kept parts (the difficult ones
    too) written back as scored DOTA detections, one file per tile."""
    root = tmp_path_factory.mktemp("aerial")
    scenes = dota_like_set(root / "in")
    r = run_morvell_module(
        "--from", "dota", "--to", "dota", "--tile-size", "512", "--overlap",
        "128px", "--edge", "pad", "--min-visibility", "0.7", "--cut-boxes",
        "difficult", "--tile-format", "png", "--manifest", root / "m.csv",
        root / "in", root / "tiles")
    assert r.returncode == 0, r.stderr
    rng = random.Random(5)
    os.makedirs(str(root / "det"))
    for tile in os.listdir(str(root / "tiles" / "labelTxt")):
        lines = []
        for line in (root / "tiles" / "labelTxt" / tile).read_text() \
                .splitlines():
            if len(line.split()) == 10:
                lines.append("%s %.4f\n" % (line, rng.uniform(0.3, 1)))
        (root / "det" / tile).write_text("".join(lines))
    return root, scenes, read_manifest(root / "m.csv")


@pytest.fixture(scope="module")
def run_morvell_module(morvell_bin):
    class Run:
        def __init__(self, proc):
            self.returncode = proc.returncode
            self.stderr = proc.stderr.decode()

    def go(*args):
        return Run(subprocess.run([morvell_bin] + [str(a) for a in args],
                                  stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL, timeout=300))
    return go


def whole_in_a_tile(scenes, tiles):
    """(stem, corners, class) of the objects that lie whole in some tile."""
    out = []
    for stem, (w, h, objects) in scenes.items():
        rects = [t[2:] for t in tiles if t[1] == stem]
        for c, cls in objects:
            xs, ys = c[0::2], c[1::2]
            if any(x1 <= min(xs) and max(xs) <= x2 and y1 <= min(ys) and
                   max(ys) <= y2 for x1, y1, x2, y2 in rects):
                out.append((stem, c, cls))
    return out


def recall(whole, merged):
    """The fraction of `whole` found among `merged` ({stem: [(corners,
    class, score)]}) at polygon IoU >= 0.9, and the count of objects seen
    cut by some tile."""
    back = 0
    for stem, c, cls in whole:
        p = shape(c)
        best = 0.0
        for d, dcls, _ in merged[stem]:
            if dcls != cls:
                continue
            q = shape(d)
            inter = p.intersection(q).area
            best = max(best, inter / (p.area + q.area - inter))
        back += best >= 0.9
    return back / len(whole)


# NMS is left out: a high-scored part of one tile suppresses the whole copy
# of another, as it does for upright boxes.
@pytest.mark.parametrize("mode", ["seam", "nmm"])
def test_tiling_then_merge_is_near_the_identity(merge_bin, aerial, mode):
    root, scenes, tiles = aerial
    out = root / ("out-" + mode)
    code, stdout, err = run(merge_bin, "--manifest", root / "m.csv",
                            "--from", "dota", "--to", "dota", "--merge", mode,
                            root / "det", out)
    assert (code, err) == (0, ""), err
    merged = {stem: read_dota_out(out / (stem + ".txt")) for stem in scenes}
    whole = whole_in_a_tile(scenes, tiles)
    assert len(whole) >= 0.9 * sum(len(s[2]) for s in scenes.values())
    figure = recall(whole, merged)
    print("\n%s: %d objects whole in a tile, %.4f back at IoU >= 0.9, "
          "%d merged for %d objects" % (
              mode, len(whole), figure, sum(map(len, merged.values())),
              sum(len(s[2]) for s in scenes.values())))
    assert figure >= 0.99


def task1_lines(directory):
    """{class: sorted lines} of the Task1 files in `directory`."""
    out = {}
    for name in os.listdir(str(directory)):
        assert name.startswith("Task1_") and name.endswith(".txt"), name
        out[name[6:-4]] = sorted(
            (directory / name).read_text().splitlines())
    return out


def test_task1_out_holds_the_dota_output_and_reads_back(merge_bin, aerial,
                                                        tmp_path):
    root, scenes, _ = aerial
    common = ["--manifest", root / "m.csv", "--from", "dota"]
    assert run(merge_bin, *common, "--to", "dota", root / "det",
               tmp_path / "dota")[0] == 0
    assert run(merge_bin, *common, "--to", "dota-task1", root / "det",
               tmp_path / "task1")[0] == 0
    by_class = task1_lines(tmp_path / "task1")
    assert set(by_class) == set(CLASSES)
    expected = {cls: [] for cls in CLASSES}
    for stem in scenes:
        for line in (tmp_path / "dota" / (stem + ".txt")).read_text() \
                .splitlines():
            f = line.split()
            expected[f[8]].append(" ".join([stem, f[9]] + f[:8]))
    assert by_class == {k: sorted(v) for k, v in expected.items()}

    # Read back through a manifest whose tiles are the pictures themselves.
    rows = [(s, s, 0, 0, w, h, w, h) for s, (w, h, _) in scenes.items()]
    write_manifest(tmp_path / "whole.csv", rows)
    code, _, err = run(merge_bin, "--manifest", tmp_path / "whole.csv",
                       "--from", "dota-task1", "--merge", "none",
                       tmp_path / "task1", tmp_path / "again")
    assert (code, err) == (0, "")
    assert task1_lines(tmp_path / "again") == by_class


def test_task1_lines_move_by_their_tiles_offset(merge_bin, tmp_path):
    write_manifest(tmp_path / "m.csv", [
        ("P1-0", "P1", 0, 0, 300, 300, 500, 400),
        ("P1-1", "P1", 200, 100, 500, 400, 500, 400)])
    os.makedirs(str(tmp_path / "t1"))
    (tmp_path / "t1" / "Task1_ship.txt").write_text(
        "P1-1 0.75 10 20 50 20 50 40 10 40\n"
        "P1-0 0.5 290 10 310 10 310 30 290 30\n")
    (tmp_path / "t1" / "notes.txt").write_text("not a Task1 file\n")
    code, _, err = run(merge_bin, "--manifest", tmp_path / "m.csv", "--from",
                       "dota-task1", "--merge", "none", tmp_path / "t1",
                       tmp_path / "out")
    assert (code, err) == (0, "")
    # Only the picture clips: a detection past its tile's edge keeps its
    # corners.
    assert (tmp_path / "out" / "Task1_ship.txt").read_text() == (
        "P1 0.75 210 120 250 120 250 140 210 140\n"
        "P1 0.5 290 10 310 10 310 30 290 30\n")
    assert sorted(os.listdir(str(tmp_path / "out"))) == ["Task1_ship.txt"]


@pytest.mark.parametrize("form,file,text,line,message", [
    ("dota", "T-0.txt", "gsd:null\n1 1 9 1 9 9 1 9 plane\n", 2,
     "expected \"x1 y1 x2 y2 x3 y3 x4 y4 class [difficult] score\", "
     "found 9 fields"),
    ("dota", "T-0.txt", "1 1 9 1 9 9 1 9 plane 0.5\n1 1 nan 1 9 9 1 9 "
     "plane 0.5\n", 2, "coordinate 3 'nan' is not a finite number"),
    ("dota", "T-0.txt", "1 1 9 1 9 9 1 9 plane inf\n", 1,
     "score is not a finite number: 'inf'"),
    ("dota", "T-0.txt", "1 1 9 1 9 9 1 9 boat 0.5\n", 1,
     "class 'boat' is not in --classes"),
    ("yolo-obb", "T-0.txt", "0 .1 .1 .2 .1 .2 .2 .1 .2 0.5 7\n", 1,
     "found 11 fields"),
    ("yolo-obb", "T-0.txt", "3 .1 .1 .2 .1 .2 .2 .1 .2\n", 1,
     "class 3 is not in --classes"),
    ("yolo-obb", "T-0.txt", "0 .1 .1 .2 .1 .2 inf .1 .2\n", 1,
     "coordinate 6 'inf' is not a finite number"),
    ("dota-task1", "Task1_plane.txt", "T-0 0.5 1 1 9 1 9 9 1\n", 1,
     "expected \"tile score x1 y1 x2 y2 x3 y3 x4 y4\", found 9 fields"),
    ("dota-task1", "Task1_plane.txt", "T-0 0.5 1 1 9 1 9 9 1 9\n"
     "T-9 0.5 1 1 9 1 9 9 1 9\n", 2, "tile 'T-9' is not in the manifest"),
    ("dota-task1", "Task1_boat.txt", "T-0 0.5 1 1 9 1 9 9 1 9\n", 1,
     "class 'boat' is not in --classes"),
    ("dota-task1", "Task1_plane.txt", "T-0 nan 1 1 9 1 9 9 1 9\n", 1,
     "score is not a finite number: 'nan'"),
])
def test_bad_detections_name_the_file_and_line(merge_bin, tmp_path, form,
                                               file, text, line, message):
    write_manifest(tmp_path / "m.csv", [("T-0", "T", 0, 0, 100, 100, 100,
                                         100)])
    (tmp_path / "classes.txt").write_text("plane\nship\nsmall-vehicle\n")
    os.makedirs(str(tmp_path / "det"))
    path = tmp_path / "det" / file
    path.write_text(text)
    code, stdout, err = run(merge_bin, "--manifest", tmp_path / "m.csv",
                            "--from", form, "--classes",
                            tmp_path / "classes.txt", tmp_path / "det",
                            tmp_path / "out")
    assert code == 1
    assert err.startswith("ValueError: %s:%d: " % (path, line)), err
    assert message in err
    assert not os.path.exists(str(tmp_path / "out"))


def test_to_is_the_detections_format_dota_or_task1(merge_bin, tmp_path):
    code, _, err = run(merge_bin, "--manifest", tmp_path / "m.csv", "--from",
                       "voc", "--to", "yolo", tmp_path / "d", tmp_path / "o")
    assert code == 2
    assert "--to yolo from --from voc" in err
