#!/usr/bin/python3
"""Dataset benchmark of morvell.

Generates a dataset of photograph-like pictures (1920x1080, noise and
texture, about 5 objects each) once, then for each splits value reports:
the one-core codec limit (OpenCV's codec and the fast path), `morvell
--jobs 1`, and `morvell` on every core, as pictures per second, with the
ratios between them and the peak RSS of each morvell run.

    bench/dataset_bench.py [--pictures 200] [--splits 2 4] [--repeat 10]
                           [--dir DIR]

The morvell runs walk every picture --repeat times under distinct sample
names (symbolic links to the generated files), so that the fixed start-up
is small beside the pass even on every core, and no output file is
overwritten (replacing a file costs the file system more than writing one).
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import cv2  # noqa: E402
import numpy as np  # noqa: E402

import make_sample_dataset  # noqa: E402


def photo_like(rng, width, height):
    """Smooth shapes and gradients under fine noise: JPEG sizes like a
    photograph's (several hundred KB at quality 95)."""
    small = rng.integers(0, 256, size=(height // 40 + 1, width // 40 + 1, 3),
                         dtype=np.uint8)
    base = cv2.resize(small, (width, height), interpolation=cv2.INTER_CUBIC)
    noise = rng.normal(0, 9, size=(height, width, 3))
    return np.clip(base + noise, 0, 255).astype(np.uint8)


def make_dataset(root, count, width=1920, height=1080):
    if os.path.isdir(os.path.join(root, "Annotations")) and \
            len([e for e in os.listdir(os.path.join(root, "Annotations"))
                 if not e.startswith("r")]) == count:
        return
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, "JPEGImages"))
    os.makedirs(os.path.join(root, "Annotations"))
    rng = np.random.default_rng(2026)
    for k in range(count):
        name = "%06d" % (k + 1)
        picture = photo_like(rng, width, height)
        objects = []
        for _ in range(5):
            w, h = int(rng.integers(60, 400)), int(rng.integers(60, 300))
            x, y = int(rng.integers(0, width - w)), int(rng.integers(0, height - h))
            colour = tuple(int(c) for c in rng.integers(0, 256, 3))
            cv2.rectangle(picture, (x, y), (x + w, y + h), colour, 3)
            objects.append(("car", (x, y, x + w, y + h)))
        cv2.imwrite(os.path.join(root, "JPEGImages", name + ".jpg"), picture)
        with open(os.path.join(root, "Annotations", name + ".xml"), "w") as f:
            f.write(make_sample_dataset.annotation_xml(name + ".jpg", width,
                                                       height, objects))


def codec_limit(build, dataset, splits, codec, names):
    out = subprocess.run([os.path.join(build, "morvell_codec_limit"), dataset,
                          str(splits), codec, names], check=True,
                         stdout=subprocess.PIPE).stdout.decode()
    return float(out.split(",")[-1].split()[0])


def peak_rss_mb(pid):
    """The process's resident high-water mark (VmHWM), or None once gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        return None
    return None


def run_morvell(build, dataset, out, splits, jobs, names=None):
    """Wall time and peak RSS of one run. The high-water mark is read from
    /proc while the process lives (the rusage of a child would also count
    what this process held before it forked)."""
    shutil.rmtree(out, ignore_errors=True)
    args = [os.path.join(build, "morvell")]
    if jobs:
        args += ["--jobs", str(jobs)]
    start = time.monotonic()
    proc = subprocess.Popen(args + [dataset, out, str(splits)] +
                            ([names] if names else []),
                            stdout=subprocess.DEVNULL)
    peak = 0.0
    while proc.poll() is None:
        rss = peak_rss_mb(proc.pid)
        if rss is not None:
            peak = max(peak, rss)
        time.sleep(0.005)
    elapsed = time.monotonic() - start
    if proc.returncode != 0:
        raise SystemExit("morvell failed")
    return elapsed, peak


def start_up_time(build, root):
    """The median wall time of a run over an empty dataset."""
    empty = os.path.join(root, "empty")
    os.makedirs(os.path.join(empty, "Annotations"), exist_ok=True)
    times = sorted(run_morvell(build, empty, os.path.join(root, "empty-out"),
                               2, 1)[0] for _ in range(5))
    return times[2]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pictures", type=int, default=200)
    parser.add_argument("--splits", type=int, nargs="+", default=[2, 4])
    parser.add_argument("--repeat", type=int, default=10)
    parser.add_argument("--dir", default=os.path.join(ROOT, "build", "bench"))
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = parser.parse_args()
    dataset = os.path.join(args.dir, "dataset")
    make_dataset(dataset, args.pictures)
    cores = len(os.sched_getaffinity(0))
    decoded_mb = 1920 * 1080 * 3 / 2 ** 20
    names = os.path.join(args.dir, "names.txt")
    listed = sorted(e for e in os.listdir(os.path.join(dataset, "Annotations"))
                    if not e.startswith("r"))
    entries = []
    for r in range(args.repeat):
        for e in listed:
            name = e[:-4] if r == 0 else "r%d_%s" % (r, e[:-4])
            for sub, ext in (("JPEGImages", ".jpg"), ("Annotations", ".xml")):
                link = os.path.join(dataset, sub, name + ext)
                if not os.path.lexists(link):
                    os.symlink(e[:-4] + ext, link)
            entries.append(name + ".xml")
    with open(names, "w") as f:
        f.write("".join(e + "\n" for e in entries))
    originals = os.path.join(args.dir, "originals.txt")
    with open(originals, "w") as f:
        f.write("".join(e + "\n" for e in listed))
    start_up = start_up_time(args.build, args.dir)
    print("%d pictures of 1920x1080 (walked %d times by each morvell run), "
          "%d cores; decoded picture %.1f MB; start-up %.2f s"
          % (args.pictures, args.repeat, cores, decoded_mb, start_up))
    for splits in args.splits:
        out = os.path.join(args.dir, "out")
        limit_cv = codec_limit(args.build, dataset, splits, "opencv", originals)
        limit_fast = codec_limit(args.build, dataset, splits, "fast", originals)
        t1, rss1 = run_morvell(args.build, dataset, out, splits, 1, names)
        tn, rssn = run_morvell(args.build, dataset, out, splits, None, names)
        n = args.pictures * args.repeat
        p1, pn = n / t1, n / tn
        q1, qn = n / (t1 - start_up), n / (tn - start_up)
        print("splits %d:" % splits)
        print("  codec limit, one core, OpenCV   %8.2f pictures/s" % limit_cv)
        print("  codec limit, one core, fast     %8.2f pictures/s" % limit_fast)
        print("  morvell --jobs 1   whole run    %8.2f pictures/s  "
              "(%.2fx the OpenCV limit, %.2fx the fast limit)"
              % (p1, p1 / limit_cv, p1 / limit_fast))
        print("                     pass alone   %8.2f pictures/s  "
              "(%.2fx the OpenCV limit, %.2fx the fast limit; peak RSS %.0f MB)"
              % (q1, q1 / limit_cv, q1 / limit_fast, rss1))
        print("  morvell, %2d jobs   whole run    %8.2f pictures/s  "
              "(%.2fx --jobs 1)" % (cores, pn, pn / p1))
        print("                     pass alone   %8.2f pictures/s  "
              "(%.2fx --jobs 1 = %.2f x cores; peak RSS %.0f MB, bound %.0f MB)"
              % (qn, qn / q1, qn / q1 / cores, rssn,
                 cores * 3 * decoded_mb + 50))


if __name__ == "__main__":
    main()
