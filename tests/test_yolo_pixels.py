"""YOLO labels read to the pixel: whole-pixel VOC boxes written as YOLO
come back as themselves, whole and cut by tiles, under the default keep
rule and under --min-visibility."""
import os

import cv2
import numpy as np
import pytest

import make_sample_dataset
from test_formats import voc_boxes, write_yolo_dataset

# Picture sizes: the issue's 450 x 495, odd and even sides, common camera
# sizes.
SIZES = [(450, 495), (640, 480), (333, 777), (1920, 1080), (4032, 3024)]
TILE = 200  # --tile-size for the visibility runs: seams at 200, 400, ...


def boxes_of(width, height, rng):
    """Whole-pixel boxes of one picture: random ones no more elongated than
    4:1 (the default rule keeps them whole), and boxes that a seam of the
    TILE grid cuts in exact halves (on the edge of --min-visibility 0.5)."""
    out = []
    while len(out) < 120:
        w = int(rng.integers(2, max(3, width // 3)))
        h = int(rng.integers(max(1, -(-w // 4)), min(height, 4 * w) + 1))
        if h < 2 or h > height:
            continue
        x = int(rng.integers(0, width - w + 1))
        y = int(rng.integers(0, height - h + 1))
        out.append((x, y, x + w, y + h))
    for seam in range(TILE, width - 1, TILE):
        for k in range(1, 40, 3):
            if seam - k < 0 or seam + k > width:
                continue
            y = int(rng.integers(0, height - 2 * k + 1)) if height > 2 * k \
                else 0
            out.append((seam - k, y, seam + k, min(height, y + 2 * k)))
    for seam in range(TILE, height - 1, TILE):
        for k in range(1, 40, 3):
            if seam - k < 0 or seam + k > height:
                continue
            x = int(rng.integers(0, width - 2 * k + 1)) if width > 2 * k \
                else 0
            out.append((x, seam - k, min(width, x + 2 * k), seam + k))
    return out


@pytest.fixture
def voc_of_sizes(tmp_path):
    """A VOC dataset of one picture per size; {sample: boxes}."""
    root = tmp_path / "voc"
    os.makedirs(str(root / "JPEGImages"))
    os.makedirs(str(root / "Annotations"))
    rng = np.random.default_rng(29)
    samples = {}
    for width, height in SIZES:
        name = "p%dx%d" % (width, height)
        boxes = boxes_of(width, height, rng)
        if (width, height) == (450, 495):
            boxes.append((130, 2, 446, 488))
        samples[name] = boxes
        assert cv2.imwrite(str(root / "JPEGImages" / (name + ".jpg")),
                           np.zeros((height, width, 3), np.uint8))
        (root / "Annotations" / (name + ".xml")).write_text(
            make_sample_dataset.annotation_xml(
                name + ".jpg", width, height,
                [("obj", b) for b in boxes]))
    return root, samples


def test_voc_to_yolo_to_voc_is_the_identity(run_morvell, tmp_path,
                                            voc_of_sizes):
    src, samples = voc_of_sizes
    r = run_morvell("--to", "yolo", src, tmp_path / "yolo", "1")
    assert r.returncode == 0, r.stderr
    r = run_morvell("--from", "yolo", tmp_path / "yolo", tmp_path / "back",
                    "1")
    assert r.returncode == 0, r.stderr
    for name, boxes in samples.items():
        got = voc_boxes(tmp_path / "back/Annotations" / (name + "-0-0.xml"))
        moved = [(b, g) for b, (_, g) in zip(boxes, got)
                 if tuple(float(v) for v in b) != g]
        assert len(got) == len(boxes) and moved == [], name


def test_the_visibility_of_yolo_boxes_is_that_of_the_voc_boxes(
        run_morvell, tmp_path, voc_of_sizes):
    src, samples = voc_of_sizes
    r = run_morvell("--to", "yolo", src, tmp_path / "yolo", "1")
    assert r.returncode == 0, r.stderr
    recipe = ("--tile-size", TILE, "--min-visibility", "0.5")
    r = run_morvell(*recipe, src, tmp_path / "from_voc")
    assert r.returncode == 0, r.stderr
    r = run_morvell(*recipe, "--from", "yolo", tmp_path / "yolo",
                    tmp_path / "from_yolo")
    assert r.returncode == 0, r.stderr
    want = sorted(os.listdir(str(tmp_path / "from_voc/Annotations")))
    # The YOLO dataset's samples are the first run's tiles, NAME-0.
    got = sorted(f.replace("-0-", "-", 1) for f in
                 os.listdir(str(tmp_path / "from_yolo/Annotations")))
    assert got == want
    halves = 0
    for f in want:
        a = voc_boxes(tmp_path / "from_voc/Annotations" / f)
        b = voc_boxes(tmp_path / "from_yolo/Annotations" /
                      f.replace("-", "-0-", 1))
        assert b == a, f
        halves += len(a)
    assert halves > sum(len(b) for b in samples.values())  # cut ones kept


def test_the_issue_label_reads_to_its_pixel(run_morvell, tmp_path):
    write_yolo_dataset(
        tmp_path / "in",
        {"a": (np.zeros((495, 450, 3), np.uint8),
               "0 0.640000 0.494949 0.702222 0.981818\n")}, names=["obj"])
    r = run_morvell("--from", "yolo", tmp_path / "in", tmp_path / "out", "1")
    assert r.returncode == 0, r.stderr
    assert voc_boxes(tmp_path / "out/Annotations/a-0.xml") == [
        ("obj", (130.0, 2.0, 446.0, 488.0))]
