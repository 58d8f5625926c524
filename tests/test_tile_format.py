"""--tile-format png: lossless tiles, their names and every format's
references to them, against the same run's JPEG tiles."""
import csv
import json
import os

import cv2
import numpy as np
import pytest

import make_sample_dataset


def manifest_rows(path):
    """(comment lines, rows) of a manifest."""
    lines = open(str(path)).read().splitlines()
    comments = [l for l in lines if l.startswith("#")]
    return comments, list(csv.DictReader(l for l in lines
                                         if not l.startswith("#")))


@pytest.mark.parametrize("lossless", ["png", "tif"])
@pytest.mark.parametrize("to", ["voc", "yolo", "coco", "dota"])
def test_png_tiles_hold_the_pictures_pixels_and_are_named_so(run_morvell,
                                                             tmp_path, to,
                                                             lossless):
    """PNG and TIFF tiles alike."""
    L = lossless
    src = tmp_path / "in"
    make_sample_dataset.make_dataset(str(src), count=2, seed=4)
    recipe = ["--to", to, "--tile-size", "256", "--overlap", "0.2",
              "--edge", "pad"]
    runs = {}
    for fmt in ("jpg", L):
        out = tmp_path / fmt
        args = recipe + ["--list", tmp_path / (fmt + ".txt"), "--manifest",
                         tmp_path / (fmt + ".csv")]
        if fmt == L:
            args += ["--tile-format", L]
        r = run_morvell(*args, src, out)
        assert r.returncode == 0, r.stderr
        runs[fmt] = r
    assert runs[L].stdout == runs["jpg"].stdout
    assert ((tmp_path / (L + ".txt")).read_text() ==
            (tmp_path / "jpg.txt").read_text())
    jpg_comments, jpg_rows = manifest_rows(tmp_path / "jpg.csv")
    png_comments, png_rows = manifest_rows(tmp_path / (L + ".csv"))
    assert png_rows == jpg_rows and png_rows
    assert [c.replace(L + ".", "jpg.") for c in png_comments
            if c != "# --tile-format " + L] == jpg_comments
    assert "# --tile-format " + L in png_comments
    pictures = "JPEGImages" if to == "voc" else "images"
    assert sorted(os.listdir(str(tmp_path / L / pictures))) == sorted(
        f[:-4] + "." + L for f in os.listdir(str(tmp_path / "jpg" / pictures)))
    for row in png_rows:
        tile = cv2.imread(str(tmp_path / L / pictures /
                              (row["tile"] + "." + L)))
        source = cv2.imread(str(src / "JPEGImages" / (row["sample"] + ".jpg")))
        x1, y1, x2, y2 = (int(row[k]) for k in ("x1", "y1", "x2", "y2"))
        want = np.zeros((y2 - y1, x2 - x1, 3), np.uint8)  # padded with 0
        part = source[y1:y2, x1:x2]
        want[:part.shape[0], :part.shape[1]] = part
        assert np.array_equal(tile, want), row["tile"]
    if to == "coco":
        images = json.loads(
            (tmp_path / L / "annotations.json").read_text())["images"]
        assert [im["file_name"] for im in images] == [
            row["tile"] + "." + L for row in png_rows]
        return
    labels = {"voc": ("Annotations", ".xml"), "yolo": ("labels", ".txt"),
              "dota": ("labelTxt", ".txt")}[to]
    for row in png_rows:
        name = row["tile"] + labels[1]
        got = (tmp_path / L / labels[0] / name).read_text()
        want = (tmp_path / "jpg" / labels[0] / name).read_text()
        # Only a VOC annotation names its picture.
        assert got == want.replace(row["tile"] + ".jpg", row["tile"] + "." + L)
        if to == "voc":
            assert "<filename>%s.%s</filename>" % (row["tile"], L) in got
