#!/usr/bin/python3
"""Writes a Pascal VOC dataset that looks like real mixed data, for the
benchmarks: picture sizes from about 150 to about 4000 px a side (each side
drawn on its own, so aspect ratios vary too), mostly baseline JPEG with a
few per cent progressive, grey, PNG bytes under ".jpg" and truncated files
(cut inside the first scan, or inside a later scan of a progressive file,
so that the host still decodes them with "Premature end of JPEG file"),
samples with no object, sparse ones and dense ones with 30 boxes. The names
file lists the samples in a shuffled order. Deterministic for a seed.

    mixed_dataset.py OUT_DIR [--count N] [--seed S]

Writes OUT_DIR/JPEGImages, OUT_DIR/Annotations and OUT_DIR/names.txt, and
prints one line of counts per kind.
"""
import argparse
import collections
import math
import os
import random
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))), "tools"))

import make_sample_dataset  # noqa: E402

# Share of each kind of picture file, in per cent.
KINDS = (("baseline", 83), ("progressive", 6), ("grey", 2), ("png", 2),
         ("truncated", 7))


def photo_like(rng, width, height):
    """Smooth shapes and gradients under fine noise, so JPEG sizes are like
    a photograph's."""
    small = rng.integers(0, 256, size=(height // 40 + 1, width // 40 + 1, 3),
                         dtype=np.uint8)
    base = cv2.resize(small, (width, height), interpolation=cv2.INTER_CUBIC)
    noise = rng.integers(-12, 13, size=(height, width, 1), dtype=np.int16)
    return np.clip(base + noise, 0, 255).astype(np.uint8)


def side(rng, sides=(150, 4000)):
    """A side length, log-uniform over the range `sides` (about 150 to 4000
    px by default)."""
    low, high = sides
    return int(round(math.exp(rng.uniform(math.log(low), math.log(high)))))


def scan_starts(data):
    """Offsets of the start-of-scan markers of a JPEG file."""
    starts, k = [], data.find(b"\xff\xda")
    while k >= 0:
        starts.append(k)
        k = data.find(b"\xff\xda", k + 2)
    return starts


def truncated(rng, picture):
    """The picture's JPEG cut inside a scan: the first scan of a baseline
    file, or a later scan of a progressive one."""
    progressive = rng.random() < 0.5
    params = [cv2.IMWRITE_JPEG_PROGRESSIVE, 1] if progressive else []
    data = cv2.imencode(".jpg", picture, params)[1].tobytes()
    starts = scan_starts(data)
    begin = starts[rng.randrange(1, len(starts))] if progressive and \
        len(starts) > 1 else starts[0]
    cut = rng.randint(begin + 64, max(begin + 65, len(data) - 2))
    return data[:cut]


def encode(rng, kind, picture):
    if kind == "baseline":
        return cv2.imencode(".jpg", picture)[1].tobytes()
    if kind == "progressive":
        return cv2.imencode(".jpg", picture,
                            [cv2.IMWRITE_JPEG_PROGRESSIVE, 1])[1].tobytes()
    if kind == "grey":
        grey = cv2.cvtColor(picture, cv2.COLOR_BGR2GRAY)
        return cv2.imencode(".jpg", grey)[1].tobytes()
    if kind == "png":
        return cv2.imencode(".png", picture)[1].tobytes()
    return truncated(rng, picture)


def boxes(rng, width, height):
    """No object (1 in 10), dense (30 boxes, 1 in 10) or a few."""
    roll = rng.random()
    n = 0 if roll < 0.1 else 30 if roll < 0.2 else rng.randint(1, 8)
    out = []
    for _ in range(n):
        w = rng.randint(max(2, width // 40), max(3, width // 4))
        h = rng.randint(max(2, height // 40), max(3, height // 4))
        x = rng.randint(0, width - w - 1)
        y = rng.randint(0, height - h - 1)
        out.append((rng.choice(make_sample_dataset.CLASSES),
                    (x, y, x + w, y + h)))
    return out


def make_mixed_dataset(root, count=400, seed=12, sides=(150, 4000),
                       kinds=KINDS, small=None):
    """Writes the dataset (unless it is there already, whole) and returns
    the path of its names file and the count of each kind. `sides` is the
    range of the pictures' sides in pixels (the tests take small ones);
    `kinds` the share of each kind as KINDS gives them; `small`, where
    given, is (share, side): that share of the pictures has both sides
    drawn from sides[0] to `side` instead."""
    names_file = os.path.join(root, "names.txt")
    rng = random.Random(seed)
    nprng = np.random.default_rng(seed)
    population = [k for k, share in kinds for _ in range(share)]
    kinds = [rng.choice(population) for _ in range(count)]
    counts = collections.Counter(kinds)
    if os.path.exists(names_file):
        with open(names_file) as f:
            if len(f.read().splitlines()) == count:
                return names_file, counts
    jpg_dir = os.path.join(root, "JPEGImages")
    xml_dir = os.path.join(root, "Annotations")
    os.makedirs(jpg_dir, exist_ok=True)
    os.makedirs(xml_dir, exist_ok=True)
    entries = []
    for k, kind in enumerate(kinds):
        name = "%s%05d" % (kind[0], k)
        within = sides
        if small is not None and rng.random() < small[0]:
            within = (sides[0], small[1])
        width, height = side(rng, within), side(rng, within)
        picture = photo_like(nprng, width, height)
        objects = boxes(rng, width, height)
        for _, (x1, y1, x2, y2) in objects:
            colour = tuple(int(c) for c in nprng.integers(0, 256, 3))
            cv2.rectangle(picture, (x1, y1), (x2, y2), colour, 2)
        with open(os.path.join(jpg_dir, name + ".jpg"), "wb") as f:
            f.write(encode(rng, kind, picture))
        with open(os.path.join(xml_dir, name + ".xml"), "w") as f:
            f.write(make_sample_dataset.annotation_xml(name + ".jpg", width,
                                                       height, objects))
        entries.append(name + ".xml")
    rng.shuffle(entries)
    with open(names_file + ".tmp", "w") as f:
        f.write("".join(e + "\n" for e in entries))
    os.replace(names_file + ".tmp", names_file)
    return names_file, counts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out_dir")
    parser.add_argument("--count", type=int, default=400)
    parser.add_argument("--seed", type=int, default=12)
    args = parser.parse_args()
    _, counts = make_mixed_dataset(args.out_dir, args.count, args.seed)
    print(" ".join("%s %d" % (k, counts[k]) for k, _ in KINDS))


if __name__ == "__main__":
    main()
