#!/usr/bin/python3
"""What oriented objects cost the pass.

Generates a DOTA-like set (JPEG pictures of 1,000 to 8,000 px a side, each
side drawn on its own, with 1 to 300 turned rectangles each, listed
unsorted) in DOTA's layout, and the same pictures with the objects' upright
bounds as a VOC dataset. Then times `morvell --jobs 1` on both with the
aerial recipe (1024 px tiles, 200 px overlap, pad edges, visibility 0.7,
parts below it kept as difficult), each the median of --runs runs, and
reports the output megapixels per second of each and their ratio
(oriented against upright).

    bench/oriented_bench.py [--pictures 24] [--runs 3] [--dir DIR]
"""
import argparse
import csv
import math
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from mixed_dataset import photo_like  # noqa: E402

CLASSES = ("plane", "ship", "storage-tank", "small-vehicle")
RECIPE = ["--tile-size", "1024", "--overlap", "200px", "--edge", "pad",
          "--min-visibility", "0.7", "--cut-boxes", "difficult"]


def turned(cx, cy, w, h, angle):
    c, s = math.cos(angle), math.sin(angle)
    return [(cx + u * c - v * s, cy + u * s + v * c)
            for u, v in ((-w / 2, -h / 2), (w / 2, -h / 2), (w / 2, h / 2),
                         (-w / 2, h / 2))]


def make_sets(root, count, seed=7):
    rng = np.random.default_rng(seed)
    r = random.Random(seed)
    dota, voc = os.path.join(root, "dota"), os.path.join(root, "voc")
    for d in ("images", "labelTxt"):
        os.makedirs(os.path.join(dota, d))
    for d in ("JPEGImages", "Annotations"):
        os.makedirs(os.path.join(voc, d))
    names = []
    for k in range(count):
        side = lambda: int(round(math.exp(r.uniform(math.log(1000),  # noqa
                                                      math.log(8000)))))
        w, h = side(), side()
        name = "P%04d" % k
        names.append(name)
        picture = photo_like(rng, w, h)
        cv2.imwrite(os.path.join(dota, "images", name + ".jpg"), picture,
                    [cv2.IMWRITE_JPEG_QUALITY, 90])
        os.link(os.path.join(dota, "images", name + ".jpg"),
                os.path.join(voc, "JPEGImages", name + ".jpg"))
        lines, objects = [], []
        for _ in range(r.randint(1, 300)):
            ow, oh = r.uniform(12, 160), r.uniform(8, 80)
            cx, cy = r.uniform(ow, w - ow), r.uniform(ow, h - ow)
            corners = turned(cx, cy, ow, oh, r.uniform(0, math.pi))
            cls = r.choice(CLASSES)
            lines.append(" ".join("%.1f %.1f" % p for p in corners) +
                         " %s 0" % cls)
            xs, ys = [p[0] for p in corners], [p[1] for p in corners]
            objects.append((cls, [int(min(xs)), int(min(ys)),
                                  int(math.ceil(max(xs))),
                                  int(math.ceil(max(ys)))]))
        with open(os.path.join(dota, "labelTxt", name + ".txt"), "w") as f:
            f.write("imagesource:generated\ngsd:null\n" + "\n".join(lines) +
                    "\n")
        xml = ["<annotation><filename>%s.jpg</filename><size><width>%d"
               "</width><height>%d</height><depth>3</depth></size>"
               % (name, w, h)]
        for cls, (x1, y1, x2, y2) in objects:
            xml.append("<object><name>%s</name><difficult>0</difficult>"
                       "<bndbox><xmin>%d</xmin><ymin>%d</ymin><xmax>%d</xmax>"
                       "<ymax>%d</ymax></bndbox></object>"
                       % (cls, x1, y1, x2, y2))
        xml.append("</annotation>\n")
        with open(os.path.join(voc, "Annotations", name + ".xml"), "w") as f:
            f.write("".join(xml))
    r.shuffle(names)
    for d, ext in ((dota, ".jpg"), (voc, ".xml")):
        with open(os.path.join(d, "names.txt"), "w") as f:
            f.write("".join(n + ext + "\n" for n in names))
    return dota, voc


def output_megapixels(manifest):
    with open(manifest) as f:
        rows = csv.DictReader(l for l in f if not l.startswith("#"))
        return sum(int(r["width"]) * int(r["height"]) for r in rows) / 1e6


def run_once(morvell, fmt, src, out):
    shutil.rmtree(out, ignore_errors=True)
    start = time.perf_counter()
    subprocess.run([morvell, "--quiet", "--jobs", "1", "--from", fmt,
                    "--to", fmt, "--manifest", out + ".csv"] + RECIPE +
                   ["--", src, out, os.path.join(src, "names.txt")],
                   check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--pictures", type=int, default=24)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--dir")
    p.add_argument("--morvell", default=os.path.join(ROOT, "build",
                                                     "morvell"))
    a = p.parse_args()
    work = a.dir or tempfile.mkdtemp(prefix="morvell-oriented-bench-")
    try:
        dota, voc = make_sets(os.path.join(work, "sets"), a.pictures)
        print("morvell --jobs 1, %d DOTA-like pictures, %s, median of %d "
              "runs" % (a.pictures, " ".join(RECIPE), a.runs))
        # The two sets in turn, so that a drift of the machine's speed
        # falls on both.
        sets = (("voc", voc), ("dota", dota))
        times = {fmt: [] for fmt, _ in sets}
        for _ in range(a.runs):
            for fmt, src in sets:
                times[fmt].append(run_once(a.morvell, fmt, src,
                                           os.path.join(work, "out-" + fmt)))
        results = {}
        for fmt, _ in sets:
            seconds = statistics.median(times[fmt])
            mp = output_megapixels(os.path.join(work, "out-" + fmt + ".csv"))
            results[fmt] = mp / seconds
            print("%-4s %7.2f s, %8.1f output MP, %7.1f MP/s" % (
                fmt, seconds, mp, results[fmt]))
        print("oriented against upright, per output megapixel: %.2fx" % (
            results["dota"] / results["voc"]))
    finally:
        if not a.dir:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
