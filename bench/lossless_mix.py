"""The dataset benchmark's --lossless figures on mixed sets (imported by
bench/dataset_bench.py, which gives it the run helpers):

- a mix like real data in which a third of the pictures are no larger than
  one 512-px tile and 10% are progressive: `--lossless` against the
  re-encode path, pass time, `--tile-size 512 --edge partial`, `--jobs 1`;
- a set of pictures each no larger than one tile (90% baseline, 10%
  progressive), so that every tile is the whole picture: the `--lossless`
  pass against copying the files (`cp -r` of the pictures and annotations
  into a fresh folder), and the re-encode path beside them; then what the
  file system alone costs its files (bench/commit_ways.cpp: each file
  written plainly as cp writes it, as a named temporary renamed into
  place, and as a file without a name linked into place).

The pass time is the one the run's summary gives (set-up and pass, the
interpreter's start-up and imports left out), which a loaded machine
blurs less than a whole run less a run over no sample.
"""
import os
import re
import shutil
import subprocess
import sys
import time

import mixed_dataset

TILE = ["--tile-size", "512", "--edge", "partial"]

# The mix: KINDS with 10% progressive, taken from the baseline share.
MIX_KINDS = (("baseline", 79), ("progressive", 10), ("grey", 2), ("png", 2),
             ("truncated", 7))
WHOLE_KINDS = (("baseline", 90), ("progressive", 10))


def copy_time(dataset, out):
    """Wall time of copying the dataset's pictures and annotations into a
    fresh folder."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    start = time.monotonic()
    subprocess.run(["cp", "-r", os.path.join(dataset, "JPEGImages"),
                    os.path.join(dataset, "Annotations"), out], check=True)
    return time.monotonic() - start


def pass_time(build, dataset, out, names, options):
    """The seconds of a --jobs 1 run's summary."""
    shutil.rmtree(out, ignore_errors=True)
    run = subprocess.run([os.path.join(build, "morvell"), "--jobs", "1"] +
                         options + [dataset, out, names],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    errors = run.stderr.decode(errors="replace")
    if run.returncode != 0:
        raise SystemExit("morvell failed:\n" + errors)
    return float(re.findall(r"^morvell: (\d+\.\d+) s, ", errors, re.M)[-1])


def lossless_mix_report(args, median):
    root = args.dir
    sets = (
        ("mix", os.path.join(root, "lossless-mix"), MIX_KINDS, (1 / 3, 512)),
        ("whole", os.path.join(root, "lossless-whole"), WHOLE_KINDS,
         (1.0, 512)),
    )
    out = os.path.join(root, "lossless-mix-out")
    print("lossless mixes: --tile-size 512 --edge partial, --jobs 1, median "
          "of %d rounds, pass time (the summary's); load average %.1f %.1f "
          "%.1f (%d cores):" % ((args.rounds,) + os.getloadavg() +
                                (os.cpu_count(),)))
    for what, dataset, kinds, small in sets:
        names, counts = mixed_dataset.make_mixed_dataset(
            dataset, args.lossless_mix, seed=31, kinds=kinds, small=small)
        rows = []
        for _ in range(args.rounds):
            plain = pass_time(args.build, dataset, out, names, TILE)
            cut = pass_time(args.build, dataset, out, names,
                            TILE + ["--lossless"])
            copied = copy_time(dataset, out + "-copy")
            rows.append((cut, plain, copied))
        cut = median(r[0] for r in rows)
        plain = median(r[1] for r in rows)
        copied = median(r[2] for r in rows)
        print("  %-5s %d pictures (%s; %s no larger than a tile):"
              % (what, args.lossless_mix,
                 ", ".join("%s %d" % (k, counts[k]) for k, _ in kinds),
                 "all" if small[0] >= 1 else "a third"))
        print("        --lossless %6.2f s   re-encoded %6.2f s  (%.2fx)   "
              "copying the files %6.2f s  (--lossless %.2fx its time)"
              % (cut, plain, median(r[1] / r[0] for r in rows), copied,
                 median(r[0] / r[2] for r in rows)))
        if what == "whole":
            ways = os.path.join(root, "commit-ways")
            shutil.rmtree(ways, ignore_errors=True)
            made = subprocess.run(
                [os.path.join(args.build, "morvell_commit_ways"), dataset,
                 ways, str(max(args.rounds, 5))],
                stdout=subprocess.PIPE, check=True).stdout.decode()
            shutil.rmtree(ways, ignore_errors=True)
            print("        the file system alone, its pictures and "
                  "annotations: " + made.strip())
        print("        load average after: %.1f %.1f %.1f" % os.getloadavg())
        sys.stdout.flush()
