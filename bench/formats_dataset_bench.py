#!/usr/bin/python3
"""What the annotation formats cost in the pass.

Generates a VOC dataset (1920x1080 pictures, about 5 objects each), makes
YOLO and COCO copies of it with morvell (one tile per picture, its picture
linked to the VOC one, so that only the annotations differ), then times
`morvell --jobs 1 SPLITS` for every from/to pair, each the median of
--runs runs, and reports each pair's time against VOC to VOC.

    bench/formats_dataset_bench.py [--pictures 100] [--splits 2] [--runs 3]
                                   [--dir DIR]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import make_sample_dataset  # noqa: E402

FORMATS = ("voc", "yolo", "coco")


def run(morvell, *args):
    start = time.perf_counter()
    subprocess.run([morvell, *map(str, args)], check=True,
                   stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--pictures", type=int, default=100)
    p.add_argument("--splits", type=int, default=2)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--dir")
    p.add_argument("--morvell", default=os.path.join(
        os.environ.get("MORVELL_BUILD_DIR", os.path.join(ROOT, "build")),
        "morvell"))
    a = p.parse_args()
    work = a.dir or tempfile.mkdtemp(prefix="morvell-formats-bench-")
    try:
        src = {"voc": os.path.join(work, "voc")}
        make_sample_dataset.make_dataset(src["voc"], count=a.pictures,
                                         width=1920, height=1080, seed=3)
        for f in FORMATS[1:]:
            src[f] = os.path.join(work, f)
            shutil.rmtree(src[f], ignore_errors=True)  # a --dir used before
            run(a.morvell, "--jobs", "1", "--to", f, src["voc"], src[f], "1")
            # The same picture files in every format, so that only the
            # annotations differ: the one tile of each is its picture.
            images = os.path.join(src[f], "images")
            for name in os.listdir(images):
                os.unlink(os.path.join(images, name))
                os.symlink(os.path.join(src["voc"], "JPEGImages",
                                        name[:-len("-0.jpg")] + ".jpg"),
                           os.path.join(images, name))
        print("morvell --jobs 1, %d pictures 1920x1080, SPLITS %d, median "
              "of %d runs" % (a.pictures, a.splits, a.runs))
        base = None
        for f in FORMATS:
            for t in FORMATS:
                times = []
                for k in range(a.runs):
                    out = os.path.join(work, "out")
                    shutil.rmtree(out, ignore_errors=True)
                    times.append(run(a.morvell, "--jobs", "1", "--from", f,
                                     "--to", t, src[f], out, a.splits))
                m = statistics.median(times)
                base = m if (f, t) == ("voc", "voc") else base
                print("%-4s -> %-4s %7.3f s  %+6.1f%% against voc -> voc" % (
                    f, t, m, 100 * (m / base - 1)))
    finally:
        if not a.dir:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
