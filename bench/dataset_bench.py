#!/usr/bin/python3
"""Dataset benchmark of morvell.

Generates a dataset of photograph-like pictures (1920x1080, noise and
texture, about 5 objects each) once, then for each splits value reports:
the one-core codec limit (OpenCV's codec, the fast path decoding whole
pictures, and the fast path streaming rows into the tiles' encoders, which
is what the pass does), `morvell --jobs 1`, and `morvell` on every core,
as pictures per second, with the ratios between them and the peak RSS of
each morvell run.

    bench/dataset_bench.py [--pictures 200] [--splits 2 4] [--repeat 10]
                           [--rounds 3] [--runs 5] [--dir DIR]
                           [--mixed 1666] [--mixed-splits 2]
                           [--truncated 60] [--no-recipes]
                           [--lossless-mix 600]
                           [--recipe-grid 2] [--smooth 100] [--no-lossless]
                           [--scaling 4] [--scaling-out DIR] [--scaling-only]

Beside that uniform set it measures a mixed one (bench/mixed_dataset.py:
sizes from about 150 to 4000 px, progressive, grey, PNG under .jpg and
truncated files, empty and dense samples, listed unsorted): `--jobs 1`,
every core, and the host's own rendering of the pass (tests/reference.py
run as a script, one core), with the ratios between them, and the codec
floor (bench/codec_floor.cpp: one TurboJPEG decode of each picture and the
encodes and writes of the tiles a `--jobs 1` run's manifest lists) against
`--jobs 1`'s whole run. `--mixed 0` leaves it out.

The scaling figure walks the mixed set --scaling times (default 4; links
under other sample names, in the names file's order) at splits 2, each
round: the pass alone on every core against `--jobs 1`, as a multiple of
the cores, and against the ceiling of as many independent `--jobs 1`
processes as cores, each on one shard of the list (--shard K/N), run at
the same time into one output folder; with the CPU seconds a sample costs
in each and the load average before and after every run, and the spread
over the rounds. `--scaling-out DIR` writes those runs' output there (a
tmpfs against the disk); `--scaling-only` measures nothing else;
`--scaling 0` leaves it out.

A set of truncated 2048x1536 pictures (cut inside a scan, half of them
progressive) is measured on one core: the pass's streaming codec against
one cv::imread of the file plus the tiles' encodes, and `--jobs 1` against
the host's rendering. `--truncated 0` leaves it out. A sparse set (one box
a picture, splits 4) compares the stream that skips the rows and columns no
kept tile needs with the same stream decoding them all; `--sparse 0`
leaves it out. `--lossless` against the re-encode path is measured with
640-px tiles, one core, on the uniform set and on a smoother one (`--smooth`
pictures with less noise; `--no-lossless` leaves both out), whole run and
pass alone.
A JPEG of 36000x36000 (`--huge`, beyond OpenCV's cap of 2^30 pixels) is
cut at splits 4, and at `--tile-size 1024` and `--tile-size 512 --overlap
0.2` (over 1024 tiles each), on every core and on one: wall time, peak RSS,
on one core the time per output megapixel against splits 4's, and how much
faster every core cuts it than one (in bands decoded on several threads,
their scans written from one reading of the Huffman codes made on every
core), with the load average before and after (`--huge 0` leaves it out);
then the same picture with a restart marker every row of MCUs
(`--huge-restart ROWS`, 0 leaves it out), its bands starting at the
markers. `--splits` with no value leaves out the uniform set.
Two mixes measure `--lossless` with `--tile-size 512 --edge partial` on one
core, pass time (bench/lossless_mix.py; `--lossless-mix 0` leaves them
out): one like real data with a third of its pictures no larger than a
tile and 10% progressive, against the re-encode path; one of pictures no
larger than a tile, every tile the whole picture, against copying the
files.

The morvell runs walk every picture --repeat times under distinct sample
names (symbolic links to the generated files), so that the fixed start-up
is small beside the pass even on every core, and no output file is
overwritten (replacing a file costs the file system more than writing one).

Then the recipes: size mode (--tile-size 640 --overlap 0.2) against grid
mode (SPLITS --recipe-grid, default 2) on the same pictures, with --jobs 1
and on every core, as output megapixels (the written tiles' pixels, summed
from each run's manifest) per second of the pass alone.

A shared machine's speed drifts over seconds, so the measures are taken in
rounds: each round runs the codec limits, `--jobs 1` once and every core
--runs times (their median), back to back; each round's ratios compare
its own runs, and the summary gives the median over the rounds.
"""
import argparse
import csv
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import cv2  # noqa: E402
import numpy as np  # noqa: E402

import lossless_mix  # noqa: E402
import make_sample_dataset  # noqa: E402
import mixed_dataset  # noqa: E402


def photo_like(rng, width, height, sigma=9):
    """Smooth shapes and gradients under fine noise of `sigma`: at 9, about
    1.1 MB a 1920x1080 picture at quality 95, where entropy coding is most
    of a decode's time; at 2, about 0.5 MB, nearer a camera's photograph."""
    small = rng.integers(0, 256, size=(height // 40 + 1, width // 40 + 1, 3),
                         dtype=np.uint8)
    base = cv2.resize(small, (width, height), interpolation=cv2.INTER_CUBIC)
    noise = rng.normal(0, sigma, size=(height, width, 3))
    return np.clip(base + noise, 0, 255).astype(np.uint8)


def start_dataset(root, count, skip=lambda entry: False):
    """False when root already holds `count` annotations (besides those
    `skip` names): the dataset is there. Otherwise empties root, makes its
    two directories and returns True."""
    annotations = os.path.join(root, "Annotations")
    if os.path.isdir(annotations) and len(
            [e for e in os.listdir(annotations) if not skip(e)]) == count:
        return False
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, "JPEGImages"))
    os.makedirs(annotations)
    return True


def make_dataset(root, count, width=1920, height=1080, sigma=9):
    # Entries starting with "r" are the links the runs add.
    if not start_dataset(root, count, lambda e: e.startswith("r")):
        return
    rng = np.random.default_rng(2026)
    for k in range(count):
        name = "%06d" % (k + 1)
        picture = photo_like(rng, width, height, sigma)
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
                         stdout=subprocess.PIPE,
                         # libjpeg's warnings on the damaged pictures
                         stderr=subprocess.DEVNULL).stdout.decode()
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


def run_morvell(build, dataset, out, splits, jobs, names=None, options=()):
    """Wall time and peak RSS of one run. The high-water mark is read from
    /proc while the process lives (the rusage of a child would also count
    what this process held before it forked). splits None: size mode."""
    shutil.rmtree(out, ignore_errors=True)
    args = [os.path.join(build, "morvell")] + list(options)
    if jobs:
        args += ["--jobs", str(jobs)]
    errors = tempfile.TemporaryFile()
    start = time.monotonic()
    proc = subprocess.Popen(args + [dataset, out] +
                            ([str(splits)] if splits is not None else []) +
                            ([names] if names else []),
                            stdout=subprocess.DEVNULL, stderr=errors)
    peak = 0.0
    while proc.poll() is None:
        rss = peak_rss_mb(proc.pid)
        if rss is not None:
            peak = max(peak, rss)
        time.sleep(0.005)
    elapsed = time.monotonic() - start
    # The codec's warnings on damaged pictures are expected; only a failure
    # shows them.
    if proc.returncode != 0:
        errors.seek(0)
        raise SystemExit("morvell failed:\n" +
                         errors.read().decode(errors="replace"))
    return elapsed, peak


def start_up_time(build, root):
    """The median wall time of a run over an empty dataset."""
    empty = os.path.join(root, "empty")
    os.makedirs(os.path.join(empty, "Annotations"), exist_ok=True)
    times = sorted(run_morvell(build, empty, os.path.join(root, "empty-out"),
                               2, 1)[0] for _ in range(5))
    return times[2]


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    if len(values) % 2:
        return values[middle]
    return (values[middle - 1] + values[middle]) / 2


def measure_round(args, dataset, names, originals, splits):
    """One round: the codec limits, one `--jobs 1` run and --runs runs on
    every core, back to back, so that the ratios compare runs made in the
    same state of the machine."""
    out = os.path.join(args.dir, "out")
    n = args.pictures * args.repeat
    start_up = start_up_time(args.build, args.dir)
    r = {mode: codec_limit(args.build, dataset, splits, mode, originals)
         for mode in ("opencv", "fast", "stream")}
    t1, r["rss1"] = run_morvell(args.build, dataset, out, splits, 1, names)
    runs = [run_morvell(args.build, dataset, out, splits, None, names)
            for _ in range(args.runs)]
    tn = median(t for t, _ in runs)
    r["rssn"] = max(rss for _, rss in runs)
    r["whole1"], r["wholen"] = n / t1, n / tn
    r["pass1"], r["passn"] = n / (t1 - start_up), n / (tn - start_up)
    r["start_up"] = start_up
    return r


def output_megapixels(manifest):
    """The pixels of the tiles a run wrote, from its manifest."""
    with open(manifest) as f:
        rows = csv.DictReader(l for l in f if not l.startswith("#"))
        return sum(int(r["width"]) * int(r["height"]) for r in rows) / 1e6


RECIPES = (("grid", None), ("size", ["--tile-size", "640", "--overlap", "0.2"]))


def measure_recipes(args, dataset, names):
    """One round of the recipes: grid and size mode back to back, with
    --jobs 1 and on every core; output megapixels per second of the pass."""
    out = os.path.join(args.dir, "out")
    manifest = os.path.join(args.dir, "manifest.csv")
    start_up = start_up_time(args.build, args.dir)
    r = {}
    for jobs in (1, None):
        for mode, options in RECIPES:
            splits = args.recipe_grid if options is None else None
            t, _ = run_morvell(args.build, dataset, out, splits, jobs, names,
                               ["--manifest", manifest] + (options or []))
            r[mode, jobs] = output_megapixels(manifest) / (t - start_up)
    return r


def report_recipes(rounds, cores, grid):
    print("recipes, output megapixels per second of the pass alone "
          "(grid: SPLITS %d; size: --tile-size 640 --overlap 0.2):" % grid)
    print("  round   --jobs 1: grid     size  size/grid   %2d jobs: grid"
          "     size  size/grid" % cores)
    for k, r in enumerate(rounds):
        print("  %5d  %14.1f %8.1f  %8.2fx  %13.1f %8.1f  %8.2fx"
              % (k + 1, r["grid", 1], r["size", 1],
                 r["size", 1] / r["grid", 1], r["grid", None],
                 r["size", None], r["size", None] / r["grid", None]))
    for jobs, what in ((1, "--jobs 1"), (None, "%d jobs" % cores)):
        print("  median over %d rounds, %-8s: size mode %.2fx grid mode per "
              "output megapixel" % (len(rounds), what,
                                    median(r["size", jobs] / r["grid", jobs]
                                           for r in rounds)))
    sys.stdout.flush()


def report(splits, rounds, cores, bound):
    print("splits %d:" % splits)
    print("  round  start-up  codec limit, one core       --jobs 1 pass alone"
          "                 %2d jobs pass alone" % cores)
    print("                    OpenCV     fast   stream    pictures/s  "
          "/OpenCV /stream   pictures/s  /jobs1  /cores")
    for k, r in enumerate(rounds):
        print("  %5d  %6.2f s  %7.2f  %7.2f  %7.2f      %8.2f  %6.2fx %6.2fx"
              "  %9.2f %6.2fx %6.2f"
              % (k + 1, r["start_up"], r["opencv"], r["fast"], r["stream"],
                 r["pass1"], r["pass1"] / r["opencv"],
                 r["pass1"] / r["stream"], r["passn"],
                 r["passn"] / r["pass1"], r["passn"] / r["pass1"] / cores))

    def mid(f):
        return median(f(r) for r in rounds)

    print("  median over %d rounds:" % len(rounds))
    for mode, what in (("opencv", "OpenCV"), ("fast", "fast"),
                       ("stream", "stream")):
        print("    codec limit, one core, %-8s %8.2f pictures/s"
              % (what, mid(lambda r: r[mode])))
    print("    morvell --jobs 1  whole run     %8.2f pictures/s"
          % mid(lambda r: r["whole1"]))
    print("                      pass alone    %8.2f pictures/s  (%.2fx the "
          "OpenCV limit, %.2fx the fast, %.2fx the stream limit; "
          "peak RSS %.0f MB)"
          % (mid(lambda r: r["pass1"]), mid(lambda r: r["pass1"] / r["opencv"]),
             mid(lambda r: r["pass1"] / r["fast"]),
             mid(lambda r: r["pass1"] / r["stream"]),
             max(r["rss1"] for r in rounds)))
    print("    morvell, %2d jobs  whole run     %8.2f pictures/s  (%.2fx "
          "--jobs 1)" % (cores, mid(lambda r: r["wholen"]),
                         mid(lambda r: r["wholen"] / r["whole1"])))
    print("                      pass alone    %8.2f pictures/s  (%.2fx "
          "--jobs 1 = %.2f x cores; peak RSS %.0f MB, bound %.0f MB)"
          % (mid(lambda r: r["passn"]), mid(lambda r: r["passn"] / r["pass1"]),
             mid(lambda r: r["passn"] / r["pass1"]) / cores,
             max(r["rssn"] for r in rounds), bound))
    sys.stdout.flush()


def run_host(dataset, out, splits, names):
    """Wall time of the host's own rendering of the pass over the dataset."""
    shutil.rmtree(out, ignore_errors=True)
    start = time.monotonic()
    subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tests",
                                                     "reference.py"),
                    dataset, out, str(splits), names], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def run_floor(build, dataset, manifest, out):
    """Wall time of the codec floor (bench/codec_floor.cpp) writing the
    tiles `manifest` lists into a fresh `out`."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    start = time.monotonic()
    subprocess.run([os.path.join(build, "morvell_codec_floor"), dataset,
                    manifest, out], check=True, stdout=subprocess.DEVNULL,
                   # libjpeg's warnings on the damaged pictures
                   stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def mixed_round(args, dataset, names, count, splits, manifest):
    out = os.path.join(args.dir, "mixed-out")
    start_up = start_up_time(args.build, args.dir)
    host = run_host(dataset, out + "-host", splits, names)
    floor = run_floor(args.build, dataset, manifest, out + "-floor")
    t1, rss1 = run_morvell(args.build, dataset, out, splits, 1, names)
    runs = [run_morvell(args.build, dataset, out, splits, None, names)
            for _ in range(args.runs)]
    tn = median(t for t, _ in runs)
    return {"host": count / host, "floor": count / floor, "whole1": count / t1,
            "wholen": count / tn, "pass1": count / (t1 - start_up),
            "passn": count / (tn - start_up), "rss1": rss1,
            "rssn": max(rss for _, rss in runs)}


def mixed_report(args, cores):
    dataset = os.path.join(args.dir, "mixed")
    names, kinds = mixed_dataset.make_mixed_dataset(dataset, args.mixed)
    print("mixed set: %d samples (%s), listed unsorted"
          % (args.mixed, ", ".join("%s %d" % (k, kinds[k])
                                   for k, _ in mixed_dataset.KINDS)))
    for splits in args.mixed_splits:
        # The tiles a run writes, for the codec floor to write the same.
        manifest = os.path.join(args.dir, "mixed-manifest.csv")
        run_morvell(args.build, dataset, os.path.join(args.dir, "mixed-out"),
                    splits, 1, names, ["--manifest", manifest])
        rounds = [mixed_round(args, dataset, names, args.mixed, splits,
                              manifest) for _ in range(args.rounds)]

        def mid(f):
            return median(f(r) for r in rounds)
        print("splits %d, median over %d rounds, pictures/s:" %
              (splits, len(rounds)))
        print("    host's rendering, one core   %8.2f" % mid(lambda r: r["host"]))
        print("    codec floor, one core        %8.2f  (morvell --jobs 1, "
              "whole run: %.2fx the floor's time)"
              % (mid(lambda r: r["floor"]),
                 mid(lambda r: r["floor"] / r["whole1"])))
        print("    morvell --jobs 1  whole run  %8.2f  (%.2fx the host)   "
              "pass alone %8.2f  (peak RSS %.0f MB)"
              % (mid(lambda r: r["whole1"]),
                 mid(lambda r: r["whole1"] / r["host"]),
                 mid(lambda r: r["pass1"]), max(r["rss1"] for r in rounds)))
        print("    morvell, %2d jobs  whole run  %8.2f  (%.2fx the host)   "
              "pass alone %8.2f  (%.2fx --jobs 1 = %.2f x cores; peak RSS "
              "%.0f MB)"
              % (cores, mid(lambda r: r["wholen"]),
                 mid(lambda r: r["wholen"] / r["host"]),
                 mid(lambda r: r["passn"]),
                 mid(lambda r: r["passn"] / r["pass1"]),
                 mid(lambda r: r["passn"] / r["pass1"]) / cores,
                 max(r["rssn"] for r in rounds)))
        sys.stdout.flush()


def repeat_names(dataset, names, repeat, out):
    """Writes to `out` the entries of the names file `names` `repeat` times
    over, in its order, each walk after the first under other sample names
    (symbolic links "r{walk}_{name}" to the files); returns the count."""
    with open(names) as f:
        listed = f.read().split()
    entries = []
    for r in range(repeat):
        for e in listed:
            stem = e[:-4]
            name = stem if r == 0 else "r%d_%s" % (r, stem)
            for sub, ext in (("JPEGImages", ".jpg"), ("Annotations", ".xml")):
                link = os.path.join(dataset, sub, name + ext)
                if not os.path.lexists(link):
                    os.symlink(stem + ext, link)
            entries.append(name + ".xml")
    with open(out, "w") as f:
        f.write("".join(e + "\n" for e in entries))
    return len(entries)


def run_processes(commands):
    """Starts every command at once and waits for all: the wall time until
    the last ends and the CPU seconds (user + system) of all of them."""
    start = time.monotonic()
    procs = [subprocess.Popen(c, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL) for c in commands]
    cpu, failed = 0.0, []
    for proc in procs:
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        cpu += usage.ru_utime + usage.ru_stime
        if proc.returncode != 0:
            failed.append(" ".join(proc.args))
    elapsed = time.monotonic() - start
    if failed:
        raise SystemExit("morvell failed: " + "; ".join(failed))
    return elapsed, cpu


def scaling_round(args, dataset, names, count, cores, out_root):
    """One round on the mixed set walked --scaling times: the start-up of
    a run over no sample, `--jobs 1`, every core, and `cores` processes at
    `--jobs 1` on the shards of the list at once (--shard K/N, into one
    output folder), each with the load average before and after it."""
    empty = os.path.join(args.dir, "empty")
    os.makedirs(os.path.join(empty, "Annotations"), exist_ok=True)
    out = os.path.join(out_root, "scaling-out")
    morvell = os.path.join(args.build, "morvell")

    def timed(what, commands):
        shutil.rmtree(out, ignore_errors=True)
        before = os.getloadavg()[0]
        wall, cpu = run_processes(commands)
        r[what] = (wall, cpu, before, os.getloadavg()[0])

    r = {}
    starts = []
    for _ in range(5):
        timed("start", [[morvell, "--jobs", "1", empty, out, "2"]])
        starts.append(r["start"])
    r["start"] = (median(s[0] for s in starts), median(s[1] for s in starts),
                  starts[0][2], starts[-1][3])
    timed("jobs1", [[morvell, "--jobs", "1", dataset, out, "2", names]])
    timed("cores", [[morvell, dataset, out, "2", names]])
    timed("shards", [[morvell, "--jobs", "1", "--shard", "%d/%d" % (k, cores),
                      dataset, out, "2", names] for k in range(cores)])
    start_wall, start_cpu = r["start"][:2]
    # The pass alone: less one start-up, and for the shards' CPU time, less
    # the start-up of each.
    r["pass"] = {
        what: (r[what][0] - start_wall,
               (r[what][1] - start_cpu * (cores if what == "shards" else 1))
               / count)
        for what in ("jobs1", "cores", "shards")}
    return r


def scaling_report(args, cores):
    """The pass alone on every core against `--jobs 1` on the mixed set
    walked --scaling times, against the cores and against the ceiling of
    independent processes: `cores` runs at `--jobs 1` on the shards of the
    list at the same time (what no scheduler inside one process could beat
    on this machine in its state then). The CPU seconds a sample costs in
    each show whether a shortfall is the machine's (it grows on every core,
    in the shards too) or the scheduler's (idle cores)."""
    dataset = os.path.join(args.dir, "mixed")
    base, _ = mixed_dataset.make_mixed_dataset(dataset, args.mixed)
    names = os.path.join(args.dir, "mixed-names-x%d.txt" % args.scaling)
    count = repeat_names(dataset, base, args.scaling, names)
    out_root = args.scaling_out or args.dir
    print("scaling: the mixed set walked %d times (%d samples), splits 2, "
          "output in %s, %d cores:" % (args.scaling, count, out_root, cores))
    print("  round  load before->after         pass alone, s            "
          "every core /jobs1   x cores  /shards   CPU s a sample x1000")
    print("         jobs1    cores    shards   jobs1   cores  shards"
          "                                     jobs1  cores shards")
    rounds = []
    for k in range(args.rounds):
        r = scaling_round(args, dataset, names, count, cores, out_root)
        rounds.append(r)
        p = r["pass"]
        speed = p["jobs1"][0] / p["cores"][0]
        print("  %5d  %4.1f->%-4.1f %4.1f->%-4.1f %4.1f->%-4.1f %7.2f %7.2f"
              " %7.2f  %9.2fx %8.3f %7.3f   %6.2f %6.2f %6.2f"
              % ((k + 1,) + r["jobs1"][2:] + r["cores"][2:] + r["shards"][2:]
                 + (p["jobs1"][0], p["cores"][0], p["shards"][0], speed,
                    speed / cores, p["shards"][0] / p["cores"][0],
                    1000 * p["jobs1"][1], 1000 * p["cores"][1],
                    1000 * p["shards"][1])))
        sys.stdout.flush()

    def spread(f):
        values = [f(r["pass"]) for r in rounds]
        return median(values), min(values), max(values)

    for what, f in (
            ("every core against --jobs 1, x cores",
             lambda p: p["jobs1"][0] / p["cores"][0] / cores),
            ("the shards against --jobs 1, x cores",
             lambda p: p["jobs1"][0] / p["shards"][0] / cores),
            ("every core against the shards' ceiling",
             lambda p: p["shards"][0] / p["cores"][0]),
            ("CPU a sample, every core against --jobs 1",
             lambda p: p["cores"][1] / p["jobs1"][1]),
            ("CPU a sample, the shards against --jobs 1",
             lambda p: p["shards"][1] / p["jobs1"][1])):
        print("  %-42s median %.3f (%.3f to %.3f over %d rounds)"
              % ((what,) + spread(f) + (len(rounds),)))
    sys.stdout.flush()
    # A tmpfs holds it in memory.
    shutil.rmtree(os.path.join(out_root, "scaling-out"), ignore_errors=True)


def make_truncated_dataset(root, count, width=2048, height=1536):
    """`count` photograph-like pictures cut inside a scan (half baseline,
    half progressive cut in a later scan), five boxes each."""
    if not start_dataset(root, count):
        return
    rng = np.random.default_rng(12)
    cut_rng = __import__("random").Random(12)
    for k in range(count):
        name = "t%05d" % k
        picture = photo_like(rng, width, height)
        with open(os.path.join(root, "JPEGImages", name + ".jpg"), "wb") as f:
            f.write(mixed_dataset.truncated(cut_rng, picture))
        objects = []
        for _ in range(5):
            w, h = int(rng.integers(60, 400)), int(rng.integers(60, 300))
            x = int(rng.integers(0, width - w))
            y = int(rng.integers(0, height - h))
            objects.append(("car", (x, y, x + w, y + h)))
        with open(os.path.join(root, "Annotations", name + ".xml"), "w") as f:
            f.write(make_sample_dataset.annotation_xml(name + ".jpg", width,
                                                       height, objects))


def truncated_report(args):
    """One core: the stream over truncated pictures against one OpenCV
    file decode plus the tiles' encodes, and --jobs 1 against the host."""
    dataset = os.path.join(args.dir, "truncated")
    make_truncated_dataset(dataset, args.truncated)
    names = os.path.join(args.dir, "truncated.txt")
    with open(names, "w") as f:
        f.write("".join(e + "\n" for e in
                        sorted(os.listdir(os.path.join(dataset,
                                                       "Annotations")))))
    out = os.path.join(args.dir, "truncated-out")
    for splits in args.mixed_splits:
        rows = []
        for _ in range(args.rounds):
            rows.append((
                codec_limit(args.build, dataset, splits, "stream", names),
                codec_limit(args.build, dataset, splits, "imread", names),
                args.truncated / run_morvell(args.build, dataset, out, splits,
                                             1, names)[0],
                args.truncated / run_host(dataset, out + "-host", splits,
                                          names)))
        stream = median(r[0] for r in rows)
        imread = median(r[1] for r in rows)
        print("truncated set: %d pictures of 2048x1536, splits %d, one core, "
              "median of %d rounds, ms a picture:" % (args.truncated, splits,
                                                      len(rows)))
        print("    stream (the pass's codec)          %7.2f  (%.2fx one "
              "cv::imread + the tiles' encodes)"
              % (1000 / stream, mid_ratio(rows, 1, 0)))
        print("    cv::imread + the tiles' encodes    %7.2f" % (1000 / imread))
        print("    morvell --jobs 1, whole run        %7.2f  (host's rendering "
              "%.2f: %.2fx its pictures/s)"
              % (1000 / median(r[2] for r in rows),
                 1000 / median(r[3] for r in rows), mid_ratio(rows, 2, 3)))
        sys.stdout.flush()


def make_sparse_dataset(root, count, width=1920, height=1080):
    """`count` photograph-like pictures with one box each."""
    if not start_dataset(root, count):
        return
    rng = np.random.default_rng(13)
    for k in range(count):
        name = "s%05d" % k
        cv2.imwrite(os.path.join(root, "JPEGImages", name + ".jpg"),
                    photo_like(rng, width, height))
        w, h = int(rng.integers(60, 300)), int(rng.integers(60, 200))
        x = int(rng.integers(0, width - w))
        y = int(rng.integers(0, height - h))
        with open(os.path.join(root, "Annotations", name + ".xml"), "w") as f:
            f.write(make_sample_dataset.annotation_xml(
                name + ".jpg", width, height, [("car", (x, y, x + w, y + h))]))


def sparse_report(args):
    """One core, one box a picture, splits 4: the stream skipping the rows
    and columns no kept tile needs against the same stream decoding all."""
    dataset = os.path.join(args.dir, "sparse")
    make_sparse_dataset(dataset, args.sparse)
    names = os.path.join(args.dir, "sparse.txt")
    with open(names, "w") as f:
        f.write("".join(e + "\n" for e in sorted(
            os.listdir(os.path.join(dataset, "Annotations")))))
    rows = [(codec_limit(args.build, dataset, 4, "stream", names),
             codec_limit(args.build, dataset, 4, "stream-all", names))
            for _ in range(args.rounds)]
    print("sparse set: %d pictures of 1920x1080, one box each, splits 4, "
          "one core, median of %d rounds, pictures/s:"
          % (args.sparse, len(rows)))
    print("    stream, unneeded rows and columns skipped  %8.2f  (%.2fx)"
          % (median(r[0] for r in rows), mid_ratio(rows, 0, 1)))
    print("    stream, every row and column decoded       %8.2f"
          % median(r[1] for r in rows))
    sys.stdout.flush()


def lossless_report(args, sets):
    """One core, 640-px tiles: --lossless against the re-encode path, with
    shifted edge tiles (--edge shift, the bottom row off the grid) and with
    partial edge tiles (every tile on the grid), as whole runs and as the
    pass alone (less the start-up of a run over no sample). `sets` holds
    (what, dataset, names file, samples walked)."""
    out = os.path.join(args.dir, "lossless-out")
    print("lossless: 640-px tiles of 1920x1080, --jobs 1, median of %d "
          "rounds, pictures/s:" % args.rounds)
    for what, dataset, names, count in sets:
        for edge in ("shift", "partial"):
            rows = []
            for _ in range(args.rounds):
                start_up = start_up_time(args.build, args.dir)
                options = ["--tile-size", "640", "--edge", edge]
                plain = run_morvell(args.build, dataset, out, None, 1, names,
                                    options)[0]
                cut = run_morvell(args.build, dataset, out, None, 1, names,
                                  options + ["--lossless"])[0]
                rows.append((count / cut, count / plain,
                             count / (cut - start_up),
                             count / (plain - start_up)))
            print("    %-6s --edge %-7s  whole run: --lossless %7.2f   "
                  "re-encoded %7.2f   (%.2fx);   pass alone: %7.2f vs %7.2f "
                  "(%.2fx)" % (what, edge, median(r[0] for r in rows),
                               median(r[1] for r in rows),
                               mid_ratio(rows, 0, 1),
                               median(r[2] for r in rows),
                               median(r[3] for r in rows),
                               mid_ratio(rows, 2, 3)))
            sys.stdout.flush()


def output_megapixels(manifest):
    """The pixels of the tiles a manifest lists, in millions."""
    total = 0
    with open(manifest) as f:
        for row in csv.DictReader(l for l in f if not l.startswith("#")):
            total += int(row["width"]) * int(row["height"])
    return total / 1e6


def huge_report(args, restart_rows=0):
    """A JPEG of --huge px a side (beyond OpenCV's cap of 2^30 pixels),
    with a restart marker every `restart_rows` rows of MCUs (none at 0),
    cut by splits 4 and by two size-mode recipes that give it more than
    1024 tiles, every tile written, on every core and on one: wall time,
    peak RSS, and on one core the time per output megapixel against splits
    4's."""
    side = args.huge
    name = "huge" if restart_rows == 0 else "huge-rst%d" % restart_rows
    dataset = os.path.join(args.dir, name)
    picture = os.path.join(dataset, "JPEGImages", "huge.jpg")
    xml = os.path.join(dataset, "Annotations", "huge.xml")
    if not os.path.exists(picture) or not os.path.exists(xml) or \
            "<width>%d</width>" % side not in open(xml).read():
        shutil.rmtree(dataset, ignore_errors=True)
        os.makedirs(os.path.join(dataset, "JPEGImages"))
        os.makedirs(os.path.join(dataset, "Annotations"))
        subprocess.run([os.path.join(args.build, "morvell_huge_jpeg"), picture,
                        str(side), str(side)] +
                       ([str(restart_rows)] if restart_rows else []),
                       check=True)
        step = side // 8
        objects = [("car", (x, y, x + step // 2, y + step // 3))
                   for x in range(100, side - step, step)
                   for y in range(100, side - step, 2 * step)]
        with open(os.path.join(dataset, "Annotations", "huge.xml"), "w") as f:
            f.write(make_sample_dataset.annotation_xml("huge.jpg", side, side,
                                                       objects))
    out = os.path.join(args.dir, name + "-out")
    manifest = os.path.join(args.dir, name + "-manifest.csv")
    print("huge picture: %dx%d (%.1f x OpenCV's cap), %.0f MB file, %s"
          % (side, side, side * side / 2.0 ** 30,
             os.path.getsize(picture) / 2 ** 20,
             "no restart markers" if restart_rows == 0 else
             "a restart marker every %d row(s) of MCUs" % restart_rows))
    one_core, every_core = {}, {}
    print("  load average before: %.1f %.1f %.1f (%d cores)"
          % (os.getloadavg() + (os.cpu_count(),)))
    for what, splits, options in (
            ("splits 4", 4, []),
            ("--tile-size 1024", None, ["--tile-size", "1024"]),
            ("--tile-size 512 --overlap 0.2", None,
             ["--tile-size", "512", "--overlap", "0.2"])):
        for jobs in (None, 1):
            # Every tile written (--keep-empty 1), so that each recipe
            # encodes the whole picture it decodes.
            # The median of --huge-runs runs: a shared machine's speed
            # drifts from one run to the next.
            runs = [run_morvell(args.build, dataset, out, splits, jobs,
                                options=options + ["--keep-empty", "1",
                                                   "--manifest", manifest])
                    for _ in range(args.huge_runs)]
            seconds = median(r[0] for r in runs)
            rss = max(r[1] for r in runs)
            mp = output_megapixels(manifest)
            with open(manifest) as f:
                tiles = sum(1 for l in f if not l.startswith("#")) - 1
            if jobs == 1:
                one_core[what] = seconds / mp
            else:
                every_core[what] = seconds / mp
            print("  %-30s %-11s %5d tiles, %7.1f output MP: %6.2f s, "
                  "%.3f s/MP, peak RSS %4.0f MB"
                  % (what, "--jobs 1" if jobs else "every core", tiles, mp,
                     seconds, seconds / mp, rss))
            sys.stdout.flush()
    for what in ("--tile-size 1024", "--tile-size 512 --overlap 0.2"):
        print("  --jobs 1, time per output MP of %s against splits 4: %.2fx"
              % (what, one_core[what] / one_core["splits 4"]))
    # One picture is cut on every core: bands of the picture are decoded on
    # several threads, each encoding its own tiles; without restart markers
    # the bands' scans are written from a reading of the Huffman codes.
    for what in one_core:
        print("  every core against --jobs 1, %s: %.2fx faster"
              % (what, one_core[what] / every_core[what]))
    print("  load average after: %.1f %.1f %.1f"
          % os.getloadavg())
    sys.stdout.flush()


def walk_names(dataset, repeat, names):
    """Writes to `names` every sample of `dataset` `repeat` times, under
    distinct names (symbolic links to the generated files); returns the
    generated entries and the names written."""
    listed = sorted(e for e in os.listdir(os.path.join(dataset, "Annotations"))
                    if not e.startswith("r"))
    entries = []
    for r in range(repeat):
        for e in listed:
            name = e[:-4] if r == 0 else "r%d_%s" % (r, e[:-4])
            for sub, ext in (("JPEGImages", ".jpg"), ("Annotations", ".xml")):
                link = os.path.join(dataset, sub, name + ext)
                if not os.path.lexists(link):
                    os.symlink(e[:-4] + ext, link)
            entries.append(name + ".xml")
    with open(names, "w") as f:
        f.write("".join(e + "\n" for e in entries))
    return listed, entries


def mid_ratio(rows, a, b):
    return median(r[a] / r[b] for r in rows)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pictures", type=int, default=200)
    parser.add_argument("--splits", type=int, nargs="*", default=[2, 4])
    parser.add_argument("--repeat", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--runs", type=int, default=5,
                        help="runs on every core in each round")
    parser.add_argument("--dir", default=os.path.join(ROOT, "build", "bench"))
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--mixed", type=int, default=1666,
                        help="samples of the mixed set, by default as many "
                        "as the real mixed set it stands for (0: leave it out)")
    parser.add_argument("--mixed-splits", type=int, nargs="+", default=[2])
    parser.add_argument("--scaling", type=int, default=4,
                        help="walks of the mixed set for the scaling figure "
                        "(0: leave it out)")
    parser.add_argument("--scaling-out", default=None,
                        help="where the scaling runs write (default: --dir)")
    parser.add_argument("--recipe-grid", type=int, default=2,
                        help="SPLITS of the grid mode the recipes compare with")
    parser.add_argument("--no-recipes", action="store_true")
    parser.add_argument("--no-lossless", dest="lossless",
                        action="store_false")
    parser.add_argument("--smooth", type=int, default=100,
                        help="smoother 1920x1080 pictures for --lossless "
                        "(noise of sigma 2; 0: none)")
    parser.add_argument("--lossless-mix", type=int, default=600,
                        help="pictures of each --lossless mix (0: none)")
    parser.add_argument("--huge", type=int, default=36000,
                        help="side of the picture beyond the cap (0: none)")
    parser.add_argument("--huge-runs", type=int, default=3,
                        help="runs of each huge-picture recipe (the median)")
    parser.add_argument("--huge-restart", type=int, default=1,
                        help="the huge picture again with a restart marker "
                        "every this many rows of MCUs (0: not again)")
    parser.add_argument("--sparse", type=int, default=100,
                        help="sparse 1920x1080 pictures (0: none)")
    parser.add_argument("--truncated", type=int, default=60,
                        help="truncated 2048x1536 pictures (0: none)")
    parser.add_argument("--scaling-only", action="store_true",
                        help="measure the scaling figure only")
    args = parser.parse_args()
    if args.scaling_only:
        scaling_report(args, len(os.sched_getaffinity(0)))
        return
    dataset = os.path.join(args.dir, "dataset")
    make_dataset(dataset, args.pictures)
    cores = len(os.sched_getaffinity(0))
    decoded_mb = 1920 * 1080 * 3 / 2 ** 20
    names = os.path.join(args.dir, "names.txt")
    listed, entries = walk_names(dataset, args.repeat, names)
    originals = os.path.join(args.dir, "originals.txt")
    with open(originals, "w") as f:
        f.write("".join(e + "\n" for e in listed))
    print("%d pictures of 1920x1080 (walked %d times by each morvell run), "
          "%d cores; decoded picture %.1f MB" % (args.pictures, args.repeat,
                                                 cores, decoded_mb))
    sys.stdout.flush()
    for splits in args.splits:
        rounds = [measure_round(args, dataset, names, originals, splits)
                  for _ in range(args.rounds)]
        report(splits, rounds, cores, cores * 3 * decoded_mb + 50)
    if args.lossless:
        sets = [("noisy", dataset, names, len(entries))]
        if args.smooth > 0:
            smooth = os.path.join(args.dir, "smooth")
            make_dataset(smooth, args.smooth, sigma=2)
            smooth_names = os.path.join(args.dir, "smooth-names.txt")
            sets.append(("smooth", smooth, smooth_names,
                         len(walk_names(smooth, args.repeat,
                                        smooth_names)[1])))
        lossless_report(args, sets)
    if args.lossless_mix > 0:
        lossless_mix.lossless_mix_report(args, median)
    if args.huge > 0:
        huge_report(args)
        if args.huge_restart > 0:
            huge_report(args, args.huge_restart)
    if args.sparse > 0:
        sparse_report(args)
    if args.truncated > 0:
        truncated_report(args)
    if args.mixed > 0:
        mixed_report(args, cores)
    if args.mixed > 0 and args.scaling > 0:
        scaling_report(args, cores)
    if not args.no_recipes:
        rounds = [measure_recipes(args, dataset, names)
                  for _ in range(args.rounds)]
        report_recipes(rounds, cores, args.recipe_grid)


if __name__ == "__main__":
    main()
