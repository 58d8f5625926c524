#!/usr/bin/python3
"""Writes the seed corpus of the fuzz targets: fuzz/corpus/<target>/."""
import os
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import cv2  # noqa: E402
import numpy as np  # noqa: E402

import make_sample_dataset  # noqa: E402


def write(target, name, data):
    d = os.path.join(sys.argv[1], target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    tile = struct.pack("<iiii", 300, 0, 300, 400)
    xmls = [
        make_sample_dataset.annotation_xml("a.jpg", 640, 480, [
            ("car", (280, 100, 320, 150)), ("dog", (100, 50, 250, 200)),
            ("cat", (590, 10, 700, 40))]),
        "<annotation><object><bndbox><xmin>nan</xmin><ymin>1</ymin>"
        "<xmax>inf</xmax><ymax>-inf</ymax></bndbox></object></annotation>",
        "<annotation><object><name>x</name><bndbox updated='no'><xmin> 4.85e1 "
        "</xmin><ymin>450</ymin><xmax>400</xmax><ymax>120</ymax></bndbox>"
        "</object><g><object/></g></annotation>",
        "<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;&amp;<![CDATA[&q;]]></a>",
        "<a xmlns='urn:x'><object><bndbox/></object></a>",
    ]
    for k, x in enumerate(xmls):
        write("clip", "seed%d" % k, tile + x.encode())
    for k, t in enumerate(["2", " -7\n", "9223372036854775808", "3.5", "48",
                           "4.85e1", "-Infinity", "nan", "1e-400", "0x10",
                           "1_0", "+.5", "2.2250738585072011e-308"]):
        write("numbers", "seed%d" % k, t.encode())
    # Pictures: a splits byte, then small JPEGs of several kinds.
    rng = np.random.default_rng(5)
    for k, (w, h, params, grey) in enumerate([
            (16, 16, [], False), (33, 17, [], False), (9, 40, [], True),
            (24, 24, [cv2.IMWRITE_JPEG_PROGRESSIVE, 1], False),
            (40, 24, [cv2.IMWRITE_JPEG_RST_INTERVAL, 1], False),
            (20, 12, [cv2.IMWRITE_JPEG_QUALITY, 40], False)]):
        picture = rng.integers(0, 256, size=(h, w, 3), dtype=np.uint8)
        if grey:
            picture = cv2.cvtColor(picture, cv2.COLOR_BGR2GRAY)
        ok, jpeg = cv2.imencode(".jpg", picture, params)
        assert ok
        write("stream", "seed%d" % k, bytes([k]) + jpeg.tobytes())
    for k, t in enumerate([b"2\na.xml\nb.jpg\n", b"3\n../x.xml\n",
                           b"-1\n/abs\nsub/a..b.xml\n", b"x\n",
                           b"2\na\x00b.xml\n\n  c  \r\n"]):
        write("setup", "seed%d" % k, t)


if __name__ == "__main__":
    main()
