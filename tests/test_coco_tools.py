"""COCO output as COCO's tools load it (the keys and types the format
requires, indexed as pycocotools' COCO() and COCO.loadRes() index them, with
the run's info), and boxes kept only as difficult: crowd regions in COCO,
left out of YOLO's labels and counted by the summary."""
import collections
import copy
import csv
import json
import subprocess
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import make_sample_dataset
from test_formats import write_yolo_dataset


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def check_polygons(segmentation, where):
    assert isinstance(segmentation, list), where
    for p in segmentation:
        assert isinstance(p, list) and len(p) >= 6 and len(p) % 2 == 0, where
        assert all(is_number(v) for v in p), where


def coco_tools_checked(path):
    """The dataset at `path`, checked against the COCO format's rules and
    loaded as pycocotools would load it (pycocotools is not packaged for
    Debian): COCO() indexes info, images, annotations and categories by id;
    loadRes() copies info and licenses and takes detections of the images;
    COCOeval reads each annotation's bbox, area and iscrowd, and turns a
    segmentation (polygons or RLE) into a mask of its image's size."""
    d = json.load(open(str(path), encoding="utf-8"))
    for key, kind in (("info", dict), ("licenses", list), ("images", list),
                      ("annotations", list), ("categories", list)):
        assert isinstance(d.get(key), kind), key
    images, cats, anns = {}, {}, {}
    for im in d["images"]:
        assert isinstance(im["id"], int) and im["id"] not in images, im
        assert isinstance(im["file_name"], str) and im["file_name"], im
        for k in ("width", "height"):
            assert isinstance(im[k], int) and im[k] > 0, im
        images[im["id"]] = im
    for c in d["categories"]:
        assert isinstance(c["id"], int) and c["id"] not in cats, c
        assert isinstance(c["name"], str), c
        cats[c["id"]] = c
    img_to_anns = collections.defaultdict(list)
    cat_to_imgs = collections.defaultdict(list)
    for a in d["annotations"]:
        assert isinstance(a["id"], int) and a["id"] not in anns, a
        anns[a["id"]] = a
        assert a["image_id"] in images and a["category_id"] in cats, a
        img_to_anns[a["image_id"]].append(a)
        cat_to_imgs[a["category_id"]].append(a["image_id"])
        im = images[a["image_id"]]
        bbox = a["bbox"]
        assert (isinstance(bbox, list) and len(bbox) == 4 and
                all(is_number(v) for v in bbox)), a
        x, y, w, h = bbox
        assert w > 0 and h > 0 and x >= 0 and y >= 0, a
        assert x + w <= im["width"] and y + h <= im["height"], a
        assert is_number(a["area"]) and 0 < a["area"] <= w * h, a
        assert a["iscrowd"] in (0, 1), a
        seg = a["segmentation"]
        if isinstance(seg, dict):  # RLE
            assert seg["size"] == [im["height"], im["width"]], a
            assert isinstance(seg["counts"], (list, str)), a
        else:
            check_polygons(seg, a)
        if not seg or isinstance(seg, dict):
            assert a["area"] == w * h, a
    # loadRes() of the boxes as detections.
    res = {"info": copy.deepcopy(d["info"]),
           "licenses": copy.deepcopy(d["licenses"]),
           "images": list(d["images"]),
           "categories": copy.deepcopy(d["categories"])}
    results = [{"image_id": a["image_id"], "category_id": a["category_id"],
                "bbox": a["bbox"], "score": 1.0} for a in d["annotations"]]
    assert {r["image_id"] for r in results} <= set(images)
    res["annotations"] = results
    return d


def recipe_lines(manifest):
    """The manifest's comment lines that give the recipe: all but the
    version's and the mode's."""
    lines = [l[2:].rstrip("\n") for l in open(str(manifest))
             if l.startswith("# ")]
    return lines[2:]


RECIPES = [("2",), ("--tile-size", "256", "--overlap", "0.2",
                    "--min-visibility", "0.6", "--cut-boxes", "difficult")]


@pytest.mark.parametrize("recipe", RECIPES)
def test_coco_output_loads_as_coco_tools_load_it(run_morvell, morvell_bin,
                                                 tmp_path, recipe):
    src = tmp_path / "in"
    make_sample_dataset.make_dataset(str(src), count=3, seed=29)
    flags = list(recipe) if recipe[0].startswith("--") else []
    splits = [] if flags else [recipe[0]]
    r = run_morvell(*flags, "--to", "coco", "--manifest", tmp_path / "m.csv",
                    src, tmp_path / "out", *splits)
    assert r.returncode == 0, r.stderr
    d = coco_tools_checked(tmp_path / "out/annotations.json")
    version = subprocess.run([morvell_bin, "--version"], check=True,
                             stdout=subprocess.PIPE).stdout.decode().split()
    assert d["info"] == {
        "description": "tiles cut by morvell", "version": version[1],
        "recipe": recipe_lines(tmp_path / "m.csv"),
        "splits": int(splits[0]) if splits else None}
    assert d["licenses"] == []
    assert d["annotations"]
    for a in d["annotations"]:
        if a["iscrowd"] == 0:
            assert a["segmentation"] == [], a


def test_coco_polygons_load_as_coco_tools_load_them(run_morvell, tmp_path):
    write_yolo_dataset(
        tmp_path / "in",
        {"a": (np.zeros((100, 200, 3), np.uint8),
               "0 0.2 0.2 0.8 0.2 0.2 0.8\n0 0.5 0.5 0.2 0.2\n")},
        names=["tri"])
    r = run_morvell("--from", "yolo", "--to", "coco", tmp_path / "in",
                    tmp_path / "out", "2")
    assert r.returncode == 0, r.stderr
    d = coco_tools_checked(tmp_path / "out/annotations.json")
    kinds = {bool(a["segmentation"]) for a in d["annotations"]}
    assert kinds == {True, False}


# --- boxes kept only as difficult --------------------------------------------

def voc_objects(xml_file):
    """((xmin, ymin, xmax, ymax), difficult) of every object."""
    out = []
    for o in ET.parse(str(xml_file)).getroot().findall("object"):
        b = o.find("bndbox")
        out.append((tuple(int(b.find(k).text)
                          for k in ("xmin", "ymin", "xmax", "ymax")),
                    o.findtext("difficult") == "1"))
    return out


def manifest_rows(path):
    return [row for row in csv.DictReader(
        l for l in open(str(path)) if not l.startswith("#"))]


DIFFICULT = ("--tile-size", "200", "--overlap", "0.25", "--min-visibility",
             "0.6", "--cut-boxes", "difficult")


@pytest.mark.parametrize("jobs", ["1", "3"])
def test_difficult_boxes_are_crowds_in_coco_and_left_out_of_yolo(
        run_morvell, tmp_path, jobs):
    src = tmp_path / "in"
    make_sample_dataset.make_dataset(str(src), count=4, seed=31)
    runs = {}
    for to in ("voc", "yolo", "coco"):
        r = run_morvell(*DIFFICULT, "--jobs", jobs, "--to", to, "--manifest",
                        tmp_path / (to + ".csv"), src, tmp_path / to)
        assert r.returncode == 0, r.stderr
        runs[to] = r
    # The same tiles, with the same boxes kept, in every format.
    rows = manifest_rows(tmp_path / "voc.csv")
    assert rows == manifest_rows(tmp_path / "yolo.csv") == manifest_rows(
        tmp_path / "coco.csv")
    want = {row["tile"]: voc_objects(tmp_path / "voc/Annotations" /
                                     (row["tile"] + ".xml")) for row in rows}
    difficult = sum(d for objects in want.values() for _, d in objects)
    assert difficult > 0 and difficult < sum(map(len, want.values()))
    assert runs["voc"].summary["difficult"] == difficult

    # YOLO: the difficult boxes are not in the labels; the summary counts
    # them.
    for row in rows:
        w, h = int(row["width"]), int(row["height"])
        lines = (tmp_path / "yolo/labels" / (row["tile"] + ".txt")
                 ).read_text().splitlines()
        got = []
        for line in lines:
            cx, cy, bw, bh = (float(v) for v in line.split()[1:])
            got.append(tuple(int(round(v)) for v in (
                (cx - bw / 2) * w, (cy - bh / 2) * h, (cx + bw / 2) * w,
                (cy + bh / 2) * h)))
        assert got == [b for b, d in want[row["tile"]] if not d], row["tile"]
    s = runs["yolo"].summary
    assert s["left_out"] == s["difficult"] == difficult
    assert s["kept"] == runs["voc"].summary["kept"]
    assert "left_out" not in runs["voc"].summary
    assert "left_out" not in runs["coco"].summary

    # COCO: they are crowd regions, their box's corners as segmentation.
    d = coco_tools_checked(tmp_path / "coco/annotations.json")
    by_image = collections.defaultdict(list)
    for a in d["annotations"]:
        by_image[a["image_id"]].append(a)
    for image in d["images"]:
        tile = image["file_name"][:-4]
        got = []
        for a in by_image[image["id"]]:
            x, y, bw, bh = a["bbox"]
            box = (x, y, x + bw, y + bh)
            got.append((box, a["iscrowd"] == 1))
            assert a["segmentation"] == (
                [[x, y, x + bw, y, x + bw, y + bh, x, y + bh]]
                if a["iscrowd"] else []), a
        assert got == want[tile], tile


def test_a_run_without_difficult_boxes_prints_the_summary_it_did(
        run_morvell, tmp_path):
    src = tmp_path / "in"
    make_sample_dataset.make_dataset(str(src), count=2, seed=31)
    recipe = DIFFICULT[:6]  # the same keep rule, cut boxes dropped
    counts = []
    for to in ("voc", "yolo"):
        r = run_morvell(*recipe, "--to", to, src, tmp_path / to)
        assert r.returncode == 0, r.stderr
        assert "morvell: difficult:" not in r.stderr
        counts.append({k: v for k, v in r.summary.items()
                       if k not in ("seconds", "rate")})
    assert counts[0] == counts[1] and counts[0]["cut"] > 0
