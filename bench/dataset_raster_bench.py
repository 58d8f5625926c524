#!/usr/bin/python3
"""morvell.Dataset over one large tiled DEFLATE GeoTIFF (8-bit RGB, made
once with gdal_translate from a small seed in DIR, by default
build/bench/dataset-raster), in a fresh interpreter for each figure:

- the index: Dataset(root, layout="yolo", tile_size=TILE, keep_empty=1)'s
  construction time, and the same for the raster with nodata 0 (--nodata:
  the index then reads each tile's window once, as the program does to
  leave out blank tiles);
- ds[i]: the median time of --reads tiles read in a shuffled order, and
  the interpreter's peak RSS after them;
- with --whole, cv2.imread of the whole raster plus taking a tile, the
  read the Dataset would need without windows (within OpenCV's cap).

    bench/dataset_raster_bench.py [--side 20000] [--tile 640] [--reads 50]
                                  [--nodata] [--whole] [--build DIR]
                                  [--dir DIR]
"""
import argparse
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Run in a fresh interpreter: its figures as JSON on stdout.
CHILD = r"""
import json, random, resource, statistics, sys, time
sys.path.insert(0, sys.argv[1])
import morvell
root, tile, reads, whole = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), \
    sys.argv[5] == "1"
out = {}
start = time.perf_counter()
ds = morvell.Dataset(root, layout="yolo", tile_size=tile, keep_empty=1)
out["index_s"] = time.perf_counter() - start
out["tiles"] = len(ds)
order = list(range(len(ds)))
random.Random(1).shuffle(order)
times = []
for i in order[:reads]:
    start = time.perf_counter()
    ds[i]
    times.append(time.perf_counter() - start)
out["read_ms"] = statistics.median(times) * 1000
out["peak_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
if whole:
    import cv2
    cv2.setNumThreads(1)
    start = time.perf_counter()
    picture = cv2.imread(root + "/images/map.tif")
    x1, y1, x2, y2 = (int(v) for v in ds[order[0]]["rect"])
    picture[y1:y2, x1:x2].copy()
    out["whole_s"] = time.perf_counter() - start
    out["whole_peak_mb"] = \
        resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps(out))
"""


def make_dataset(work, side, nodata):
    """A YOLO dataset of one side x side raster, made once."""
    src = os.path.join(work, "map-%d%s" % (side, "-nodata" if nodata else ""))
    raster = os.path.join(src, "images", "map.tif")
    if os.path.exists(raster):
        return src
    os.makedirs(os.path.join(src, "images"), exist_ok=True)
    os.makedirs(os.path.join(src, "labels"), exist_ok=True)
    import cv2
    import numpy as np
    seed = raster + ".seed.png"
    rng = np.random.default_rng(1)
    small = rng.integers(1, 256, (512, 512, 3), np.uint8)
    cv2.imwrite(seed, cv2.GaussianBlur(small, (3, 3), 0))
    print("making the %d^2 raster with gdal_translate..." % side, flush=True)
    subprocess.run(["gdal_translate", "-q", "-outsize", str(side), str(side),
                    "-r", "bilinear", "-co", "TILED=YES", "-co",
                    "COMPRESS=DEFLATE", "-co", "BIGTIFF=YES", "-a_srs",
                    "EPSG:32633", "-a_ullr", "500000", "4000000",
                    str(500000 + side * 0.25), str(4000000 - side * 0.25)] +
                   (["-a_nodata", "0"] if nodata else []) +
                   [seed, raster + ".part.tif"], check=True)
    os.remove(seed)
    os.rename(raster + ".part.tif", raster)
    open(os.path.join(src, "labels", "map.txt"), "w").close()
    return src


def measure(build, src, a, whole):
    proc = subprocess.run(
        [sys.executable, "-c", CHILD, os.path.join(build, "python"), src,
         str(a.tile), str(a.reads), "1" if whole else "0"],
        stdout=subprocess.PIPE, check=True)
    return json.loads(proc.stdout)


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--side", type=int, default=20000)
    p.add_argument("--tile", type=int, default=640)
    p.add_argument("--reads", type=int, default=50)
    p.add_argument("--nodata", action="store_true")
    p.add_argument("--whole", action="store_true")
    p.add_argument("--build", default=os.environ.get(
        "MORVELL_BUILD_DIR", os.path.join(ROOT, "build")))
    p.add_argument("--dir")
    a = p.parse_args()
    work = a.dir or os.path.join(a.build, "bench", "dataset-raster")
    os.makedirs(work, exist_ok=True)
    print("load before: %s" % load())
    for nodata in ([False, True] if a.nodata else [False]):
        src = make_dataset(work, a.side, nodata)
        f = measure(a.build, src, a, a.whole and not nodata)
        print("%d^2 GeoTIFF%s, %d px tiles: index of %d tiles %.2f s; "
              "ds[i] median %.2f ms over %d reads; peak RSS %.0f MB"
              % (a.side, " with nodata" if nodata else "", a.tile,
                 f["tiles"], f["index_s"], f["read_ms"], a.reads,
                 f["peak_mb"]))
        if "whole_s" in f:
            print("  cv2.imread of the whole raster plus a tile: %.2f s, "
                  "peak RSS %.0f MB" % (f["whole_s"], f["whole_peak_mb"]))
    print("load after: %s" % load())


if __name__ == "__main__":
    main()
