#!/usr/bin/python3
"""The TIFF path at --jobs 1 against GDAL's own floor: morvell tiling a
tiled, DEFLATE-compressed GeoTIFF into 1024 px JPEG tiles, and
gdal_translate -srcwin writing the same windows as JPEG (quality 95), one
call a window. Each gdal_translate call's start-up is measured apart (a
1 x 1 window, the median of five) and reported beside the totals, with the ratio of the two
paths with and without it, and morvell's peak RSS.

    bench/raster_bench.py [--side 8192] [--tile 1024] [--rounds 3]
                          [--build DIR] [--dir DIR]

The raster is made once with gdal_translate from a small seed (in
DIR, by default build/bench/raster).
"""
import argparse
import csv
import os
import resource
import shutil
import subprocess
import sys
import time

import cv2
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def make_raster(path, side):
    seed = path + ".seed.png"
    rng = np.random.default_rng(1)
    small = rng.integers(0, 256, (side // 64, side // 64, 3), np.uint8)
    cv2.imwrite(seed, cv2.GaussianBlur(small, (3, 3), 0))
    subprocess.run(["gdal_translate", "-q", "-outsize", str(side), str(side),
                    "-r", "bilinear", "-co", "TILED=YES", "-co",
                    "COMPRESS=DEFLATE", "-a_srs", "EPSG:32633", "-a_ullr",
                    "500000", "4000000", str(500000 + side * 0.25),
                    str(4000000 - side * 0.25), seed, path], check=True)
    os.remove(seed)


def timed(args):
    start = time.perf_counter()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--side", type=int, default=8192)
    p.add_argument("--tile", type=int, default=1024)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--dir")
    a = p.parse_args()
    work = a.dir or os.path.join(a.build, "bench", "raster")
    src = os.path.join(work, "in")
    raster = os.path.join(src, "images", "map.tif")
    if not os.path.exists(raster):
        os.makedirs(os.path.join(src, "images"), exist_ok=True)
        os.makedirs(os.path.join(src, "labels"), exist_ok=True)
        make_raster(raster, a.side)
        open(os.path.join(src, "labels", "map.txt"), "w").close()
    morvell = os.path.join(a.build, "morvell")
    out = os.path.join(work, "out")
    manifest = os.path.join(work, "m.csv")
    windows_dir = os.path.join(work, "gdal")
    print("raster %d x %d, tiled DEFLATE, %d px tiles" % (a.side, a.side,
                                                         a.tile))
    for k in range(a.rounds):
        shutil.rmtree(out, ignore_errors=True)
        m = timed([morvell, "--jobs", "1", "--quiet", "--from", "yolo",
                   "--to", "yolo", "--tile-size", str(a.tile),
                   "--keep-empty", "1", "--manifest", manifest, src, out])
        with open(manifest) as f:
            rows = list(csv.DictReader(l for l in f if not l.startswith("#")))
        shutil.rmtree(windows_dir, ignore_errors=True)
        os.makedirs(windows_dir)
        startup = sorted(
            timed(["gdal_translate", "-q", "-srcwin", "0", "0", "1", "1",
                   "-of", "JPEG", raster, os.path.join(windows_dir, "one.jpg")])
            for _ in range(5))[2]
        g = 0.0
        for row in rows:
            x1, y1 = int(row["x1"]), int(row["y1"])
            w, h = int(row["width"]), int(row["height"])
            g += timed(["gdal_translate", "-q", "-srcwin", str(x1), str(y1),
                        str(w), str(h), "-of", "JPEG", "-co", "QUALITY=95",
                        raster, os.path.join(windows_dir,
                                             row["tile"] + ".jpg")])
        floor = g - startup * len(rows)
        print("round %d: morvell --jobs 1 %.2f s; gdal_translate -srcwin "
              "%.2f s for %d windows (%.3f s start-up each, %.2f s without); "
              "ratio %.2f (%.2f without start-up)"
              % (k + 1, m, g, len(rows), startup, floor, m / g,
                 m / floor if floor > 0 else float("nan")))
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
    print("peak RSS of the largest child (morvell or gdal_translate): %.0f MB"
          % peak)
    return 0


if __name__ == "__main__":
    sys.exit(main())
