#!/usr/bin/python3
"""Seam merge benchmark of morvell-merge on noisy detections.

Generates dense scenes (tests/merge_support.py: many objects larger than
the tiles' overlap, so that seams cut them), tiles them as morvell's size
mode does (320 px, --min-visibility 0.2) and lets a stand-in detector
return each tile's kept boxes: exact (the boxes themselves, score 1), and
noisy (every edge moved by up to --jitter px, random scores). For each
overlap it merges with `--merge seam` at each --seam-tolerance given, and
with nms and nmm, and prints for the exact and the noisy detections:

- cut one: of the objects no tile holds whole (cut by a seam), the share
  that comes back as one box (paired one to one with a merged box of its
  class at IoU >= 0.9 exact, >= 0.7 noisy, with no fragment beside it);
- AP50: the VOC-style average precision at IoU 0.5, mean over classes;
- merged: merged boxes per source object.

    bench/seam_bench.py [--merge BIN] [--scenes 40] [--overlaps 0 0.25 0.5]
                        [--jitter 3] [--tolerances 1 3 25%]
"""
import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import merge_support as ms  # noqa: E402


def merge(binary, root, detections, out, options):
    proc = subprocess.run(
        [binary, "--manifest", os.path.join(root, "m.csv"), "--from", "voc"]
        + options + [detections, out],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if proc.returncode != 0:
        sys.exit("morvell-merge failed: " + proc.stderr.decode())


def figures(scenes, merged, overlap, noisy, jitter):
    f = ms.identity_figures(
        scenes, {s: [(c, b) for c, b, _ in v] for s, v in merged.items()},
        overlap=overlap, matched_iou=0.7 if noisy else 0.9,
        slack=jitter if noisy else 0)
    return (f["cut_one"] / f["cut"], ms.voc_ap50(scenes, merged),
            f["merged"] / f["sources"], f["cut"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    build = os.environ.get("MORVELL_BUILD_DIR",
                           os.path.join(HERE, "..", "build"))
    parser.add_argument("--merge", default=os.path.join(build,
                                                        "morvell-merge"))
    parser.add_argument("--scenes", type=int, default=40)
    parser.add_argument("--overlaps", type=float, nargs="+",
                        default=[0.0, 0.25, 0.5])
    parser.add_argument("--jitter", type=int, default=3)
    parser.add_argument("--tolerances", nargs="+",
                        default=["default", "1", "3", "25%"],
                        help="tolerances for --merge seam ('default': the "
                        "option left out)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        for overlap in args.overlaps:
            scenes = ms.make_dense_scenes(count=args.scenes, overlap=overlap)
            root = os.path.join(tmp, "o%g" % overlap)
            tiling = ms.Tiling(scenes, overlap=overlap)
            os.makedirs(root)
            tiling.write_manifest(os.path.join(root, "m.csv"))
            ms.write_scored_voc(os.path.join(root, "exact"),
                                ms.jittered(tiling, 0))
            ms.write_scored_voc(os.path.join(root, "noisy"),
                                ms.jittered(tiling, args.jitter))
            runs = [("seam (default)", []) if t == "default" else
                    ("seam --seam-tolerance " + t, ["--seam-tolerance", t])
                    for t in args.tolerances]
            runs += [("nms", ["--merge", "nms"]), ("nmm", ["--merge", "nmm"])]
            print("overlap %g (%d px), %d pictures, %d objects" % (
                overlap, int(overlap * 320), len(scenes),
                sum(len(s[3]) for s in scenes)))
            print("  %-28s %25s   %25s" % (
                "", "exact", "jitter +-%d px" % args.jitter))
            print("  %-28s %8s %8s %7s   %8s %8s %7s" % (
                "merge", "cut one", "AP50", "merged", "cut one", "AP50",
                "merged"))
            for label, options in runs:
                row = []
                for kind in ("exact", "noisy"):
                    out = os.path.join(root, "out", kind, label.replace(
                        " ", "_").replace("%", "pc"))
                    merge(args.merge, root, os.path.join(root, kind), out,
                          options)
                    merged = ms.read_scored_voc(out, [s[0] for s in scenes])
                    row += figures(scenes, merged, overlap, kind == "noisy",
                                   args.jitter)[:3]
                print("  %-28s %7.1f%% %7.1f%% %7.3f   %7.1f%% %7.1f%% %7.3f"
                      % (label, 100 * row[0], 100 * row[1], row[2],
                         100 * row[3], 100 * row[4], row[5]))


if __name__ == "__main__":
    main()
