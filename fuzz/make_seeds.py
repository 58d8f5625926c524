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
    documents = [x.encode() for x in xmls] + [
        b'<?xml version="1.0" encoding="windows-1252"?><a b="\xe9">caf\xe9'
        b"\x80</a>",
        b'<?xml version="1.0" encoding="koi8-r"?><a>\xc1\xc2</a>',
        b'<?xml version="1.0" encoding="cp437"?><a>\x82</a>',
        '<?xml version="1.0" encoding="utf-16"?><a>\u00e9</a>'.encode(
            "utf-16"),
        b'<!DOCTYPE a [<!ENTITY n "10"><!ENTITY m "<b>&n;</b>">'
        b'<!ATTLIST a k CDATA "d">]><a x="&n;">&m;&#65;&#x1F600;</a>',
        b'<!DOCTYPE a [<!ENTITY e SYSTEM "file:///etc/passwd">]><a>&e;</a>',
        b'<!DOCTYPE a SYSTEM "a.dtd"><a>&undeclared;</a>',
        b'<a xmlns:p="u" xmlns="d" p:x="1" y="2"><p:b xml:lang="en"/>'
        b'<c xmlns=""/></a>',
        b'<a x="<!--"><f>&foo;</f><g y="-->"/></a>',
        b"<a>dog&#0;cat<!-- a -- b -->]]></a>",
        b'<a r="&#13;&#10;&#9;">\r\n&#13;<![CDATA[x]]></a>',
        b'<a' + b''.join(b' a%d="%d"' % (k, k) for k in range(300)) +
        b'><object/></a>',
        b"<a>" + b" " * 5000 + b"\xff\xfe</a>",
    ]
    for k, x in enumerate(documents):
        write("document", "seed%d" % k, x)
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
    # Pictures to cut: a splits byte, a head-size byte, then JPEGs with room
    # for tiles on their iMCU grid.
    sampling = getattr(cv2, "IMWRITE_JPEG_SAMPLING_FACTOR", None)
    kinds = [(48, 32, [], False), (40, 33, [], True),
             (64, 48, [cv2.IMWRITE_JPEG_PROGRESSIVE, 1], False),
             (48, 40, [cv2.IMWRITE_JPEG_RST_INTERVAL, 1], False)]
    if sampling is not None:
        kinds += [(40, 24, [sampling, cv2.IMWRITE_JPEG_SAMPLING_FACTOR_444],
                   False),
                  (48, 32, [sampling, cv2.IMWRITE_JPEG_SAMPLING_FACTOR_422],
                   False)]
    for k, (w, h, params, grey) in enumerate(kinds):
        picture = rng.integers(0, 256, size=(h, w, 3), dtype=np.uint8)
        if grey:
            picture = cv2.cvtColor(picture, cv2.COLOR_BGR2GRAY)
        ok, jpeg = cv2.imencode(".jpg", picture, params)
        assert ok
        write("lossless", "seed%d" % k, bytes([k, k * 37 % 256]) +
              jpeg.tobytes())
    # Formats: a byte choosing the reader, then its text.
    for k, t in enumerate([
            b"\x00" b"0 0.5 0.5 0.2 0.2\n1 0.1 0.1 0.05 0.05\r\n\n",
            b"\x00" b"2 1.0000005 0 0 0\nx 1 2\n",
            b"\x01" b"names: [cat, dog]\n",
            b"\x01" b"names:\n  0: cat\n  1: dog\n",
            b"\x02" b'{"images": [{"id": 1, "file_name": "a.jpg"}], '
            b'"annotations": [{"id": 1, "image_id": 1, "category_id": 1, '
            b'"bbox": [1, 2, 3, 4]}], "categories": [{"id": 1, "name": "x"}]}',
            b"\x06" b'{"images": [{"id": 1, "file_name": "s/a.jpg"}], '
            b'"annotations": [{"id": 1, "image_id": 1, "category_id": 1, '
            b'"bbox": [1, 2, 3, 4], "iscrowd": 1}], "categories": []}',
            b"\x03" b"caf\xc3\xa9 \"q\" \\ \x01 \xff",
    ]):
        write("formats", "seed%d" % k, t)
    # COCO's segmentation, crowds and the fields a reader passes over.
    for k, t in enumerate([
            b"\x02" b'{"info": {"version": "0.1.0", "splits": null}, '
            b'"licenses": [], "images": [{"id": 1, "file_name": "a.jpg", '
            b'"width": 640, "height": 480}], "annotations": [{"id": 1, '
            b'"image_id": 1, "category_id": 1, "bbox": [1, 2, 30, 40], '
            b'"segmentation": [[1, 2, 31, 2, 31, 42, 1, 42]], "iscrowd": 0, '
            b'"area": 1200}, {"id": 2, "image_id": 1, "category_id": 1, '
            b'"bbox": [1e308, 5, 1e308, 1], "segmentation": []}], '
            b'"categories": [{"id": 1, "name": "x"}]}',
            b"\x06" b'{"images": [{"id": 1, "file_name": "a.jpg"}], '
            b'"annotations": [{"id": 1, "image_id": 1, "category_id": 1, '
            b'"bbox": [0, 0, 2, 2], "segmentation": {"counts": "ab", '
            b'"size": [2, 2]}}, {"id": 2, "image_id": 1, "category_id": 1, '
            b'"bbox": [0, 0, 2, 2], "segmentation": [[0, 0, 1], [0, 0, 1, 1, '
            b'0, 1e400]]}], "categories": [{"id": 1, "name": "x"}]}',
    ]):
        write("formats", "coco%d" % k, t)
    # Oriented labels: a byte of choices, six 16-bit sizes (picture 1024 x
    # 768, the tile [300, 812) x [200, 712)), then the label file.
    sizes = struct.pack("<6H", 1023, 767, 300, 200, 511, 511)
    for k, (c, t) in enumerate([
            (0, b"imagesource:GoogleEarth\ngsd:0.146343590398\n"
                b"280 250 420 250 420 330 280 330 plane 0\r\n"
                b"700 300 760 340 720 400 660 360 ship 1\n"
                b"100 100 300 300 300 100 100 300 small-vehicle 0\n"
                b"-50 -50 40 -50 40 40 -50 40 plane 2\n"
                b"2000 2000 2100 2000 2100 2100 2000 2100 ship 0\n"),
            (2 | 4, b"gsd:null\n290.5 210 330 210 330 250 290.5 250 plane 0\n"),
            (8 | 16, b"300 200 812 200 812 712 300 712 harbor 1\n"
                     b"imagesource:late\n"),
            (12, b"1e308 0 1e308 1 -1e308 1 -1e308 0 plane 0\n"),
            (1, b"0 0.3 0.3 0.4 0.3 0.4 0.4 0.3 0.4\n"
                b"2\t0.9 0.1 1.2 0.2 1.0 0.5 0.8 0.4\n"
                b"1 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5\n"),
            (1 | 4 | 16, b"1 0.1 0.1 0.6 0.6 0.6 0.1 0.1 0.6\n"),
    ]):
        write("oriented", "seed%d" % k, bytes([c]) + sizes + t)
    # YOLO: the picture's size, a whole-pixel box, then a label file.
    for k, (size, t) in enumerate([
            ((639, 479, 10, 20, 100, 50),
             b"0 0.5 0.5 0.2 0.2\n1 0.1 0.1 0.3 0.1 0.2 0.3\n"),
            ((494, 999, 488, 3, 6, 996), b"1 0.494949 0.5 0.981818 1.0000005\n"),
            ((666665, 666665, 666000, 1, 665, 666664),
             b"0 0.999999 0.000001 0.000002 0.0000015\n"),
            ((0, 0, 0, 0, 0, 0), b"0 -0.000001 1.000001 0 0 1 1 0.5\n"),
    ]):
        write("yolo", "seed%d" % k, struct.pack("<6I", *size) + t)
    # Manifests, with the georef lines of a GeoTIFF's samples.
    manifest_head = (b"# morvell 0.1.0\n# --tile-size 320 --overlap 0.25\n"
                     b"tile,sample,x1,y1,x2,y2,width,height,source_width,"
                     b"source_height,boxes,empty\n")
    for k, t in enumerate([
            manifest_head +
            b"# georef,a,500000,0.5,0,4100000,0,-0.5,\"PROJCRS[\"\"WGS 84 / "
            b"UTM 33N\"\",ID[\"\"EPSG\"\",32633]]\"\n"
            b"a-0,a,0,0,320,320,320,320,500,400,2,0\r\n"
            b"a-1,a,180,0,500,320,320,320,500,400,0,1\n"
            b"\"b,1-0\",\"b,1\",0,0,100,90,100,90,100,90,1,0\n"
            b"# georef,sub/c,0,1,0,0,0,-1,GEOGCRS[]\n"
            b"sub/c-3,sub/c,240,0,560,320,320,320,500,300,1,0",
            b"# version: 0.1.3\n" + manifest_head.split(b"\n", 2)[2] +
            b"t,s,-1,0,9223372036854775807,1,9223372036854775807,1,10,10,0,0\n",
            b"#version = 0.1.0\n" + manifest_head.split(b"\n", 2)[2] +
            b"t,s,9223372036854775806,0,-9223372036854775807,1,3,1,10,10,0,0\n"
            b"u,../s,0,0,1,1,1,1,1,1,0,2\n",
            b"# morvell 0.2.0\n" + manifest_head.split(b"\n", 2)[2],
    ]):
        write("manifest", "seed%d" % k, t)
    # GeoJSON labels: the transform and rule, a 1024 x 768 raster, the
    # tile at (256, 128), then the label file (north up: 0.5 m pixels from
    # (500000, 4000000)).
    sizes = struct.pack("<4H", 1023, 767, 256, 128)
    square = b"[[500010, 3999990], [500300, 3999990], [500300, 3999800], " \
        b"[500010, 3999800], [500010, 3999990]]"
    for k, (c, t) in enumerate([
            (0, b'{"type": "FeatureCollection", "features": [{"type": '
                b'"Feature", "properties": {"class": "roof"}, "geometry": '
                b'{"type": "Polygon", "coordinates": [' + square + b']}}]}'),
            (2, b'{"type": "FeatureCollection", "crs": {"type": "name", '
                b'"properties": {"name": "urn:ogc:def:crs:EPSG::32633"}}, '
                b'"features": [{"type": "Feature", "properties": {"class": 7}'
                b', "geometry": {"type": "MultiPolygon", "coordinates": [[' +
                square + b'], [[[500100, 3999900, 1], [500200, 3999950, 2], '
                b'[500150, 3999700, 3], [500100, 3999900, 1]]]]}}]}'),
            (1 | 4, b'{"type": "FeatureCollection", "features": [{"type": '
                    b'"Feature", "properties": {"class": "a"}, "geometry": '
                    b'{"type": "Polygon", "coordinates": [[[2000, 4000], '
                    b'[2600, 4100], [2300, 3500], [2000, 4000]]]}}]}'),
            (6, b'{"type": "FeatureCollection", "crs": {"type": "name", '
                b'"properties": {"name": "EPSG:4326"}}, "features": []}'),
    ]):
        write("geojson", "seed%d" % k, bytes([c]) + sizes + t)
    # Convex polygons: raw doubles, and scaled 16-bit whole numbers.
    write("convex", "seed0", bytes([1, 0, 8]) + struct.pack(
        "<16d", 0, 0, 4, 0, 4, 4, 0, 4, 2, 2, 6, 2, 6, 6, 2, 6))
    write("convex", "seed1", bytes([1 | 2, 0, 6]) + struct.pack(
        "<14d", 0, 0, 1e200, 0, 0, 1e200, float("nan"), 1, 2, 3,
        float("inf"), 0, 5e-324, 1))
    write("convex", "seed2", bytes([4, 60, 8]) + struct.pack(
        "<16h", 0, 0, 400, 0, 400, 400, 0, 400, 200, -100, 500, 200, 200,
        500, -100, 200))
    write("convex", "seed3", bytes([0, 64, 7]) + struct.pack(
        "<13h", 0, 0, 10, 0, 10, 10, 3, 5, 5, 5, 5, 5, 9))
    for k, t in enumerate([b"2\na.xml\nb.jpg\n", b"3\n../x.xml\n",
                           b"-1\n/abs\nsub/a..b.xml\n", b"x\n",
                           b"2\na\x00b.xml\n\n  c  \r\n"]):
        write("setup", "seed%d" % k, t)
    for k, t in enumerate([
            b"in\0out\x002", b"--jobs\x004\0in\0out\0-3\0--foo",
            b"--tile-size\x00640x480\0--overlap\x000.2\0--edge=pad\0"
            b"--pad-value\x00114\0in\0out\0names",
            b"--overlap=64px\0--min-visibility\x000.7\0--cut-boxes\0"
            b"difficult\0--keep-empty=1\0--seed\x009\0in\0out\x002",
            b"--quality\x0080\0--ignore-orientation\0--list\0l\0"
            b"--manifest=m\0--\0--jobs\0in\0out\x002",
            b"--list=\0--edge=\0--tile-size\0"]):
        write("recipe", "seed%d" % k, t)


if __name__ == "__main__":
    main()
