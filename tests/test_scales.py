"""--scales: every picture tiled again at each scale, its labels scaled with
it, the manifest's format 2, and morvell-merge back through the scale."""
import filecmp
import os
import xml.etree.ElementTree as ET

import cv2
import numpy as np
import pytest

import make_sample_dataset


def voc_boxes(path):
    root = ET.parse(str(path)).getroot()
    out = []
    for o in root.iter("object"):
        b = o.find("bndbox")
        out.append((o.findtext("name"),) + tuple(
            float(b.findtext(k)) for k in ("xmin", "ymin", "xmax", "ymax")))
    return out


def one_picture_voc(root):
    """A 200x100 picture with one box (20, 10, 60, 50)."""
    os.makedirs(str(root / "JPEGImages"))
    os.makedirs(str(root / "Annotations"))
    cv2.imwrite(str(root / "JPEGImages" / "a.jpg"),
                np.full((100, 200, 3), 128, np.uint8))
    (root / "Annotations" / "a.xml").write_text(
        make_sample_dataset.annotation_xml(
            "a.jpg", 200, 100, [("dog", (20, 10, 60, 50))]))


@pytest.mark.parametrize("value, says", [
    ("0", "'0' is not such a scale"),
    ("-1", "'-1' is not such a scale"),
    ("abc", "'abc' is not such a scale"),
    ("", "an empty scale"),
    ("0.5,,1", "an empty scale"),
    ("10", "'10' is not such a scale"),
    ("nan", "'nan' is not such a scale"),
    ("0.5,1,0.50", "0.5 is given twice"),
])
def test_bad_scales_are_usage_errors(run_morvell, tmp_path, dataset, value,
                                     says):
    out = tmp_path / "out"
    r = run_morvell("--scales", value, dataset, out, 2)
    assert r.returncode == 2
    assert "--scales takes scales S with 0 < S < 10" in r.stderr
    assert says in r.stderr
    assert not out.exists()


@pytest.mark.parametrize("extra, says", [
    (["--lossless"], "--lossless cuts tiles from the source's coefficients"),
    (["--preview", "PREVIEW"], "--preview draws each picture as it is"),
])
def test_scales_refuse_lossless_and_preview(run_morvell, tmp_path, dataset,
                                            extra, says):
    extra = [str(tmp_path / "preview") if e == "PREVIEW" else e for e in extra]
    r = run_morvell("--scales", "0.5,1", *extra, dataset, tmp_path / "o", 2)
    assert r.returncode == 2 and says in r.stderr
    # The picture as it is goes with either.
    assert run_morvell("--scales", "1", *extra, dataset, tmp_path / "p",
                       2).returncode == 0


def test_scales_1_writes_what_a_run_without_it_writes(run_morvell, tmp_path,
                                                      dataset):
    for name, extra in (("plain", []), ("one", ["--scales", "1"])):
        r = run_morvell(*extra, "--tile-size", "256", "--overlap", "0.2",
                        "--keep-empty", "0.5", "--manifest",
                        tmp_path / (name + ".csv"), "--list",
                        tmp_path / (name + ".txt"), dataset, tmp_path / name)
        assert r.returncode == 0, r.stderr
    cmp = filecmp.dircmp(str(tmp_path / "plain"), str(tmp_path / "one"))
    assert cmp.left_list == cmp.right_list
    for sub in ("JPEGImages", "Annotations"):
        names = os.listdir(str(tmp_path / "plain" / sub))
        assert names
        match, mismatch, errors = filecmp.cmpfiles(
            str(tmp_path / "plain" / sub), str(tmp_path / "one" / sub), names,
            shallow=False)
        assert not mismatch and not errors
    # The records name themselves in the manifest's comments.
    for ext in (".csv", ".txt"):
        plain = (tmp_path / ("plain" + ext)).read_bytes()
        one = (tmp_path / ("one" + ext)).read_bytes()
        assert plain == one.replace(b"/one.", b"/plain.")


def test_tile_names_manifest_rows_and_scaled_boxes(run_morvell, tmp_path):
    src = tmp_path / "in"
    one_picture_voc(src)
    out = tmp_path / "out"
    r = run_morvell("--scales", "1.5,0.5,1", "--manifest", tmp_path / "m.csv",
                    "--list", tmp_path / "l.txt", src, out, 1)
    assert r.returncode == 0, r.stderr
    # Scale by scale in the order given, each tile named by its scale.
    assert (tmp_path / "l.txt").read_text().split() == [
        "a-s1.5-0", "a-s0.5-0", "a-s1-0"]
    lines = (tmp_path / "m.csv").read_text().splitlines()
    assert lines[0].startswith("# morvell ")
    assert lines[1] == "# manifest 2"
    assert "# --scales 1.5,0.5,1" in lines
    header = lines.index(
        "tile,sample,x1,y1,x2,y2,width,height,source_width,source_height,"
        "boxes,empty,scale")
    assert lines[header + 1:] == [
        "a-s1.5-0,a,0,0,300,150,300,150,200,100,1,0,1.5",
        "a-s0.5-0,a,0,0,100,50,100,50,200,100,1,0,0.5",
        "a-s1-0,a,0,0,200,100,200,100,200,100,1,0,1",
    ]
    for tile, size, box in (("a-s1.5-0", (300, 150), (30, 15, 90, 75)),
                            ("a-s0.5-0", (100, 50), (10, 5, 30, 25)),
                            ("a-s1-0", (200, 100), (20, 10, 60, 50))):
        picture = cv2.imread(str(out / "JPEGImages" / (tile + ".jpg")))
        assert (picture.shape[1], picture.shape[0]) == size
        assert voc_boxes(out / "Annotations" / (tile + ".xml")) == [
            ("dog",) + tuple(float(v) for v in box)]


def test_oriented_corners_and_polygons_scale_with_the_picture(run_morvell,
                                                              tmp_path):
    src = tmp_path / "in"
    os.makedirs(str(src / "images"))
    os.makedirs(str(src / "labelTxt"))
    cv2.imwrite(str(src / "images" / "p.png"),
                np.full((100, 200, 3), 90, np.uint8))
    (src / "labelTxt" / "p.txt").write_text(
        "gsd:0.5\n40 20 120 20 120 60 40 60 plane 0\n")
    out = tmp_path / "out"
    r = run_morvell("--from", "dota", "--to", "dota", "--scales", "0.5,2",
                    src, out, 1)
    assert r.returncode == 0, r.stderr
    for scale in (0.5, 2):
        text = (out / "labelTxt" / ("p-s%g-0.txt" % scale)).read_text()
        head, line = text.splitlines()
        assert head == "gsd:0.5"
        fields = line.split()
        corners = [float(v) for v in fields[:8]]
        want = [v * scale for v in (40, 20, 120, 20, 120, 60, 40, 60)]
        assert corners == pytest.approx(want, abs=1e-6)
        assert fields[8:] == ["plane", "0"]


def iou(a, b):
    w = min(a[2], b[2]) - max(a[0], b[0])
    h = min(a[3], b[3]) - max(a[1], b[1])
    if w <= 0 or h <= 0:
        return 0.0
    inter = w * h
    return inter / ((a[2] - a[0]) * (a[3] - a[1]) +
                    (b[2] - b[0]) * (b[3] - b[1]) - inter)


def test_merge_maps_detections_on_scaled_tiles_back(run_morvell, merge_bin,
                                                    tmp_path):
    import subprocess
    src = tmp_path / "in"
    make_sample_dataset.make_dataset(str(src), count=6, seed=3)
    tiles = tmp_path / "tiles"
    r = run_morvell("--tile-size", "320", "--overlap", "0.25",
                    "--min-visibility", "0.2", "--scales", "0.5,1",
                    "--manifest", tmp_path / "m.csv", src, tiles)
    assert r.returncode == 0, r.stderr
    assert any("-s0.5-" in n for n in os.listdir(str(tiles / "Annotations")))
    merged = tmp_path / "merged"
    p = subprocess.run([merge_bin, "--manifest", str(tmp_path / "m.csv"),
                        "--from", "voc", str(tiles / "Annotations"),
                        str(merged)], capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    found = total = placed = merged_boxes = 0
    for name in os.listdir(str(src / "Annotations")):
        sample = name[:-4]
        want = voc_boxes(src / "Annotations" / name)
        got = voc_boxes(merged / (sample + ".xml"))
        for cls, *box in want:
            total += 1
            found += any(c == cls and iou(box, g) >= 0.9 for c, *g in got)
        # Each scale's copy of an object lands on it, and one box is left.
        for cls, *g in got:
            merged_boxes += 1
            placed += any(c == cls and iou(box, g) >= 0.9 for c, *box in want)
    assert total > 0
    assert found >= 0.99 * total, (found, total)
    assert placed >= 0.99 * merged_boxes, (placed, merged_boxes)
    assert merged_boxes <= 1.01 * total, (merged_boxes, total)


def test_scale_1s_tiles_are_a_plain_runs_and_other_scales_choose_apart(
        run_morvell, tmp_path, dataset):
    common = ("--tile-size", "128", "--keep-empty", "0.5", "--seed", "3")
    assert run_morvell(*common, "--list", tmp_path / "plain.txt", dataset,
                       tmp_path / "plain").returncode == 0
    r = run_morvell(*common, "--scales", "0.5,1", "--list",
                    tmp_path / "scaled.txt", dataset, tmp_path / "scaled")
    assert r.returncode == 0, r.stderr
    plain = (tmp_path / "plain.txt").read_text().split()
    scaled = (tmp_path / "scaled.txt").read_text().split()
    at_1 = [n for n in scaled if "-s1-" in n]
    assert [n.replace("-s1-", "-") for n in at_1] == plain
    for n in at_1:
        for sub, ext in (("JPEGImages", ".jpg"), ("Annotations", ".xml")):
            a = (tmp_path / "scaled" / sub / (n + ext)).read_bytes()
            b = (tmp_path / "plain" / sub /
                 (n.replace("-s1-", "-") + ext)).read_bytes()
            if ext == ".jpg":
                assert a == b
            else:
                assert a.replace(b"-s1-", b"-") == b
    # The tiles at 0.5 come beside them.
    half = [n for n in scaled if "-s0.5-" in n]
    assert half and len(half) + len(at_1) == len(scaled)
