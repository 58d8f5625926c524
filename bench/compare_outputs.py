#!/usr/bin/python3
"""Runs two builds of morvell over the same generated mixed set, for a
table of recipes and every from/to pair, and reports any difference in
what they wrote: the output trees byte for byte (tile names included), the
list and manifest files, standard output and error, and the exit status.

It is the check for a change that must not change behaviour: build the
commit before it and the commit after it, then

    bench/compare_outputs.py BEFORE/morvell AFTER/morvell [--count N]
                             [--dir DIR]

Exits 1 when any run differs, printing the recipe and the first
differences; 0 when every run is the same.
"""
import argparse
import filecmp
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FORMATS = ("voc", "yolo", "coco")

# Every mode, each edge policy, overlap, the keep rules, the lossless cut,
# the empty-tile choice and several workers.
RECIPES = (
    ("2",),
    ("3", "--jobs", "4"),
    ("--tile-size", "512", "--edge", "shift"),
    ("--tile-size", "400x300", "--overlap", "0.2", "--edge", "pad",
     "--pad-value", "7"),
    ("--tile-size", "512", "--overlap", "64px", "--edge", "partial",
     "--lossless"),
    ("--tile-size", "640", "--edge", "drop", "--min-visibility", "0.5",
     "--cut-boxes", "difficult"),
    ("2", "--overlap", "0.1", "--keep-empty", "0.3", "--seed", "5",
     "--quality", "80"),
)


def tree(root):
    """The files under root, as paths relative to it."""
    out = []
    for d, _, files in os.walk(root):
        out += [os.path.relpath(os.path.join(d, f), root) for f in files]
    return sorted(out)


def run(morvell, src, out, fmt_from, fmt_to, recipe):
    """Runs one build; returns its exit status, stdout and stderr with the
    output folder's name made the same for both builds."""
    os.makedirs(out)
    target = os.path.join(out, "data")
    args = [morvell, "--from", fmt_from, "--to", fmt_to,
            "--list", os.path.join(out, "list.txt"),
            "--manifest", os.path.join(out, "manifest.csv")]
    grid = recipe[0].isdigit()
    args += list(recipe[1:]) if grid else list(recipe)
    args += ["--", src, target] + ([recipe[0]] if grid else [])
    p = subprocess.run(args, capture_output=True, text=True)
    # The summary's time line is the one line two runs may not share.
    timing = re.compile(r"^morvell: [0-9.]+ s, [0-9.]+ pictures/s$", re.M)
    return p.returncode, p.stdout, timing.sub("morvell: TIME", p.stderr)


def differences(a, b):
    ta, tb = tree(a), tree(b)
    if ta != tb:
        only = sorted(set(ta) ^ set(tb))
        return ["different file sets, e.g. %s" % only[:5]]
    return ["%s differs" % f for f in ta
            if not filecmp.cmp(os.path.join(a, f), os.path.join(b, f),
                               shallow=False)]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("before")
    p.add_argument("after")
    p.add_argument("--count", type=int, default=120)
    p.add_argument("--dir")
    a = p.parse_args()
    work = a.dir or tempfile.mkdtemp(prefix="morvell-compare-")
    try:
        src = {"voc": os.path.join(work, "voc")}
        if not os.path.isdir(src["voc"]):
            subprocess.run([sys.executable,
                            os.path.join(ROOT, "bench", "mixed_dataset.py"),
                            src["voc"], "--count", str(a.count)],
                           check=True, stdout=subprocess.DEVNULL)
        for f in FORMATS[1:]:
            src[f] = os.path.join(work, f)
            if not os.path.isdir(src[f]):
                subprocess.run([a.before, "--quiet", "--to", f, "--",
                                src["voc"], src[f], "1",
                                os.path.join(src["voc"], "names.txt")],
                               check=True)
        failed = 0
        for recipe in RECIPES:
            for f in FORMATS:
                for t in FORMATS:
                    outs = []
                    # Both runs write to the same place, which the list
                    # and the manifest name, then move aside.
                    out = os.path.join(work, "out")
                    for k, binary in enumerate((a.before, a.after)):
                        kept = os.path.join(work, "out%d" % k)
                        shutil.rmtree(kept, ignore_errors=True)
                        shutil.rmtree(out, ignore_errors=True)
                        result = run(binary, src[f], out, f, t, recipe)
                        os.rename(out, kept)
                        outs.append((kept, result))
                    (oa, ra), (ob, rb) = outs
                    found = [] if ra == rb else [
                        "exit/stdout/stderr differ: %r against %r" % (ra, rb)]
                    found += differences(oa, ob)
                    name = "%s -> %s %s" % (f, t, " ".join(recipe))
                    print("%-8s %s (exit %d, %d files)" % (
                        "same" if not found else "DIFFERS", name, ra[0],
                        len(tree(oa))))
                    for line in found[:5]:
                        print("         " + line)
                    failed += bool(found)
        print("%d of %d runs differ" % (failed, len(RECIPES) * 9))
        return 1 if failed else 0
    finally:
        if not a.dir:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
