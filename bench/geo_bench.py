#!/usr/bin/python3
"""Three figures of the TIFF path, on rasters made with gdal_translate from
a small seed (nothing stored; made once in DIR, by default
build/bench/geo):

- memory: a 50,000 x 50,000 tiled DEFLATE GeoTIFF cut into 1024 px JPEG
  tiles (every tile written, with the manifest), on every core, and the
  peak RSS of the run (the wait4 rusage of the morvell process), optionally
  under an address-space limit (--vmem-mb, as `ulimit -v`);
- cores: the same raster, tiled with DEFLATE and with JPEG compression
  (--compress), cut into 1024 px JPEG tiles at --jobs 1 and on every core
  (--jobs): the median wall time of --runs each (alternating), the speedup,
  speedup / cores (the goal is >= 0.6), the median CPU time (user and
  system) of each, which tells the parallel run's extra work from its
  waits, and each run's peak RSS, with `uptime`'s load before and after;
  run it on a quiet machine, since other work on it takes cores from it;
- small TIFFs: a dataset of many small pictures (DEFLATE TIFFs) against the
  same pictures as PNG, which OpenCV reads, each tiled into 256 px tiles at
  --jobs 1 and on every core: pictures per second, the median of --runs,
  and the TIFF / PNG ratio.

    bench/geo_bench.py [--side 50000] [--tile 1024] [--vmem-mb N]
                       [--pictures 400] [--picture-side 800] [--runs 3]
                       [--jobs N] [--compress DEFLATE,JPEG]
                       [--no-memory] [--no-small] [--no-cores]
                       [--build DIR] [--dir DIR]

The cores figure alone, at 50,000 px and at a quicker 20,000 px:

    bench/geo_bench.py --no-small --no-memory
    bench/geo_bench.py --no-small --no-memory \
        --side 20000
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import time

import cv2
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_measured(args, vmem_mb=None, cpu=None):
    """(seconds, peak RSS in MB) of one run, which must succeed; its CPU
    seconds (user and system) appended to `cpu` where given."""
    def limit():
        if vmem_mb:
            b = vmem_mb << 20
            resource.setrlimit(resource.RLIMIT_AS, (b, b))
    start = time.perf_counter()
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, preexec_fn=limit)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    if status != 0:
        sys.exit("failed (%d): %s\n%s" % (status, " ".join(args),
                                          err.decode(errors="replace")))
    if cpu is not None:
        cpu.append(usage.ru_utime + usage.ru_stime)
    return seconds, usage.ru_maxrss / 1024


def make_big(path, side):
    seed = path + ".seed.png"
    rng = np.random.default_rng(1)
    small = rng.integers(0, 256, (512, 512, 3), np.uint8)
    cv2.imwrite(seed, cv2.GaussianBlur(small, (3, 3), 0))
    subprocess.run(["gdal_translate", "-q", "-outsize", str(side), str(side),
                    "-r", "bilinear", "-co", "TILED=YES", "-co",
                    "COMPRESS=DEFLATE", "-co", "BIGTIFF=YES", "-co",
                    "NUM_THREADS=4", "-a_srs",
                    "EPSG:32633", "-a_ullr", "500000", "4000000",
                    str(500000 + side * 0.25), str(4000000 - side * 0.25),
                    seed, path], check=True)
    os.remove(seed)


def big_dataset(work, side, compress="DEFLATE"):
    """A YOLO dataset of one side x side raster, made once; a JPEG one is
    made from the DEFLATE one of its side."""
    src = os.path.join(work, "big" if (side, compress) == (50000, "DEFLATE")
                       else "big-%d-%s" % (side, compress.lower()))
    raster = os.path.join(src, "images", "map.tif")
    if not os.path.exists(raster):
        os.makedirs(os.path.join(src, "images"), exist_ok=True)
        os.makedirs(os.path.join(src, "labels"), exist_ok=True)
        print("making the %d^2 %s raster with gdal_translate..."
              % (side, compress), flush=True)
        if compress == "DEFLATE":
            make_big(raster + ".part.tif", side)
        else:
            deflate = os.path.join(big_dataset(work, side), "images",
                                   "map.tif")
            subprocess.run(["gdal_translate", "-q", "-co", "TILED=YES",
                            "-co", "COMPRESS=" + compress, "-co",
                            "BIGTIFF=YES", "-co", "NUM_THREADS=4", deflate,
                            raster + ".part.tif"],
                           check=True)
        os.rename(raster + ".part.tif", raster)
        open(os.path.join(src, "labels", "map.txt"), "w").close()
    return src


def memory(a, work, morvell):
    src = big_dataset(work, a.side)
    out = os.path.join(work, "big-out")
    shutil.rmtree(out, ignore_errors=True)
    seconds, peak = run_measured(
        [morvell, "--quiet", "--from", "yolo", "--to", "yolo", "--tile-size",
         str(a.tile), "--keep-empty", "1", "--manifest",
         os.path.join(work, "big.csv"), src, out], a.vmem_mb)
    tiles = sum(f.endswith(".jpg")
                for f in os.listdir(os.path.join(out, "images")))
    print("memory: %d x %d tiled DEFLATE GeoTIFF, %d px tiles, every core: "
          "%d tiles in %.1f s, peak RSS %.0f MB%s"
          % (a.side, a.side, a.tile, tiles, seconds, peak,
             " (under an address-space limit of %d MB)" % a.vmem_mb
             if a.vmem_mb else ""))
    shutil.rmtree(out, ignore_errors=True)


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def cores(a, work, morvell):
    jobs = a.jobs or os.cpu_count()
    out = os.path.join(work, "cores-out")
    for compress in a.compress.split(","):
        src = big_dataset(work, a.side, compress)
        before = load()
        times = {1: [], jobs: []}
        peaks = {1: [], jobs: []}
        cpu = {1: [], jobs: []}
        for _ in range(a.runs):
            for j in (1, jobs):
                shutil.rmtree(out, ignore_errors=True)
                seconds, peak = run_measured(
                    [morvell, "--quiet", "--jobs", str(j), "--from", "yolo",
                     "--to", "yolo", "--tile-size", str(a.tile),
                     "--keep-empty", "1", src, out], cpu=cpu[j])
                times[j].append(seconds)
                peaks[j].append(peak)
        shutil.rmtree(out, ignore_errors=True)
        one = sorted(times[1])[len(times[1]) // 2]
        many = sorted(times[jobs])[len(times[jobs]) // 2]
        median_cpu = {j: sorted(c)[len(c) // 2] for j, c in cpu.items()}
        print("cores: %d x %d tiled %s GeoTIFF, %d px tiles: --jobs 1 %.2f s "
              "(%s), --jobs %d %.2f s (%s): speedup %.2f, %.2f x cores; CPU "
              "%.1f / %.1f s; peak RSS %.0f / %.0f MB; load %s before, %s "
              "after"
              % (a.side, a.side, compress, a.tile, one,
                 " ".join("%.2f" % t for t in times[1]), jobs, many,
                 " ".join("%.2f" % t for t in times[jobs]), one / many,
                 one / many / jobs, median_cpu[1], median_cpu[jobs],
                 max(peaks[1]), max(peaks[jobs]), before, load()),
              flush=True)


def make_small(src_png, src_tif, count, side):
    for d in (src_png, src_tif):
        os.makedirs(os.path.join(d, "images"), exist_ok=True)
        os.makedirs(os.path.join(d, "labels"), exist_ok=True)
    rng = np.random.default_rng(2)
    for k in range(count):
        # Photograph-like: smooth fields with some texture.
        small = rng.integers(0, 256, (side // 16, side // 16, 3), np.uint8)
        big = cv2.resize(small, (side, side), interpolation=cv2.INTER_CUBIC)
        noise = rng.integers(-8, 9, big.shape).astype(np.int16)
        pic = np.clip(big.astype(np.int16) + noise, 0, 255).astype(np.uint8)
        name = "p%04d" % k
        png = os.path.join(src_png, "images", name + ".png")
        cv2.imwrite(png, pic)
        subprocess.run(["gdal_translate", "-q", "-co", "COMPRESS=DEFLATE",
                        png, os.path.join(src_tif, "images", name + ".tif")],
                       check=True)
        for d in (src_png, src_tif):
            with open(os.path.join(d, "labels", name + ".txt"), "w") as f:
                f.write("0 0.5 0.5 0.3 0.3\n")


def small(a, work, morvell):
    src_png = os.path.join(work, "small-png")
    src_tif = os.path.join(work, "small-tif")
    if not os.path.exists(os.path.join(src_tif, "done")):
        shutil.rmtree(src_png, ignore_errors=True)
        shutil.rmtree(src_tif, ignore_errors=True)
        make_small(src_png, src_tif, a.pictures, a.picture_side)
        open(os.path.join(src_tif, "done"), "w").close()
    print("small: %d pictures of %d x %d, 256 px tiles, every tile written"
          % (a.pictures, a.picture_side, a.picture_side))
    for jobs in ("1", str(os.cpu_count())):
        rates = {}
        for kind, src in (("png", src_png), ("tif", src_tif)):
            out = os.path.join(work, "small-out")
            times = []
            for _ in range(a.runs):
                shutil.rmtree(out, ignore_errors=True)
                times.append(run_measured(
                    [morvell, "--quiet", "--jobs", jobs, "--from", "yolo",
                     "--to", "yolo", "--tile-size", "256", "--keep-empty",
                     "1", src, out])[0])
            rates[kind] = a.pictures / sorted(times)[len(times) // 2]
            shutil.rmtree(out, ignore_errors=True)
        print("  --jobs %s: PNG (OpenCV) %.1f pictures/s, TIFF (GDAL) %.1f "
              "pictures/s, ratio %.2f"
              % (jobs, rates["png"], rates["tif"], rates["tif"] / rates["png"]))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--side", type=int, default=50000)
    p.add_argument("--tile", type=int, default=1024)
    p.add_argument("--vmem-mb", type=int)
    p.add_argument("--pictures", type=int, default=400)
    p.add_argument("--picture-side", type=int, default=800)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--no-memory", action="store_true")
    p.add_argument("--no-small", action="store_true")
    p.add_argument("--no-cores", action="store_true")
    p.add_argument("--jobs", type=int)
    p.add_argument("--compress", default="DEFLATE,JPEG")
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--dir")
    a = p.parse_args()
    work = a.dir or os.path.join(a.build, "bench", "geo")
    os.makedirs(work, exist_ok=True)
    morvell = os.path.join(a.build, "morvell")
    if not a.no_small:
        small(a, work, morvell)
    if not a.no_memory:
        memory(a, work, morvell)
    if not a.no_cores:
        cores(a, work, morvell)
    return 0


if __name__ == "__main__":
    sys.exit(main())
