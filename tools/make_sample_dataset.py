#!/usr/bin/python3
"""Writes a small Pascal VOC dataset of real JPEG pictures for morvell.

Each picture is a textured background with a few drawn objects (filled
rectangles and ellipses); its annotation lists one <object> per drawn shape
with the shape's bounding box. The output is deterministic for a seed.

    make_sample_dataset.py OUT_DIR [--count N] [--width W] [--height H]
                                   [--seed S]
"""
import argparse
import os
import random

import cv2
import numpy as np

CLASSES = ("car", "person", "dog", "bird", "boat")


def annotation_xml(filename, width, height, objects):
    """The VOC annotation text for a picture and its (name, box) objects."""
    parts = [
        "<annotation>\n",
        "\t<folder>JPEGImages</folder>\n",
        "\t<filename>%s</filename>\n" % filename,
        "\t<size>\n\t\t<width>%d</width>\n\t\t<height>%d</height>\n"
        "\t\t<depth>3</depth>\n\t</size>\n" % (width, height),
    ]
    for name, (xmin, ymin, xmax, ymax) in objects:
        parts.append(
            "\t<object>\n\t\t<name>%s</name>\n\t\t<difficult>0</difficult>\n"
            "\t\t<bndbox>\n\t\t\t<xmin>%d</xmin>\n\t\t\t<ymin>%d</ymin>\n"
            "\t\t\t<xmax>%d</xmax>\n\t\t\t<ymax>%d</ymax>\n\t\t</bndbox>\n"
            "\t</object>\n" % (name, xmin, ymin, xmax, ymax))
    parts.append("</annotation>\n")
    return "".join(parts)


def make_picture(rng, width, height, n_objects):
    """A noisy, textured picture with drawn shapes and their boxes."""
    nprng = np.random.default_rng(rng.randrange(1 << 32))
    base = nprng.integers(0, 256, size=3)
    yy, xx = np.mgrid[0:height, 0:width]
    picture = np.empty((height, width, 3), np.uint8)
    for ch in range(3):
        wave = 40 * np.sin(xx / (13.0 + 7 * ch)) * np.cos(yy / (17.0 + 5 * ch))
        noise = nprng.normal(0, 12, size=(height, width))
        picture[:, :, ch] = np.clip(base[ch] + wave + noise, 0, 255)
    objects = []
    for _ in range(n_objects):
        w = rng.randint(max(4, width // 12), max(5, width // 3))
        h = rng.randint(max(4, height // 12), max(5, height // 3))
        x = rng.randint(0, width - w - 1)
        y = rng.randint(0, height - h - 1)
        colour = tuple(int(c) for c in nprng.integers(0, 256, size=3))
        if rng.random() < 0.5:
            cv2.rectangle(picture, (x, y), (x + w, y + h), colour, -1)
        else:
            cv2.ellipse(picture, (x + w // 2, y + h // 2), (w // 2, h // 2),
                        0, 0, 360, colour, -1)
        objects.append((rng.choice(CLASSES), (x, y, x + w, y + h)))
    return picture, objects


def make_dataset(root, count=4, width=640, height=480, seed=1, objects=(2, 6)):
    """Writes `count` samples under root/JPEGImages and root/Annotations and
    returns their sample names."""
    rng = random.Random(seed)
    jpg_dir = os.path.join(root, "JPEGImages")
    xml_dir = os.path.join(root, "Annotations")
    os.makedirs(jpg_dir, exist_ok=True)
    os.makedirs(xml_dir, exist_ok=True)
    names = []
    for k in range(count):
        name = "%06d" % (k + 1)
        picture, objs = make_picture(rng, width, height, rng.randint(*objects))
        if not cv2.imwrite(os.path.join(jpg_dir, name + ".jpg"), picture):
            raise OSError("cannot write " + os.path.join(jpg_dir, name + ".jpg"))
        with open(os.path.join(xml_dir, name + ".xml"), "w") as f:
            f.write(annotation_xml(name + ".jpg", width, height, objs))
        names.append(name)
    return names


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir")
    parser.add_argument("--count", type=int, default=4)
    parser.add_argument("--width", type=int, default=640)
    parser.add_argument("--height", type=int, default=480)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    names = make_dataset(args.out_dir, args.count, args.width, args.height,
                         args.seed)
    print("wrote %d samples to %s" % (len(names), args.out_dir))


if __name__ == "__main__":
    main()
