"""Oriented objects end to end: DOTA and YOLO-OBB in and out, round trips
through the other formats, parts kept as difficult, and bad labels."""
import json
import math
import os

import cv2
import numpy as np
import pytest
import xml.etree.ElementTree as ET

import make_sample_dataset


def rotated_rect(cx, cy, w, h, angle):
    """The corners of a w x h rectangle centred on (cx, cy), turned by
    `angle` degrees, to a tenth of a pixel."""
    a = math.radians(angle)
    c, s = math.cos(a), math.sin(a)
    out = []
    for dx, dy in ((-w / 2, -h / 2), (w / 2, -h / 2), (w / 2, h / 2),
                   (-w / 2, h / 2)):
        out += [round(cx + dx * c - dy * s, 1), round(cy + dx * s + dy * c, 1)]
    return out


def write_dota_dataset(root, samples):
    """samples: {stem: (picture file name, picture, label text or None)}."""
    for stem, (file_name, picture, label) in samples.items():
        os.makedirs(os.path.join(str(root), "images"), exist_ok=True)
        os.makedirs(os.path.join(str(root), "labelTxt"), exist_ok=True)
        assert cv2.imwrite(os.path.join(str(root), "images", file_name),
                           picture)
        if label is not None:
            with open(os.path.join(str(root), "labelTxt", stem + ".txt"),
                      "w") as f:
                f.write(label)


def dota_lines(text):
    """(header lines, [(corners, class, difficult)]) of a DOTA label."""
    header, objects = [], []
    for line in text.splitlines():
        f = line.split()
        if f and (f[0].startswith("imagesource:") or f[0].startswith("gsd:")):
            header.append(line)
        elif f:
            assert len(f) == 10, line
            objects.append(([float(v) for v in f[:8]], f[8], int(f[9])))
    return header, objects


def aerial_dataset(root, seed=5):
    """Two pictures (PNG and TIFF) with rotated objects inside them, and a
    third without a label file; returns the label texts by stem."""
    rng = np.random.default_rng(seed)
    labels = {}
    samples = {}
    for k, (stem, ext) in enumerate((("P0001", ".png"), ("P0002", ".tif"))):
        w, h = 320 + 40 * k, 240
        lines = ["imagesource:GoogleEarth", "gsd:%s" % ("0.146" if k else
                                                         "null")]
        for j in range(4):
            corners = rotated_rect(60 + 60 * j, 120, 40, 20, 30 * j + 10 * k)
            lines.append(" ".join("%g" % v for v in corners) + " %s %d" % (
                ("plane", "ship", "large-vehicle")[j % 3], j % 2))
        labels[stem] = "\n".join(lines) + "\n"
        samples[stem] = (stem + ext, rng.integers(0, 256, (h, w, 3), np.uint8),
                         labels[stem])
    samples["P0003"] = ("P0003.bmp",
                        rng.integers(0, 256, (100, 100, 3), np.uint8), None)
    write_dota_dataset(root, samples)
    return labels


def test_dota_to_dota_at_splits_1_is_the_identity(run_morvell, tmp_path):
    labels = aerial_dataset(tmp_path / "in")
    r = run_morvell("--from", "dota", "--to", "dota", "--keep-empty", "1",
                    tmp_path / "in", tmp_path / "out", "1")
    assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(str(tmp_path / "out/labelTxt"))) == [
        "P0001-0.txt", "P0002-0.txt", "P0003-0.txt"]
    assert sorted(os.listdir(str(tmp_path / "out/images"))) == [
        "P0001-0.jpg", "P0002-0.jpg", "P0003-0.jpg"]
    for stem, text in labels.items():
        got = (tmp_path / "out/labelTxt" / (stem + "-0.txt")).read_text()
        assert dota_lines(got) == dota_lines(text)
        # The header lines, byte for byte, first.
        assert got.startswith("\n".join(dota_lines(text)[0]) + "\n")
    # A picture without a label file has no object.
    assert (tmp_path / "out/labelTxt/P0003-0.txt").read_text() == ""
    assert r.summary["kept"] == 8 and r.summary["tiles"] == 3


def test_voc_to_dota_to_voc_gives_back_the_boxes(run_morvell, tmp_path):
    src = tmp_path / "in"
    make_sample_dataset.make_dataset(str(src), count=3, seed=11)
    assert run_morvell(src, tmp_path / "voc", "1").returncode == 0
    r = run_morvell("--to", "dota", src, tmp_path / "dota", "1")
    assert r.returncode == 0, r.stderr
    r = run_morvell("--from", "dota", tmp_path / "dota", tmp_path / "back",
                    "1")
    assert r.returncode == 0, r.stderr
    tiles = sorted(os.listdir(str(tmp_path / "voc/Annotations")))
    assert tiles
    for tile in tiles:
        stem = tile[:-4]
        # Each upright box became its four corners.
        _, objects = dota_lines(
            (tmp_path / "dota/labelTxt" / (stem + ".txt")).read_text())
        for corners, _, _ in objects:
            x1, y1, x2, y2 = corners[0], corners[1], corners[4], corners[5]
            assert corners == [x1, y1, x2, y1, x2, y2, x1, y2]
        want = ET.parse(str(tmp_path / "voc/Annotations" / tile)).getroot()
        got = ET.parse(str(tmp_path / "back/Annotations" /
                           (stem + "-0.xml"))).getroot()
        boxes = [[(o.find("name").text.strip(),
                   [int(o.find("bndbox").find(k).text)
                    for k in ("xmin", "ymin", "xmax", "ymax")])
                  for o in root.findall("object")] for root in (want, got)]
        assert boxes[1] == boxes[0]
        assert len(objects) == len(boxes[0])


def test_dota_to_coco_and_yolo_obb_and_back_gives_the_corners(run_morvell,
                                                              tmp_path):
    labels = aerial_dataset(tmp_path / "in")
    classes = tmp_path / "c.txt"
    classes.write_text("large-vehicle\nplane\nship\n")
    for to, extra in (("coco", []), ("yolo-obb", ["--classes", classes])):
        mid, back = tmp_path / to, tmp_path / (to + "-back")
        r = run_morvell("--from", "dota", "--to", to, tmp_path / "in", mid,
                        "1")
        assert r.returncode == 0, r.stderr
        r = run_morvell("--from", to, "--to", "dota", *extra, mid, back, "1")
        assert r.returncode == 0, r.stderr
        for stem, text in labels.items():
            _, want = dota_lines(text)
            _, got = dota_lines(
                (back / "labelTxt" / (stem + "-0-0.txt")).read_text())
            assert [c for _, c, _ in got] == [c for _, c, _ in want]
            for (a, _, _), (b, _, _) in zip(got, want):
                # COCO keeps 1/1000 px, YOLO-OBB 6 decimals of the side.
                assert max(abs(x - y) for x, y in zip(a, b)) < 2e-3, to
    coco = json.loads((tmp_path / "coco/annotations.json").read_text())
    a = coco["annotations"][0]
    assert len(a["segmentation"]) == 1 and len(a["segmentation"][0]) == 8
    x, y, w, h = a["bbox"]
    xs, ys = a["segmentation"][0][::2], a["segmentation"][0][1::2]
    assert (x, y) == (math.floor(min(xs)), math.floor(min(ys)))
    assert (x + w, y + h) == (math.ceil(max(xs)), math.ceil(max(ys)))


def test_parts_below_the_visibility_are_difficult_2_in_dota_and_1_in_voc(
        run_morvell, tmp_path):
    aerial_dataset(tmp_path / "in")
    recipe = ["--tile-size", "128", "--overlap", "0.25", "--min-visibility",
              "0.7", "--cut-boxes", "difficult"]
    for to in ("dota", "voc"):
        r = run_morvell("--from", "dota", "--to", to, *recipe,
                        tmp_path / "in", tmp_path / to)
        assert r.returncode == 0, r.stderr
    difficult = 0
    for tile in os.listdir(str(tmp_path / "dota/labelTxt")):
        _, objects = dota_lines(
            (tmp_path / "dota/labelTxt" / tile).read_text())
        root = ET.parse(str(tmp_path / "voc/Annotations" /
                            (tile[:-4] + ".xml"))).getroot()
        marks = [int(o.find("difficult").text)
                 for o in root.findall("object")]
        assert len(marks) == len(objects)
        for (_, _, mark), voc_mark in zip(objects, marks):
            assert mark in (0, 1, 2)
            assert voc_mark == (1 if mark else 0)
            difficult += mark == 2
    assert difficult > 0
    assert r.summary["difficult"] == difficult


@pytest.mark.parametrize("label,line,message", [
    ("gsd:0.5\n1 1 9 1 9 9 1 9 plane 0\nimagesource:x\n", 3,
     "header line 'imagesource:x' after the first object"),
    ("1 1 9 1 9 9 1 9 plane\n", 1,
     "9 fields, expected 10 (x1 y1 x2 y2 x3 y3 x4 y4 class difficult)"),
    ("1 1 9 1 inf 9 1 9 plane 0\n", 1,
     "coordinate 5 'inf' is not a finite number"),
    ("1 1 9 1 9 9 1 9 boat 0\n", 1,
     "class 'boat' is not among the classes (--classes {c})"),
])
def test_bad_dota_labels_name_the_file_and_line(run_morvell, tmp_path, label,
                                                line, message):
    classes = tmp_path / "c.txt"
    classes.write_text("plane\n")
    write_dota_dataset(tmp_path / "in", {
        "a": ("a.png", np.zeros((20, 20, 3), np.uint8), label)})
    r = run_morvell("--from", "dota", "--to", "dota", "--classes", classes,
                    tmp_path / "in", tmp_path / "out", "1")
    assert r.returncode == 1
    assert r.last_error_line == "ValueError: %s line %d: %s" % (
        tmp_path / "in/labelTxt/a.txt", line, message.format(c=classes))


def test_a_label_without_a_picture_is_refused(run_morvell, tmp_path):
    write_dota_dataset(tmp_path / "in", {
        "a": ("a.png", np.zeros((20, 20, 3), np.uint8), "")})
    (tmp_path / "in/labelTxt/b.txt").write_text("")
    r = run_morvell("--from", "dota", tmp_path / "in", tmp_path / "out", "1")
    assert r.returncode == 1
    assert r.last_error_line == (
        "ValueError: %s: a label without a picture in %s" %
        (tmp_path / "in/labelTxt/b.txt", tmp_path / "in/images"))
    assert not (tmp_path / "out").exists()


def test_a_dota_inputs_classes_are_its_names_in_byte_order(run_morvell,
                                                          tmp_path):
    aerial_dataset(tmp_path / "in")
    r = run_morvell("--from", "dota", "--to", "yolo-obb", tmp_path / "in",
                    tmp_path / "out", "2")
    assert r.returncode == 0, r.stderr
    assert r.classes_notice == ("morvell: classes: large-vehicle, plane, ship "
                                "(pin them with --classes FILE)\n")
    text = (tmp_path / "out/data.yaml").read_text()
    assert text.endswith('names:\n  - "large-vehicle"\n  - "plane"\n'
                         '  - "ship"\n')
    ids = {l.split()[0] for f in os.listdir(str(tmp_path / "out/labels"))
           for l in (tmp_path / "out/labels" / f).read_text().splitlines()}
    assert ids == {"0", "1", "2"}
    # DOTA to DOTA needs no ids, and shows none.
    r = run_morvell("--from", "dota", "--to", "dota", tmp_path / "in",
                    tmp_path / "dota", "2")
    assert r.returncode == 0 and r.classes_notice is None
