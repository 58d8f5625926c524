#!/usr/bin/python3
"""Benchmark of an annotation with very many attributes on its root: one
sample of N root attributes and M objects (each in the left half of a
640x480 picture), cut into 2x2 tiles, by `morvell --jobs 1` and by the
host's own pass (tests/reference.py: ElementTree parse, clip and write per
tile). Prints the wall time of each, the median of --runs runs.

    bench/attributes_bench.py [--attributes 200000] [--objects 2000]
                              [--runs 3] [--dir DIR] [--build DIR]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))

import cv2  # noqa: E402
import numpy as np  # noqa: E402


def make_dataset(root, attributes, objects):
    os.makedirs(os.path.join(root, "JPEGImages"), exist_ok=True)
    os.makedirs(os.path.join(root, "Annotations"), exist_ok=True)
    picture = np.random.default_rng(1).integers(0, 256, (480, 640, 3),
                                                dtype=np.uint8)
    cv2.imwrite(os.path.join(root, "JPEGImages", "a.jpg"), picture)
    with open(os.path.join(root, "Annotations", "a.xml"), "w") as f:
        f.write("<annotation")
        for k in range(attributes):
            f.write(' a%d="%d"' % (k, k))
        f.write(">\n")
        for k in range(objects):
            x, y = (k * 7) % 250, (k * 11) % 400
            f.write("<object><name>o%d</name><bndbox><xmin>%d</xmin><ymin>%d"
                    "</ymin><xmax>%d</xmax><ymax>%d</ymax></bndbox></object>\n"
                    % (k, x, y, x + 40, y + 30))
        f.write("</annotation>\n")


def host_pass(in_dir, out_dir):
    import xml.etree.ElementTree as ET
    import reference
    for sub in ("JPEGImages", "Annotations"):
        os.makedirs(os.path.join(out_dir, sub), exist_ok=True)
    files, _ = reference.run(in_dir, out_dir, 2)
    for rel, value in files.items():
        path = os.path.join(out_dir, rel)
        if rel.endswith(".xml"):
            ET.ElementTree(value).write(path)
        else:
            with open(path, "wb") as f:
                f.write(value)


def timed(fn):
    start = time.monotonic()
    fn()
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--attributes", type=int, default=200000)
    parser.add_argument("--objects", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--build", default=os.environ.get(
        "MORVELL_BUILD_DIR", os.path.join(ROOT, "build")))
    args = parser.parse_args()
    root = args.dir or tempfile.mkdtemp(prefix="morvell-attributes-")
    in_dir = os.path.join(root, "in")
    shutil.rmtree(in_dir, ignore_errors=True)
    make_dataset(in_dir, args.attributes, args.objects)
    size = os.path.getsize(os.path.join(in_dir, "Annotations", "a.xml"))

    def morvell():
        out = os.path.join(root, "out-morvell")
        shutil.rmtree(out, ignore_errors=True)
        subprocess.run([os.path.join(args.build, "morvell"), "--jobs", "1",
                        in_dir, out, "2"], check=True,
                       stdout=subprocess.DEVNULL)

    def host():
        out = os.path.join(root, "out-host")
        shutil.rmtree(out, ignore_errors=True)
        host_pass(in_dir, out)

    ours = sorted(timed(morvell) for _ in range(args.runs))[args.runs // 2]
    theirs = sorted(timed(host) for _ in range(args.runs))[args.runs // 2]
    print("%d root attributes, %d objects (%.1f MB), 2x2 tiles, median of %d:"
          % (args.attributes, args.objects, size / 1e6, args.runs))
    print("  morvell --jobs 1  %8.2f s" % ours)
    print("  host pass         %8.2f s  (%.2fx morvell)" % (theirs,
                                                          theirs / ours))
    if args.dir is None:
        shutil.rmtree(root)


main()
