"""The module's tiling, clipping and merging functions against the programs
that run the same core: tile_rects and slice against the tiles of a real
run's manifest, clip against its tile annotations and summary, merge
against morvell-merge; views that share the picture's memory, threads, and
bad input."""
import os
import random
import threading
import xml.etree.ElementTree as ET

import cv2
import numpy as np
import pytest

import make_sample_dataset
import morvell
from test_recipes import read_manifest, voc, write_sample


# --- a real run per recipe ---

# (the program's options, its SPLITS or None, the same recipe as keywords)
RECIPES = [
    (["--tile-size", "200", "--overlap", "0.2"], None,
     dict(tile_size=200, overlap=0.2)),
    (["--tile-size", "256x160", "--overlap", "40px", "--edge", "pad",
      "--pad-value", "114"], None,
     dict(tile_size=(256, 160), overlap=40, edge="pad", pad_value=114)),
    (["--tile-size", "300", "--edge", "partial"], None,
     dict(tile_size=300, edge="partial")),
    (["--tile-size", "300", "--overlap", "0.1", "--edge", "drop"], None,
     dict(tile_size=300, overlap="0.1", edge="drop")),
    (["--tile-size", "479", "--edge", "pad"], None,
     dict(tile_size=479, edge="pad")),
    (["--tile-size", "1000x479"], None, dict(tile_size=(1000, 479))),
    ([], 3, dict(splits=3)),
    (["--overlap", "0.25"], 3, dict(splits=3, overlap=0.25)),
    (["--overlap", "30px", "--edge", "pad"], 2,
     dict(splits=2, overlap="30px", edge="pad")),
    (["--overlap", "0.5", "--edge", "shift"], 2,
     dict(splits=2, overlap=0.5, edge="shift")),
    (["--overlap", "0.5", "--edge", "drop"], 2,
     dict(splits=2, overlap=0.5, edge="drop")),
]

# (the program's keep options, clip's keywords)
KEEP_RULES = [
    ([], {}),
    (["--min-visibility", "0.5"], dict(min_visibility=0.5)),
    (["--min-visibility", "0.6", "--cut-boxes", "difficult"],
     dict(min_visibility=0.6, cut_boxes="difficult")),
]


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    """Pictures of odd sizes, so that every edge policy has work."""
    root = tmp_path_factory.mktemp("api") / "in"
    make_sample_dataset.make_dataset(str(root), count=3, width=641,
                                     height=479, seed=5, objects=(3, 7))
    return root


@pytest.fixture(scope="module")
def runs(source, morvell_bin, tmp_path_factory):
    """run(options, splits): the run of the program on `source` with every
    tile written: its output, manifest rows and summary, once per recipe."""
    import subprocess
    from conftest import split_summary
    done = {}

    def run(args, splits):
        key = tuple(args) + (splits,)
        if key not in done:
            base = tmp_path_factory.mktemp("run")
            out, manifest = base / "out", base / "m.csv"
            proc = subprocess.run(
                [morvell_bin, "--keep-empty", "1", "--manifest", str(manifest),
                 *args, str(source), str(out)] +
                ([str(splits)] if splits else []),
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
            assert proc.returncode == 0, proc.stderr.decode()
            summary, _ = split_summary(proc.stderr.decode())
            done[key] = (out, read_manifest(manifest)[1], summary)
        return done[key]
    return run


def rows_by_sample(rows):
    out = {}
    for row in rows:
        out.setdefault(row["sample"], []).append(row)
    return out


def rect_of(row):
    return tuple(int(row[k]) for k in ("x1", "y1", "x2", "y2"))


@pytest.mark.parametrize("args, splits, recipe", RECIPES)
def test_tile_rects_and_slice_give_the_programs_tiles(source, runs, args,
                                                      splits, recipe):
    _, rows, _ = runs(args, splits)
    for sample, tiles in rows_by_sample(rows).items():
        w, h = int(tiles[0]["source_width"]), int(tiles[0]["source_height"])
        want = np.array([rect_of(t) for t in tiles], dtype=np.int64)
        rects = morvell.tile_rects(w, h, **recipe)
        assert rects.dtype == np.int64 and rects.shape == (len(tiles), 4)
        np.testing.assert_array_equal(rects, want)
        img = cv2.imread(str(source / "JPEGImages" / (sample + ".jpg")))
        pictures, slice_rects = morvell.slice(img, **recipe)
        np.testing.assert_array_equal(slice_rects, want)
        assert len(pictures) == len(tiles)


@pytest.mark.parametrize("img", [
    np.arange(479 * 641 * 3, dtype=np.uint8).reshape(479, 641, 3),
    np.arange(479 * 641, dtype=np.float32).reshape(479, 641),  # grey, float
    # A view with negative strides: the tiles are views of its memory too.
    np.arange(641 * 479 * 3, dtype=np.uint16).reshape(479, 641, 3)[::-1, ::-1],
], ids=["bgr", "grey-float", "reversed-view"])
@pytest.mark.parametrize("recipe", [r for _, _, r in RECIPES],
                         ids=[" ".join(a) + (" %d" % s if s else "")
                              for a, s, _ in RECIPES])
def test_slice_gives_views_and_copies_only_pad_tiles(img, recipe):
    tiles, rects = morvell.slice(img, **recipe)
    h, w = img.shape[:2]
    pad = recipe.get("pad_value", 0)
    for tile, (x1, y1, x2, y2) in zip(tiles, rects):
        assert tile.shape == (y2 - y1, x2 - x1) + img.shape[2:]
        assert tile.dtype == img.dtype
        if x2 <= w and y2 <= h:
            assert np.shares_memory(tile, img)
            np.testing.assert_array_equal(tile, img[y1:y2, x1:x2])
        else:
            assert not np.shares_memory(tile, img)
            iw, ih = min(x2, w) - x1, min(y2, h) - y1
            np.testing.assert_array_equal(tile[:ih, :iw], img[y1:y2, x1:x2])
            outside = np.ones(tile.shape[:2], bool)
            outside[:ih, :iw] = False
            assert (tile[outside] == pad).all()
    # The views stay valid after the caller drops its picture.
    del img
    assert all(t.sum() >= 0 for t in tiles)


def voc_boxes(path):
    root = ET.parse(str(path)).getroot()
    objects = root.findall("object")
    boxes = [[float(o.find("bndbox/" + k).text)
              for k in ("xmin", "ymin", "xmax", "ymax")] for o in objects]
    return objects, np.array(boxes, dtype=np.float64).reshape(-1, 4)


@pytest.mark.parametrize("args, splits, recipe", [RECIPES[k] for k in
                                                  (0, 1, 6, 8)])
@pytest.mark.parametrize("keep, rule", KEEP_RULES)
def test_clip_keeps_what_the_program_keeps(source, runs, args, splits, recipe,
                                           keep, rule):
    out, rows, summary = runs(keep + args, splits)
    kept = cut = difficult = 0
    for row in rows:
        sample = row["sample"]
        src_objects, boxes = voc_boxes(source / "Annotations" /
                                       (sample + ".xml"))
        size = (int(row["source_width"]), int(row["source_height"]))
        got, index, is_cut, is_difficult = morvell.clip(
            boxes, rect_of(row), image_size=size, **rule)
        tile_objects, tile_boxes = voc_boxes(out / "Annotations" /
                                             (row["tile"] + ".xml"))
        np.testing.assert_array_equal(got, tile_boxes.astype(np.int64))
        assert [o.find("name").text for o in tile_objects] == \
            [src_objects[k].find("name").text for k in index]
        assert [o.find("difficult").text == "1" for o in tile_objects] == \
            list(is_difficult)
        kept += len(got)
        cut += int((is_cut & ~is_difficult).sum())
        difficult += int(is_difficult.sum())
    assert (kept, cut, difficult) == (summary["kept"], summary["cut"],
                                      summary["difficult"])
    if rule.get("cut_boxes") == "difficult":
        assert difficult > 0  # the case holds what it is meant to test


@pytest.mark.parametrize("keep, rule", KEEP_RULES)
def test_clip_cuts_pad_tiles_to_the_picture(run_morvell, tmp_path, keep,
                                            rule):
    # Boxes that run past a 200 x 100 picture, on pad tiles of 128 that run
    # past it too: the program clips them to the part of the tile inside
    # the picture, as clip() does with image_size.
    objects = [("past", 150, 10, 260, 60), ("below", 20, 70, 60, 130),
               ("inside", 10, 10, 50, 50), ("corner", 120, 40, 230, 140)]
    write_sample(tmp_path / "in", "s", np.zeros((100, 200, 3), np.uint8),
                 voc([(n, "<truncated>0</truncated>", *b)
                      for n, *b in objects]))
    out, manifest = tmp_path / "out", tmp_path / "m.csv"
    r = run_morvell("--tile-size", "128", "--edge", "pad", "--keep-empty", "1",
                    "--manifest", manifest, *keep, tmp_path / "in", out)
    assert r.returncode == 0, r.stderr
    boxes = np.array([b for _, *b in objects], dtype=np.float64)
    differs = False
    for row in read_manifest(manifest)[1]:
        got, index, cut, difficult = morvell.clip(
            boxes, rect_of(row), image_size=(200, 100), **rule)
        tile_objects, tile_boxes = voc_boxes(out / "Annotations" /
                                             (row["tile"] + ".xml"))
        np.testing.assert_array_equal(got, tile_boxes.astype(np.int64))
        assert [o.findtext("name") for o in tile_objects] == \
            [objects[k][0] for k in index]
        if rule:  # the visibility rule marks the cut boxes <truncated>
            assert [o.findtext("truncated") == "1" for o in tile_objects] == \
                list(cut)
        unclipped = morvell.clip(boxes, rect_of(row), **rule)
        differs |= (unclipped[0].shape != got.shape or
                    (unclipped[0] != got).any())
    assert differs  # without image_size the pad tiles keep more


def test_clip_of_polygons_follows_the_polygon_rule():
    # A triangle whose bounds fill the tile's corner but whose area lies
    # mostly outside it: the box rule keeps the bounds, the polygon rule
    # weighs the area.
    triangle = np.array([[0, 0], [100, 0], [0, 100]], dtype=np.float64)
    boxes = np.array([[0, 0, 100, 100], [0, 0, 100, 100]], dtype=np.float64)
    rect = (60, 0, 200, 200)
    by_box = morvell.clip(boxes[:1], rect, min_visibility=0.2)
    assert by_box[1].tolist() == [0]  # 40% of the box lies in the tile
    got, index, cut, difficult, polygons = morvell.clip(
        boxes, rect, min_visibility=0.2, polygons=[[triangle], None])
    # 16% of the triangle lies in the tile: dropped; the box stays.
    assert index.tolist() == [1] and polygons == [[]]
    got, index, cut, difficult, polygons = morvell.clip(
        boxes, rect, min_visibility=0.05, polygons=[[triangle.ravel()], None])
    assert index.tolist() == [0, 1] and cut.tolist() == [True, True]
    assert sorted(map(tuple, polygons[0][0].tolist())) == \
        [(0, 0), (0, 40), (40, 0)]
    assert got[0].tolist() == [0, 0, 40, 40] and polygons[1] == []


# --- merge against morvell-merge ---

def scene_detections(seed, width, height, rects):
    """Noisy detections of random objects on each tile: (boxes, scores,
    classes, tile_index), boxes in tile pixels, tile by tile."""
    rng = random.Random(seed)
    objects = []
    for _ in range(rng.randint(15, 30)):
        w, h = rng.uniform(8, 260), rng.uniform(8, 220)
        x, y = rng.uniform(0, width - w), rng.uniform(0, height - h)
        objects.append((rng.randrange(3), (x, y, x + w, y + h)))
    boxes, scores, classes, index = [], [], [], []
    for t, (x1, y1, x2, y2) in enumerate(rects):
        for cls, (a, b, c, d) in objects:
            ix1, iy1 = max(a, x1), max(b, y1)
            ix2, iy2 = min(c, x2, width), min(d, y2, height)
            if ix2 - ix1 < 2 or iy2 - iy1 < 2:
                continue
            for _ in range(rng.choice((1, 1, 2))):  # duplicates for nms
                jitter = [rng.uniform(-1.5, 1.5) for _ in range(4)]
                box = [max(ix1 - x1 + jitter[0], 0), max(iy1 - y1 + jitter[1], 0),
                       ix2 - x1 + jitter[2], iy2 - y1 + jitter[3]]
                box[2], box[3] = max(box[2], box[0]), max(box[3], box[1])
                boxes.append(box)
                scores.append(rng.random())
                classes.append(cls)
                index.append(t)
        if rng.random() < 0.3:  # a false positive
            bx, by = rng.uniform(0, 100), rng.uniform(0, 100)
            boxes.append([bx, by, bx + rng.uniform(3, 60), by + rng.uniform(3, 60)])
            scores.append(rng.random())
            classes.append(rng.randrange(3))
            index.append(t)
    return (np.array(boxes, dtype=np.float64).reshape(-1, 4),
            np.array(scores), np.array(classes, dtype=np.int64),
            np.array(index, dtype=np.int64))


def write_merge_input(directory, pictures):
    """The manifest and VOC detection files of pictures, a list of (name,
    width, height, rects, (boxes, scores, classes, tile_index)). Tile names
    sort in manifest order, as morvell-merge reads the files by name."""
    lines = ["# morvell 0.1.0",
             "tile,sample,x1,y1,x2,y2,width,height,source_width,"
             "source_height,boxes,empty"]
    dets = directory / "dets"
    dets.mkdir()
    for name, width, height, rects, (boxes, scores, classes, index) in pictures:
        for t, (x1, y1, x2, y2) in enumerate(rects):
            tile = "%s-%04d" % (name, t)
            lines.append("%s,%s,%d,%d,%d,%d,%d,%d,%d,%d,0,0" % (
                tile, name, x1, y1, x2, y2, x2 - x1, y2 - y1, width, height))
            objects = "".join(
                "<object><name>c%d</name><score>%r</score><bndbox>"
                "<xmin>%r</xmin><ymin>%r</ymin><xmax>%r</xmax><ymax>%r</ymax>"
                "</bndbox></object>" % ((classes[k], scores[k]) +
                                        tuple(boxes[k]))
                for k in np.flatnonzero(index == t))
            (dets / (tile + ".xml")).write_text(
                "<annotation>%s</annotation>\n" % objects)
    (directory / "m.csv").write_text("\n".join(lines) + "\n")
    return directory / "m.csv", dets


MERGE_OPTIONS = [
    ("seam", "iou", 0.5, False),
    ("seam", "ios", 0.7, True),
    ("nms", "iou", 0.5, False),
    ("nms", "ios", 0.6, True),
    ("nmm", "iou", 0.3, False),
    ("nmm", "ios", 0.8, False),
    ("none", "iou", 0.5, False),
]


@pytest.mark.parametrize("method, metric, threshold, agnostic", MERGE_OPTIONS)
def test_merge_equals_morvell_merge(merge_bin, tmp_path, method, metric,
                                    threshold, agnostic):
    import subprocess
    pictures = []
    for k, (w, h, recipe) in enumerate([
            (1000, 700, dict(tile_size=320, overlap=0.25)),
            (641, 479, dict(tile_size=256, overlap=40, edge="pad")),
            (900, 900, dict(splits=3, overlap=0.2))]):
        rects = morvell.tile_rects(w, h, **recipe)
        pictures.append(("p%d" % k, w, h, rects,
                         scene_detections(k, w, h, rects)))
    manifest, dets = write_merge_input(tmp_path, pictures)
    out = tmp_path / "merged"
    proc = subprocess.run(
        [merge_bin, "--manifest", str(manifest), "--from", "voc",
         "--merge", method, "--match-metric", metric, "--match-threshold",
         repr(threshold)] + (["--class-agnostic"] if agnostic else []) +
        [str(dets), str(out)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        timeout=120)
    assert proc.returncode == 0, proc.stderr.decode()
    for name, w, h, rects, (boxes, scores, classes, index) in pictures:
        got = morvell.merge(boxes, scores, classes, tile_rects=rects,
                            tile_index=index, image_size=(w, h),
                            method=method, metric=metric,
                            threshold=threshold, class_agnostic=agnostic)
        objects, want_boxes = voc_boxes(out / (name + ".xml"))
        np.testing.assert_array_equal(got[0], want_boxes)
        assert got[1].tolist() == [float(o.find("score").text)
                                   for o in objects]
        assert ["c%d" % c for c in got[2]] == [o.find("name").text
                                               for o in objects]
        if method != "none":
            assert len(objects) < len(boxes)  # something was merged


def test_merge_reads_any_layout_of_real_numbers():
    rects = morvell.tile_rects(1000, 700, tile_size=320, overlap=0.25)
    boxes, scores, classes, index = scene_detections(4, 1000, 700, rects)
    # Values that every dtype below holds exactly.
    boxes, scores = np.round(boxes), np.round(scores * 1024) / 1024

    def merged(b, s, c, i):
        return morvell.merge(b, s, c, tile_rects=rects, tile_index=i,
                             image_size=(1000, 700))

    want = merged(boxes, scores, classes, index)
    assert len(want[0]) > 10
    for b, s, c, i in [
            (np.asfortranarray(boxes), scores.astype(np.float32),
             classes.astype(np.uint8), index.astype(np.int16)),
            (np.repeat(boxes, 2, axis=0)[::2], np.repeat(scores, 2)[::2],
             classes.astype(np.float64), index.astype(np.uint64)),
            (boxes.astype(np.int32), scores.tolist(), classes.tolist(),
             index.tolist())]:
        for g, w in zip(merged(b, s, c, i), want):
            np.testing.assert_array_equal(g, w)


# --- sliced inference ---

def stand_in_detector(seed):
    """A detect that 'finds' boxes from each tile's pixels, so that the
    same tile gives the same detections whichever batch it comes in."""
    def detect(tiles):
        out = []
        for tile in tiles:
            rng = np.random.default_rng(int(tile.sum()) + seed)
            h, w = tile.shape[:2]
            n = int(rng.integers(0, 6))
            xy = rng.uniform(0, [w - 20, h - 20], size=(n, 2))
            wh = rng.uniform(5, 120, size=(n, 2))
            boxes = np.hstack([xy, np.minimum(xy + wh, [w, h])])
            out.append((boxes, rng.random(n), rng.integers(0, 3, n)))
        return out
    return detect


@pytest.mark.parametrize("recipe, method, batch", [
    (dict(tile_size=256, overlap=0.25), "seam", 8),
    (dict(tile_size=200, overlap=50, edge="pad", pad_value=9), "nms", 3),
    (dict(splits=3, overlap=0.2), "nmm", 1),
    (dict(tile_size=300), "seam", 100),
])
def test_predict_sliced_is_slice_detect_merge(recipe, method, batch):
    img = np.random.default_rng(3).integers(0, 256, (479, 641, 3), np.uint8)
    detect = stand_in_detector(1)
    seen = []

    def counting(tiles):
        assert 1 <= len(tiles) <= batch
        seen.extend(tiles)
        return detect(tiles)

    got = morvell.predict_sliced(img, counting, batch=batch, merge=method,
                                 **recipe)
    tiles, rects = morvell.slice(img, **recipe)
    assert len(seen) == len(tiles)
    for a, b in zip(seen, tiles):
        np.testing.assert_array_equal(a, b)
        assert np.shares_memory(a, img) == np.shares_memory(b, img)
    results = detect(tiles)
    index = np.concatenate([np.full(len(r[1]), k) for k, r in
                            enumerate(results)])
    want = morvell.merge(np.vstack([r[0] for r in results]),
                         np.concatenate([r[1] for r in results]),
                         np.concatenate([r[2] for r in results]),
                         tile_rects=rects, tile_index=index,
                         image_size=(641, 479), method=method)
    assert len(want[0]) > 0
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)


def test_an_exception_from_detect_passes_through():
    class Failure(Exception):
        pass
    failure = Failure("the model is out of memory")

    def detect(tiles):
        raise failure

    img = np.zeros((100, 100, 3), np.uint8)
    with pytest.raises(Failure) as e:
        morvell.predict_sliced(img, detect, tile_size=64)
    assert e.value is failure


# --- threads ---

def test_eight_threads_at_once_give_the_results_of_one():
    img = np.random.default_rng(5).integers(0, 256, (700, 1000, 3), np.uint8)
    rects = morvell.tile_rects(1000, 700, tile_size=320, overlap=0.25)
    dets = scene_detections(9, 1000, 700, rects)
    big = [np.tile(a, (40,) + (1,) * (a.ndim - 1)) for a in dets]

    def work():
        tiles, r = morvell.slice(img, tile_size=200, overlap=50, edge="pad")
        merged = [morvell.merge(b, s, c, tile_rects=rects, tile_index=i,
                                image_size=(1000, 700), method=m)
                  for (b, s, c, i) in (dets, big) for m in ("seam", "nmm")]
        clipped = morvell.clip(dets[0] * 3, (100, 100, 420, 420),
                               min_visibility=0.3)
        return [t.copy() for t in tiles], r, merged, clipped

    def same(a, b):
        if isinstance(a, np.ndarray):
            np.testing.assert_array_equal(a, b)
        else:
            assert len(a) == len(b)
            for x, y in zip(a, b):
                same(x, y)

    want = work()
    start = threading.Barrier(8)
    results, errors = [None] * 8, []

    def run(k):
        try:
            start.wait()
            for _ in range(3):
                results[k] = work()
                same(results[k], want)
        except BaseException as e:  # reported below, in the main thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors[0]
    assert all(r is not None for r in results)


# --- bad input ---

BOXES = np.array([[0, 0, 10, 10], [5, 5, 20, 30]], dtype=np.float64)
RECTS = np.array([[0, 0, 64, 64], [48, 0, 112, 64]])
IMG = np.zeros((64, 160, 3), np.uint8)  # three tiles of 64 at a stride of 48


def merge_with(**changes):
    args = dict(boxes=BOXES, scores=np.array([0.9, 0.8]),
                classes=np.array([0, 1]), tile_rects=RECTS,
                tile_index=np.array([0, 1]), image_size=(112, 64))
    args.update(changes)
    return lambda: morvell.merge(args.pop("boxes"), args.pop("scores"),
                                 args.pop("classes"), **args)


def detect_giving(result):
    return lambda: morvell.predict_sliced(IMG, lambda tiles: result(tiles),
                                          tile_size=64, overlap=16)


NAN_BOX = np.array([[0, 0, 10, np.nan]])


@pytest.mark.parametrize("call, error, message", [
    # tiling
    (lambda: morvell.tile_rects(100, 100), TypeError,
     "tile_rects() takes one of tile_size (size mode) and splits (grid mode)"),
    (lambda: morvell.tile_rects(100, 100, tile_size=64, splits=2), TypeError,
     "tile_rects() takes one of tile_size (size mode) and splits (grid mode)"),
    (lambda: morvell.tile_rects(100, 100, tile_size=64.0), TypeError,
     "tile_rects(): tile_size must be an integer or (width, height), not "
     "float"),
    (lambda: morvell.tile_rects(100, 100, tile_size=0), ValueError,
     "tile_rects(): tile_size must be whole pixels from 1 to 65500, not 0"),
    (lambda: morvell.tile_rects(100, 100, tile_size=64, overlap=1.0),
     ValueError, "tile_rects(): overlap must be a fraction 0 <= R < 1, not 1.0"),
    (lambda: morvell.tile_rects(100, 100, tile_size=64, overlap=64),
     ValueError, "tile_rects(): overlap of 64 pixels is not less than the "
     "tile, 64 x 64"),
    (lambda: morvell.tile_rects(100, 100, tile_size=64, overlap="9p"),
     ValueError, "tile_rects(): overlap must be a fraction 0 <= R < 1 or "
     "whole pixels as 'Npx', not '9p'"),
    (lambda: morvell.tile_rects(100, 100, tile_size=64, edge="wrap"),
     ValueError, "tile_rects(): edge must be 'shift', 'pad', 'partial' or "
     "'drop', not 'wrap'"),
    (lambda: morvell.tile_rects(100, 100, splits=2, edge="pad"), ValueError,
     "tile_rects(): edge needs an overlap in grid mode: without one every "
     "cell lies inside the picture"),
    (lambda: morvell.tile_rects(100, 100, tile_size=64, pad_value=3),
     ValueError, "tile_rects(): pad_value needs edge='pad'"),
    (lambda: morvell.tile_rects(100, 100, splits=101), ValueError,
     "tile_rects(): splits 101 leaves tiles without pixels in a 100 x 100 "
     "picture"),
    (lambda: morvell.tile_rects(0, 100, splits=2), ValueError,
     "tile_rects(): the picture must be at least 1 x 1 pixels, not 0 x 100"),
    (lambda: morvell.tile_rects(65500, 65500, tile_size=4), MemoryError,
     "tile_rects(): more than 67108864 tiles in a 65500 x 65500 picture"),
    (lambda: morvell.slice([[1, 2], [3, 4]], tile_size=1), TypeError,
     "slice(): img must be a numpy array, not list"),
    (lambda: morvell.slice(np.zeros(5), tile_size=1), ValueError,
     "slice(): img must have shape (H, W) or (H, W, C), not 1 dimensions"),
    (lambda: morvell.slice(np.zeros((0, 4, 3)), tile_size=1), ValueError,
     "slice(): img is an empty picture, 4 x 0"),
    # clip
    (lambda: morvell.clip(NAN_BOX, (0, 0, 64, 64)), ValueError,
     "clip(): boxes[0] holds NaN"),
    (lambda: morvell.clip(BOXES[:, :3], (0, 0, 64, 64)), ValueError,
     "clip(): boxes must have shape (N, 4), not (2, 3)"),
    (lambda: morvell.clip(BOXES.astype(str), (0, 0, 64, 64)), TypeError,
     "clip(): boxes must hold real numbers (a float or integer dtype), "
     "not <U32"),
    (lambda: morvell.clip(BOXES.astype(complex), (0, 0, 64, 64)), TypeError,
     "clip(): boxes must hold real numbers (a float or integer dtype), "
     "not complex128"),
    (lambda: morvell.clip(BOXES, (0, 0, 64)), ValueError,
     "clip(): rect must be four integers (x1, y1, x2, y2)"),
    (lambda: morvell.clip(BOXES, (0, 0, 0, 64)), ValueError,
     "clip(): rect (0, 0, 0, 64) holds no pixel"),
    (lambda: morvell.clip(BOXES, (0, 0, 64, 64), cut_boxes="difficult"),
     ValueError, "clip(): cut_boxes='difficult' needs min_visibility"),
    (lambda: morvell.clip(BOXES, (0, 0, 64, 64), min_visibility=0),
     ValueError,
     "clip(): min_visibility must be a fraction 0 < V <= 1, not 0"),
    (lambda: morvell.clip(BOXES, (0, 0, 64, 64), polygons=[None]),
     ValueError, "clip(): polygons must be a list of 2 entries, one per box"),
    (lambda: morvell.clip(BOXES, (0, 0, 64, 64),
                          polygons=[None, [np.zeros((3, 3))]]), ValueError,
     "clip(): polygons[1][0] must be points of shape (P, 2) or (2P,)"),
    # merge
    (merge_with(boxes=np.array([[0, 0, 10, 10], [0, np.nan, 1, 1]])),
     ValueError, "merge(): boxes[1] holds NaN"),
    (merge_with(boxes=np.array([[0, 0, 10, 10], [5, 5, 4, 9]])), ValueError,
     "merge(): boxes[1] has a negative size"),
    (merge_with(scores=np.array([0.5, np.nan])), ValueError,
     "merge(): scores[1] is NaN"),
    (merge_with(boxes=np.array([[0, 0, 10, 10], [0, 0, np.inf, 1]])),
     ValueError, "merge(): boxes[1] holds infinity"),
    (merge_with(scores=np.array([np.inf, 0.5])), ValueError,
     "merge(): scores[0] is infinite"),
    (merge_with(boxes=[[0, 0, 10, 10], [0, 0, 1]]), ValueError,
     # numpy's own words follow
     "merge(): boxes is not an array of numbers: setting an array element "
     "with a sequence..."),
    (merge_with(scores=np.array([0.5])), ValueError,
     "merge(): scores has length 1 but boxes has 2"),
    (merge_with(boxes=BOXES.astype(np.float32).T), ValueError,
     "merge(): boxes must have shape (N, 4), not (4, 2)"),
    (merge_with(classes=np.array([0, 1.5])), ValueError,
     "merge(): classes[1] is not a whole number"),
    (merge_with(classes=np.array([True, False])), TypeError,
     "merge(): classes must hold real numbers (a float or integer dtype), "
     "not bool"),
    (merge_with(tile_index=np.array([0, 2])), ValueError,
     "merge(): tile_index[1] is 2, not a row of tile_rects (2 rows)"),
    (merge_with(tile_index=np.array([0.0, 1.0])), TypeError,
     "merge(): tile_index must hold integers"),
    (merge_with(tile_rects=RECTS + 0.5), TypeError,
     "merge(): tile_rects must hold integers"),
    (merge_with(tile_rects=np.array([[0, 0, 64, 64], [112, 0, 176, 64]])),
     ValueError, "merge(): tile_rects[1] starts outside the 112 x 64 picture"),
    (merge_with(tile_rects=np.array([[0, 0, 64, 64], [48, 0, 48, 64]])),
     ValueError, "merge(): tile_rects[1] holds no pixel"),
    (merge_with(image_size=(112,)), TypeError,
     "merge(): image_size must be (width, height), two integers"),
    (merge_with(method="wbf"), ValueError,
     "merge(): method must be 'seam', 'nms', 'nmm' or 'none', not 'wbf'"),
    (merge_with(metric="giou"), ValueError,
     "merge(): metric must be 'iou' or 'ios', not 'giou'"),
    (merge_with(threshold=0), ValueError,
     "merge(): threshold must lie in (0, 1], not 0"),
    (lambda: morvell.merge(BOXES, [1, 1], [0, 0], tile_rects=RECTS,
                           image_size=(112, 64)), TypeError,
     "merge() needs the keyword argument tile_index"),
    # predict_sliced
    (detect_giving(lambda tiles: [(BOXES, [1, 1], [0, 0])]), ValueError,
     "predict_sliced(): detect returned 1 results for a batch of 3 tiles"),
    (detect_giving(lambda tiles: None), TypeError,
     "predict_sliced(): detect must return a list of (boxes, scores, "
     "classes), one per tile, not NoneType"),
    (detect_giving(lambda tiles: [(BOXES, [1, 1])] * len(tiles)), TypeError,
     "predict_sliced(): detect's result for tile 0 must be (boxes, scores, "
     "classes)"),
    (detect_giving(lambda tiles: [(np.zeros((0, 4)), [], [])] * 2 +
                   [(NAN_BOX, [1], [0])]), ValueError,
     "predict_sliced(): detect's result for tile 2: boxes[0] holds NaN"),
    (detect_giving(lambda tiles: [(BOXES, [1], [0, 0])] * len(tiles)),
     ValueError, "predict_sliced(): detect's result for tile 0: scores has "
     "length 1 but boxes has 2"),
    (lambda: morvell.predict_sliced(IMG, None, tile_size=64), TypeError,
     "predict_sliced(): detect must be callable, not NoneType"),
    (lambda: morvell.predict_sliced(IMG, len, tile_size=64, batch=0),
     ValueError, "predict_sliced(): batch must be at least 1, not 0"),
])
def test_bad_input_raises_a_clear_exception(call, error, message):
    with pytest.raises(error) as e:
        call()
    if message.endswith("..."):
        assert str(e.value).startswith(message[:-3])
    else:
        assert str(e.value) == message


def test_docstrings_and_signatures_read_well():
    import inspect
    for name in ("tile_rects", "slice", "clip", "merge", "predict_sliced"):
        f = getattr(morvell, name)
        assert f.__module__ == "morvell" and f.__name__ == name
        assert len(f.__doc__.splitlines()) > 5
        assert "module" not in inspect.signature(f).parameters
    assert list(inspect.signature(morvell.merge).parameters)[:3] == \
        ["boxes", "scores", "classes"]


def test_the_stub_beside_the_module_matches_its_functions():
    import ast
    import inspect
    stub = os.path.join(os.path.dirname(morvell.__file__), "morvell.pyi")
    tree = ast.parse(open(stub).read())
    defs = {d.name: d for d in tree.body if isinstance(d, ast.FunctionDef)}
    assert set(defs) == {"split_img", "tile_rects", "slice", "clip", "merge",
                         "predict_sliced"}
    for name, d in defs.items():
        if name == "split_img":  # a function of its own type, no signature
            assert [a.arg for a in d.args.args] == ["img", "splits"]
            continue
        params = inspect.signature(getattr(morvell, name)).parameters
        a = d.args
        stub_params = [(p.arg, "POSITIONAL_OR_KEYWORD") for p in a.args] + \
            [(p.arg, "KEYWORD_ONLY") for p in a.kwonlyargs]
        assert stub_params == [(p.name, p.kind.name) for p in params.values()]
        defaults = [ast.literal_eval(v) if v is not None else
                    inspect.Parameter.empty for v in a.kw_defaults]
        assert defaults == [p.default for p in params.values()
                            if p.kind == p.KEYWORD_ONLY], name
