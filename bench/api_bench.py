#!/usr/bin/python3
"""Benchmark of the module's merge and sliced inference, on one core.

merge: --boxes detections (1,000,000) given as numpy arrays, merged in
each method, the median of --runs runs and the first run (the merge
keeps its buffers per thread, so only the first method's first run finds
them new): first as 1,000 merge() calls on
4000 x 3000 pictures of 1,000 detections each (48 tiles of 640 px at
overlap 0.2), then as one call on a 20480 x 20480 picture (1600 tiles).
The detections are objects of 8 to 96 px of 10 classes, each detected
(jittered, a random score) on every tile that holds at least 0.2 of it.

predict_sliced: a 4000 x 3000 BGR picture in 640 px tiles at overlap 0.2,
batches of 8, with a stand-in detect that only sums its tiles (and finds
nothing): the time predict_sliced() adds to the detect calls it makes,
as a fraction of their time, the median of --runs runs. The same with a
detect that returns 50 boxes per tile, so that the merge is counted too.

Dataset: ds[i] for each 640 px tile (overlap 0.2) of a 4000 x 3000
baseline JPEG (quality 95, 4:2:0), against cv2.imread of the whole picture
plus slicing the tile: the median time per tile over all tiles (the median
of --runs runs of each), the worst tile's, and their ratio.

    bench/api_bench.py [--boxes 1000000] [--runs 5] [--build DIR]
                       [--only merge|predict|dataset]
"""
import argparse
import os
import statistics
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def merge_detections(width, height, count, seed=1):
    """(boxes, scores, classes, tile_index, rects, size) of `count`
    detections on a width x height picture in 640 px tiles at overlap
    0.2."""
    import morvell
    rects = morvell.tile_rects(width, height, tile_size=640, overlap=0.2)
    cols, rows = np.unique(rects[:, 0]), np.unique(rects[:, 1])
    stride = cols[1] - cols[0]
    rng = np.random.default_rng(seed)
    objects = int(count / 1.3)
    wh = rng.uniform(8, 96, (objects, 2))
    xy = rng.uniform(0, [width, height] - wh)
    obj = np.hstack([xy, xy + wh])
    cls = rng.integers(0, 10, objects)
    area = wh[:, 0] * wh[:, 1]
    parts = []
    for dc in (-1, 0, 1):
        for dr in (-1, 0, 1):
            c = (obj[:, 0] // stride).astype(int) + dc
            r = (obj[:, 1] // stride).astype(int) + dr
            ok = (c >= 0) & (c < len(cols)) & (r >= 0) & (r < len(rows))
            t = np.where(ok, r * len(cols) + c, 0)
            tr = rects[t]
            lo = np.maximum(obj[:, :2], tr[:, :2])
            hi = np.minimum(obj[:, 2:], tr[:, 2:])
            inside = np.prod(np.maximum(hi - lo, 0), axis=1)
            k = np.flatnonzero(ok & (inside > 0) & (inside >= 0.2 * area))
            local = np.hstack([lo[k] - tr[k, :2], hi[k] - tr[k, :2]])
            parts.append((local, cls[k], t[k]))
    boxes = np.vstack([p[0] for p in parts])
    boxes += rng.uniform(-1, 1, boxes.shape)
    boxes[:, 2:] = np.maximum(boxes[:, 2:], boxes[:, :2])
    classes = np.concatenate([p[1] for p in parts])
    index = np.concatenate([p[2] for p in parts])
    order = np.argsort(index, kind="stable")[:count]
    return (boxes[order], rng.random(len(order)), classes[order],
            index[order], rects, (width, height))


def timed_merges(pictures, method, runs):
    """The times of merging every picture once, run by run, and the boxes
    kept."""
    import morvell
    times, merged = [], 0
    for _ in range(runs):
        merged = 0
        start = time.perf_counter()
        for boxes, scores, classes, index, rects, size in pictures:
            merged += len(morvell.merge(boxes, scores, classes,
                                        tile_rects=rects, tile_index=index,
                                        image_size=size, method=method)[0])
        times.append(time.perf_counter() - start)
    return times, merged


def bench_merge(count, runs):
    per_picture = 1000
    distinct = [merge_detections(4000, 3000, per_picture, seed=k)
                for k in range(20)]
    many = [distinct[k % 20] for k in range(count // per_picture)]
    one = [merge_detections(20480, 20480, count)]
    for label, pictures in (
            ("%d pictures of 4000 x 3000 in 48 tiles, %d boxes each"
             % (len(many), per_picture), many),
            ("one picture of 20480 x 20480 in %d tiles, %d boxes"
             % (len(one[0][4]), len(one[0][0])), one)):
        print("merge: %s" % label)
        for method in ("seam", "nms", "nmm", "none"):
            times, merged = timed_merges(pictures, method, runs)
            print("  %-5s %.3f s (median of %d, first %.3f s; %d merged "
                  "boxes)" % (method, statistics.median(times), runs,
                              times[0], merged))


def bench_predict(runs):
    import morvell
    img = np.random.default_rng(2).integers(0, 256, (3000, 4000, 3), np.uint8)
    found = (np.array([[10, 10, 60, 80]] * 50, np.float64) +
             np.arange(50)[:, None] * 7,
             np.linspace(0.1, 0.9, 50), np.arange(50) % 5)
    nothing = (np.empty((0, 4)), np.empty(0), np.empty(0, np.int64))
    for label, result in (("nothing found", nothing),
                          ("50 boxes per tile", found)):
        ratios, totals = [], []
        for _ in range(runs):
            spent = [0.0]

            def detect(tiles):
                start = time.perf_counter()
                for t in tiles:
                    t.sum()
                out = [result] * len(tiles)
                spent[0] += time.perf_counter() - start
                return out

            start = time.perf_counter()
            morvell.predict_sliced(img, detect, tile_size=640, overlap=0.2,
                                   batch=8)
            total = time.perf_counter() - start
            totals.append(total)
            ratios.append((total - spent[0]) / spent[0])
        tiles = len(morvell.tile_rects(4000, 3000, tile_size=640, overlap=0.2))
        print("predict_sliced, %s: %d tiles, %.3f s, overhead %.2f%% of the "
              "detect calls (median of %d)"
              % (label, tiles, statistics.median(totals),
                 100 * statistics.median(ratios), runs))


def bench_dataset(runs):
    import tempfile

    import cv2
    import morvell
    rng = np.random.default_rng(3)
    # A picture with a photograph's mix of smooth areas and detail.
    img = cv2.resize(rng.integers(0, 256, (75, 100, 3), np.uint8),
                     (4000, 3000), interpolation=cv2.INTER_CUBIC)
    img = cv2.add(img, rng.integers(0, 24, img.shape, np.uint8))
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "JPEGImages"))
        os.makedirs(os.path.join(root, "Annotations"))
        picture = os.path.join(root, "JPEGImages", "big.jpg")
        cv2.imwrite(picture, img, [cv2.IMWRITE_JPEG_QUALITY, 95])
        with open(os.path.join(root, "Annotations", "big.xml"), "w") as f:
            f.write("<annotation><size><width>4000</width><height>3000"
                    "</height><depth>3</depth></size>" +
                    "".join("<object><name>o</name><bndbox><xmin>%d</xmin>"
                            "<ymin>%d</ymin><xmax>%d</xmax><ymax>%d</ymax>"
                            "</bndbox></object>" % (x, y, x + 60, y + 40)
                            for x in range(20, 3900, 310)
                            for y in range(20, 2900, 290)) +
                    "</annotation>")
        ds = morvell.Dataset(root, tile_size=640, overlap=0.2, keep_empty=1)
        per_tile, whole = [], []
        for i in range(len(ds)):
            times = []
            for _ in range(runs):
                start = time.perf_counter()
                ds[i]
                times.append(time.perf_counter() - start)
            per_tile.append(statistics.median(times))
        for _ in range(runs):
            x1, y1, x2, y2 = ds[len(ds) // 2]["rect"]
            start = time.perf_counter()
            np.ascontiguousarray(cv2.imread(picture)[y1:y2, x1:x2])
            whole.append(time.perf_counter() - start)
        base = statistics.median(whole)
        mid = statistics.median(per_tile)
        print("Dataset: ds[i] of a 640 px tile of a 4000 x 3000 baseline "
              "JPEG, %d tiles: median %.2f ms, worst %.2f ms; cv2.imread + "
              "slice %.2f ms: %.2fx (worst tile %.2fx)"
              % (len(ds), 1e3 * mid, 1e3 * max(per_tile), 1e3 * base,
                 mid / base, max(per_tile) / base))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--boxes", type=int, default=1000000)
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--build", default=os.environ.get(
        "MORVELL_BUILD_DIR", os.path.join(ROOT, "build")))
    p.add_argument("--only", choices=("merge", "predict", "dataset"))
    args = p.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    # One core: the figures are those of a single thread.
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    if args.only in (None, "merge"):
        bench_merge(args.boxes, args.runs)
    if args.only in (None, "predict"):
        bench_predict(args.runs)
    if args.only in (None, "dataset"):
        bench_dataset(args.runs)


if __name__ == "__main__":
    main()
