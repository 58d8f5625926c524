"""Annotation formats end to end: VOC and YOLO in and out for the same
recipes, round trips against VOC to VOC, class ids, data.yaml, empty tiles,
subdirectories, and bad YOLO input with the output written before it."""
import csv
import os
import re
import shutil

import cv2
import numpy as np
import pytest
import xml.etree.ElementTree as ET

import make_sample_dataset
from conftest import tree_files


def voc_boxes(xml_file):
    """(name, (xmin, ymin, xmax, ymax)) of every object."""
    root = ET.parse(str(xml_file)).getroot()
    out = []
    for o in root.findall("object"):
        b = o.find("bndbox")
        out.append((o.find("name").text.strip(),
                    tuple(float(b.find(k).text)
                          for k in ("xmin", "ymin", "xmax", "ymax"))))
    return out


def yolo_boxes(label_file, names, width, height):
    """The same for a YOLO label file, in pixels of a width x height tile."""
    out = []
    for line in open(str(label_file)).read().splitlines():
        f = line.split()
        assert len(f) == 5, line
        for v in f[1:]:
            assert len(v.split(".")[1]) == 6, line  # 6 decimals
        cx, cy, w, h = (float(v) for v in f[1:])
        out.append((names[int(f[0])],
                    ((cx - w / 2) * width, (cy - h / 2) * height,
                     (cx + w / 2) * width, (cy + h / 2) * height)))
    return out


def data_yaml_names(path):
    """names from a data.yaml as morvell writes it (a list of quoted
    names), read without a YAML library."""
    lines = open(str(path)).read().splitlines()
    k = lines.index("names:")
    return [l.strip()[2:].strip('"') for l in lines[k + 1:]]


def write_yolo_dataset(root, samples, names=None, data_yaml=None):
    """samples: {rel_name: (picture, label text or None)}."""
    for rel, (picture, label) in samples.items():
        p = os.path.join(str(root), "images", rel + ".jpg")
        os.makedirs(os.path.dirname(p), exist_ok=True)
        assert cv2.imwrite(p, picture)
        if label is not None:
            l = os.path.join(str(root), "labels", rel + ".txt")
            os.makedirs(os.path.dirname(l), exist_ok=True)
            with open(l, "w") as f:
                f.write(label)
    os.makedirs(os.path.join(str(root), "labels"), exist_ok=True)
    if names is not None:
        with open(os.path.join(str(root), "classes.txt"), "w") as f:
            f.write("".join(n + "\n" for n in names))
    if data_yaml is not None:
        with open(os.path.join(str(root), "data.yaml"), "w") as f:
            f.write(data_yaml)


def noise(w, h, seed=3):
    return np.random.default_rng(seed).integers(0, 256, (h, w, 3), np.uint8)


RECIPES = [("2",), ("--tile-size", "300x200", "--overlap", "0.2"),
           ("--tile-size", "256", "--min-visibility", "0.5")]


@pytest.mark.parametrize("recipe", RECIPES)
@pytest.mark.parametrize("jobs", ["1", "4"])
def test_voc_to_yolo_gives_the_boxes_of_voc_to_voc(run_morvell, tmp_path,
                                                   recipe, jobs):
    src = tmp_path / "in"
    make_sample_dataset.make_dataset(str(src), count=3, seed=11)
    args = list(recipe[1:]) if recipe[0].startswith("--") else []
    flags = list(recipe) if recipe[0].startswith("--") else []
    splits = [] if flags else [recipe[0]]
    r = run_morvell(*flags, "--jobs", jobs, src, tmp_path / "voc", *splits)
    assert r.returncode == 0, r.stderr
    r2 = run_morvell(*flags, "--jobs", jobs, "--to", "yolo", src,
                     tmp_path / "yolo", *splits)
    assert r2.returncode == 0, r2.stderr
    assert r2.stdout == r.stdout
    names = data_yaml_names(tmp_path / "yolo/data.yaml")
    # Ids are the input's class names in byte order.
    all_names = set()
    for f in os.listdir(str(src / "Annotations")):
        all_names |= {n for n, _ in voc_boxes(src / "Annotations" / f)}
    assert names == sorted(all_names)
    voc_tiles = sorted(os.listdir(str(tmp_path / "voc/JPEGImages")))
    assert voc_tiles
    assert sorted(os.listdir(str(tmp_path / "yolo/images"))) == voc_tiles
    for tile in voc_tiles:
        stem = tile[:-4]
        # The pictures are the same bytes.
        assert ((tmp_path / "yolo/images" / tile).read_bytes() ==
                (tmp_path / "voc/JPEGImages" / tile).read_bytes())
        h, w = cv2.imread(str(tmp_path / "voc/JPEGImages" / tile)).shape[:2]
        want = voc_boxes(tmp_path / "voc/Annotations" / (stem + ".xml"))
        got = yolo_boxes(tmp_path / "yolo/labels" / (stem + ".txt"), names,
                         w, h)
        assert [n for n, _ in got] == [n for n, _ in want]
        for (_, a), (_, b) in zip(got, want):
            for k in range(4):
                assert abs(a[k] - b[k]) <= 1e-6 * (w if k % 2 == 0 else h)
    head = open(str(tmp_path / "yolo/data.yaml")).read().splitlines()[:4]
    assert head == ["path: " + os.path.realpath(str(tmp_path / "yolo")),
                    "train: images", "val: images", "nc: %d" % len(names)]


def test_voc_to_voc_is_unchanged_by_the_format_options(run_morvell, tmp_path):
    src = tmp_path / "in"
    make_sample_dataset.make_dataset(str(src), count=2, seed=5)
    outs = []
    for k, extra in enumerate([(), ("--from", "voc", "--to", "voc")]):
        r = run_morvell(*extra, src, tmp_path / str(k), "2")
        assert r.returncode == 0, r.stderr
        outs.append({f: (tmp_path / str(k) / f).read_bytes()
                     for f in tree_files(tmp_path / str(k))})
    assert outs[0] == outs[1]


def test_yolo_to_voc_gives_back_the_source_boxes(run_morvell, tmp_path):
    # Boxes in whole pixels of a 640x480 picture, as 6-decimal labels.
    boxes = [(1, (64, 48, 320, 240)), (0, (13, 7, 101, 99)),
             (2, (600, 400, 639, 479))]
    label = "".join("%d %.6f %.6f %.6f %.6f\n" % (
        c, (x1 + x2) / 2 / 640, (y1 + y2) / 2 / 480, (x2 - x1) / 640,
        (y2 - y1) / 480) for c, (x1, y1, x2, y2) in boxes)
    write_yolo_dataset(tmp_path / "in", {"a": (noise(640, 480), label)},
                       data_yaml="names:\n  0: cat\n  1: dog\n  2: bird\n")
    r = run_morvell("--from", "yolo", tmp_path / "in", tmp_path / "out", "1")
    assert r.returncode == 0, r.stderr
    got = voc_boxes(tmp_path / "out/Annotations/a-0.xml")
    names = ["cat", "dog", "bird"]
    assert got == [(names[c], tuple(float(v) for v in b)) for c, b in boxes]
    root = ET.parse(str(tmp_path / "out/Annotations/a-0.xml")).getroot()
    assert root.find("filename").text == "a-0.jpg"
    assert root.find("size/width").text == "640"
    # And YOLO to YOLO on one tile gives the same lines.
    r = run_morvell("--from", "yolo", "--to", "yolo", tmp_path / "in",
                    tmp_path / "y", "1")
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "y/labels/a-0.txt").read_text() == label
    assert data_yaml_names(tmp_path / "y/data.yaml") == names


@pytest.mark.parametrize("names_from", ["classes.txt", "data.yaml list",
                                        "--classes", "ids"])
def test_yolo_class_names_come_from_the_first_source_given(
        run_morvell, tmp_path, names_from):
    label = "3 0.5 0.5 0.2 0.2\n"
    kwargs = {}
    if names_from == "classes.txt":
        kwargs["names"] = ["a", "b", "c", "d"]
    elif names_from == "data.yaml list":
        kwargs["data_yaml"] = "names: [a, b, c, d]\n"
        kwargs["names"] = ["w", "x", "y", "z"]  # data.yaml comes first
    write_yolo_dataset(tmp_path / "in", {"s": (noise(100, 100), label)},
                       **kwargs)
    extra = []
    if names_from == "--classes":
        (tmp_path / "c.txt").write_text("a\nb\nc\nd\n")
        extra = ["--classes", tmp_path / "c.txt"]
    r = run_morvell("--from", "yolo", *extra, tmp_path / "in",
                    tmp_path / "out", "1")
    assert r.returncode == 0, r.stderr
    want = "3" if names_from == "ids" else "d"
    assert voc_boxes(tmp_path / "out/Annotations/s-0.xml")[0][0] == want


@pytest.mark.parametrize("names_from,message", [
    ("ids", "ValueError: {label}:2: class id 3000000000 has no name, and ids "
     "name themselves only below 65536: name the classes with --classes "
     "FILE or {data_yaml}"),
    ("--classes", "ValueError: {label} line 2: class id 3000000000 is out of "
     "range: 2 classes (--classes {c})"),
])
def test_a_yolo_class_id_far_beyond_the_names_fails(run_morvell, tmp_path,
                                                    names_from, message):
    write_yolo_dataset(tmp_path / "in", {
        "a": (noise(100, 100), "1 0.5 0.5 0.2 0.2\n"
              "3000000000 0.5 0.5 0.2 0.2\n")})
    (tmp_path / "c.txt").write_text("x\ny\n")
    extra = ["--classes", tmp_path / "c.txt"] if names_from == "--classes" \
        else []
    r = run_morvell("--from", "yolo", "--to", "yolo", *extra,
                    tmp_path / "in", tmp_path / "out", "1", timeout=20)
    assert r.returncode == 1
    assert r.last_error_line == message.format(
        label=tmp_path / "in/labels/a.txt", data_yaml=tmp_path / "in/data.yaml",
        c=tmp_path / "c.txt")
    # Without names it fails at set-up, before anything is made.
    assert (tmp_path / "out").exists() == (names_from == "--classes")


def test_kept_empty_tiles_get_an_empty_label_file(run_morvell, tmp_path):
    write_yolo_dataset(tmp_path / "in",
                       {"a": (noise(200, 200), "0 0.25 0.25 0.3 0.3\n"),
                        "b": (noise(200, 200, 4), None)}, names=["x"])
    r = run_morvell("--from", "yolo", "--to", "yolo", "--keep-empty", "1",
                    tmp_path / "in", tmp_path / "out", "2")
    assert r.returncode == 0, r.stderr
    labels = tmp_path / "out/labels"
    assert sorted(os.listdir(str(labels))) == sorted(
        "%s-%d.txt" % (s, k) for s in "ab" for k in range(4))
    assert (labels / "a-0.txt").read_text() != ""
    for f in ["a-1.txt", "a-2.txt", "a-3.txt"] + ["b-%d.txt" % k
                                                  for k in range(4)]:
        assert (labels / f).read_text() == ""
    assert sorted(os.listdir(str(tmp_path / "out/images"))) == sorted(
        "%s-%d.jpg" % (s, k) for s in "ab" for k in range(4))


def test_subdirectories_are_kept_in_tile_names(run_morvell, tmp_path):
    write_yolo_dataset(tmp_path / "in",
                       {"train/0001": (noise(100, 100), "0 0.5 0.5 0.4 0.4\n"),
                        "val/0001": (noise(100, 100, 5), "0 0.5 0.5 0.2 0.2\n")},
                       names=["x"])
    r = run_morvell("--from", "yolo", "--to", "yolo", tmp_path / "in",
                    tmp_path / "out", "1")
    assert r.returncode == 0, r.stderr
    assert tree_files(tmp_path / "out") == [
        "data.yaml", "images/train/0001-0.jpg", "images/val/0001-0.jpg",
        "labels/train/0001-0.txt", "labels/val/0001-0.txt"]
    assert (tmp_path / "out/labels/train/0001-0.txt").read_text() == \
        "0 0.500000 0.500000 0.400000 0.400000\n"
    assert (tmp_path / "out/labels/val/0001-0.txt").read_text() == \
        "0 0.500000 0.500000 0.200000 0.200000\n"


BAD_LABELS = [
    ("0 0.5 0.5 0.1\n", "ValueError: {} line 1: 4 fields, expected 5 "
     "(class cx cy w h) or an odd count of at least 7 (class x1 y1 x2 y2 ...)"),
    ("0 0.5 0.5 0.1 0.1\n7 0.5 0.5 0.1 0.1\n", "ValueError: {} line 2: "
     "class id 7 is out of range: 2 classes ({})"),
    ("one 0.5 0.5 0.1 0.1\n", "ValueError: {} line 1: class id 'one' is not "
     "a whole number"),
    ("0 0.5 0.5 0.1 x\n", "ValueError: {} line 1: coordinate 4 'x' is not a "
     "number"),
    ("0 0.5 1.5 0.1 0.1\n", "ValueError: {} line 1: coordinate 2 '1.5' lies "
     "outside [0, 1]"),
]


@pytest.mark.parametrize("label,message", BAD_LABELS)
def test_bad_yolo_labels_end_the_run_after_the_earlier_tiles(
        run_morvell, tmp_path, label, message):
    write_yolo_dataset(tmp_path / "in",
                       {"a": (noise(100, 100), "0 0.25 0.25 0.3 0.3\n"),
                        "b": (noise(100, 100, 4), label)}, names=["x", "y"])
    (tmp_path / "names.txt").write_text("a\nb\n")
    r = run_morvell("--from", "yolo", "--to", "yolo", "--manifest",
                    tmp_path / "m.csv", tmp_path / "in", tmp_path / "out",
                    "2", tmp_path / "names.txt")
    assert r.returncode == 1
    label_file = os.path.join(str(tmp_path / "in"), "labels", "b.txt")
    classes = os.path.join(str(tmp_path / "in"), "classes.txt")
    assert r.last_error_line == message.format(label_file, classes)
    assert tree_files(tmp_path / "out") == ["data.yaml", "images/a-0.jpg",
                                            "labels/a-0.txt"]
    rows = [l for l in open(str(tmp_path / "m.csv")) if not l.startswith("#")]
    assert [row[0] for row in csv.reader(rows)][1:] == ["a-0"]


def test_a_label_without_a_picture_is_refused_before_anything_is_made(
        run_morvell, tmp_path):
    write_yolo_dataset(tmp_path / "in",
                       {"a": (noise(100, 100), "0 0.5 0.5 0.2 0.2\n")},
                       names=["x"])
    (tmp_path / "in/labels/ghost.txt").write_text("0 0.5 0.5 0.2 0.2\n")
    r = run_morvell("--from", "yolo", tmp_path / "in", tmp_path / "out", "1")
    assert r.returncode == 1
    assert r.last_error_line == (
        "ValueError: %s/labels/ghost.txt: a label without a picture in "
        "%s/images" % (tmp_path / "in", tmp_path / "in"))
    assert not (tmp_path / "out").exists()


def test_voc_objects_outside_the_classes_file_are_refused(run_morvell,
                                                          tmp_path):
    src = tmp_path / "in"
    make_sample_dataset.make_dataset(str(src), count=1, seed=2, objects=(3, 3))
    (tmp_path / "c.txt").write_text("nothing-here\n")
    r = run_morvell("--to", "yolo", "--classes", tmp_path / "c.txt", src,
                    tmp_path / "out", "1")
    assert r.returncode == 1
    first = voc_boxes(src / "Annotations/000001.xml")[0][0]
    assert r.last_error_line == (
        "ValueError: %s/Annotations/000001.xml: object 1 (\"%s\"): class "
        "'%s' is not among the classes (--classes %s)" % (
            src, first, first, tmp_path / "c.txt"))


def voc_annotation(objects):
    """A VOC annotation of (name, box) objects."""
    return make_sample_dataset.annotation_xml("x.jpg", 200, 100, objects)


@pytest.mark.parametrize("to", ["yolo", "coco"])
def test_every_split_of_a_voc_input_gets_the_same_class_ids(run_morvell,
                                                            tmp_path, to):
    # train holds cat and dog, val cat and zebra: each run takes its ids
    # from the whole input, so val's zebra is not given dog's id.
    src = tmp_path / "in"
    samples = {"t1": [("dog", (10, 10, 40, 40)), ("cat", (50, 10, 90, 40))],
               "v1": [("zebra", (10, 10, 40, 40)), ("cat", (50, 10, 90, 40))]}
    os.makedirs(str(src / "Annotations"))
    os.makedirs(str(src / "JPEGImages"))
    for name, objects in samples.items():
        (src / "Annotations" / (name + ".xml")).write_text(
            voc_annotation(objects))
        assert cv2.imwrite(str(src / "JPEGImages" / (name + ".jpg")),
                           noise(200, 100))
    (tmp_path / "train.txt").write_text("t1\n")
    (tmp_path / "val.txt").write_text("v1\n")
    ids = {}
    for split in ("train", "val"):
        out = tmp_path / split
        r = run_morvell("--to", to, src, out, "1", tmp_path / (split + ".txt"))
        assert r.returncode == 0, r.stderr
        assert r.classes_notice == (
            "morvell: classes: cat, dog, zebra (pin them with --classes "
            "FILE)\n")
        assert r.summary["tiles"] == 1 and r.errors == ""
        if to == "yolo":
            names = data_yaml_names(out / "data.yaml")
            lines = (out / "labels" / (split[0] + "1-0.txt")).read_text()
            ids[split] = [names[int(l.split()[0])] for l in lines.splitlines()]
        else:
            d = coco_checked(out / "annotations.json")
            names = [c["name"] for c in d["categories"]]
            ids[split] = [names[a["category_id"] - 1]
                          for a in d["annotations"]]
        assert names == ["cat", "dog", "zebra"]
    assert ids == {"train": ["dog", "cat"], "val": ["zebra", "cat"]}


@pytest.mark.parametrize("args,notice", [
    (("--to", "coco"), True),
    (("--to", "voc"), False),
    (("--to", "yolo", "--classes", "{c}"), False),
    (("--to", "yolo", "--quiet"), False),
])
def test_the_class_list_is_shown_only_where_it_was_read_off_the_input(
        run_morvell, tmp_path, args, notice):
    src = tmp_path / "in"
    make_sample_dataset.make_dataset(str(src), count=1, seed=2, objects=(3, 3))
    names = sorted({n for n, _ in voc_boxes(src / "Annotations/000001.xml")})
    (tmp_path / "c.txt").write_text("".join(n + "\n" for n in names))
    args = [a.format(c=tmp_path / "c.txt") for a in args]
    r = run_morvell(*args, src, tmp_path / "out", "2")
    assert r.returncode == 0, r.stderr
    assert r.classes_notice == ("morvell: classes: %s (pin them with "
                                "--classes FILE)\n" % ", ".join(names)
                                if notice else None)
    assert r.errors == ""
    if "--quiet" in args:
        assert r.stderr == ""


@pytest.mark.parametrize("args,message", [
    (("--from", "pascal"),
     "--from takes voc, yolo, coco, dota, yolo-obb or geojson, not 'pascal'"),
    (("--to", ""), "--to takes voc, yolo, coco, dota or yolo-obb, not ''"),
    (("--classes=",), "--classes needs a file name"),
])
def test_bad_format_options_are_usage_errors(run_morvell, tmp_path, args,
                                             message):
    r = run_morvell(*args, tmp_path / "in", tmp_path / "out", "2")
    assert r.returncode == 2
    assert r.errors == "morvell: %s\n" % message
    assert not (tmp_path / "out").exists()


def test_a_yolo_label_is_renamed_into_place_before_its_picture(
        morvell_bin, tmp_path, strace_env):
    # A picture without its label would be a background sample to a
    # trainer; a label without its picture is ignored.
    import subprocess
    env = strace_env
    make_sample_dataset.make_dataset(str(tmp_path / "in"), count=2, seed=3)
    trace = tmp_path / "trace"
    for jobs in ("1", "4"):
        out = tmp_path / ("out" + jobs)
        subprocess.run(["strace", "-f", "-e", "trace=rename,renameat,renameat2",
                        "-o", str(trace), morvell_bin, "--jobs", jobs, "--to",
                        "yolo", str(tmp_path / "in"), str(out), "2"],
                       check=True, stdout=subprocess.DEVNULL, env=env)
        # A call may be split into an "unfinished" line, which holds its
        # paths, and a "resumed" line; none of them fails here.
        targets = [re.findall(r'"([^"]*)"', l)[-1]
                   for l in trace.read_text().splitlines()
                   if re.search(r'rename\(.*"[^"]*"', l)]
        assert not [l for l in trace.read_text().splitlines() if "= -1" in l]
        tiles = [t for t in targets if not t.endswith("data.yaml")]
        assert len(tiles) >= 2 and len(tiles) % 2 == 0
        for label, picture in zip(tiles[::2], tiles[1::2]):
            assert label.endswith(".txt") and picture.endswith(".jpg")
            assert os.path.basename(label)[:-4] == \
                os.path.basename(picture)[:-4]


def write_pictures(root, files, label="0 0.5 0.5 0.4 0.4\n"):
    """Pictures at root/images/<file> (any extension), each with its label
    labels/<stem>.txt, and classes.txt."""
    for k, f in enumerate(files):
        p = os.path.join(str(root), "images", f)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        ok, data = cv2.imencode(".png" if f.lower().endswith(".png") else
                                ".jpg", noise(100, 100, k + 1))
        assert ok
        open(p, "wb").write(data.tobytes())
        l = os.path.join(str(root), "labels", os.path.splitext(f)[0] + ".txt")
        os.makedirs(os.path.dirname(l), exist_ok=True)
        open(l, "w").write(label)
    open(os.path.join(str(root), "classes.txt"), "w").write("x\n")


@pytest.mark.parametrize("files, names, tiles", [
    (["IMG_1.JPG", "b.Png", "c.JPEG", "sub/d.jpg"], None,
     ["IMG_1-0", "b-0", "c-0", "sub/d-0"]),
    (["IMG_1.JPG", "b.PNG"], "IMG_1\nb\n", ["IMG_1-0", "b-0"]),
])
def test_picture_extensions_are_taken_in_any_case(run_morvell, tmp_path,
                                                  files, names, tiles):
    write_pictures(tmp_path / "in", files)
    extra = []
    if names:
        (tmp_path / "names.txt").write_text(names)
        extra = [tmp_path / "names.txt"]
    r = run_morvell("--from", "yolo", "--to", "yolo", tmp_path / "in",
                    tmp_path / "out", "1", *extra)
    assert r.returncode == 0, r.stderr
    assert tree_files(tmp_path / "out") == ["data.yaml"] + sorted(
        ["images/%s.jpg" % t for t in tiles] +
        ["labels/%s.txt" % t for t in tiles])
    for t in tiles:
        assert (tmp_path / "out/labels" / (t + ".txt")).read_text() == \
            "0 0.500000 0.500000 0.400000 0.400000\n"


@pytest.mark.parametrize("files, first, second, sample", [
    (["a.jpg", "a.png"], "a.jpg", "a.png", "a"),
    (["b.jpg", "sub/a.JPG", "sub/a.jpeg"], "sub/a.JPG", "sub/a.jpeg", "sub/a"),
])
def test_two_pictures_of_one_stem_are_refused_before_anything_is_made(
        run_morvell, tmp_path, files, first, second, sample):
    write_pictures(tmp_path / "in", files)
    r = run_morvell("--from", "yolo", "--manifest", tmp_path / "m.csv",
                    tmp_path / "in", tmp_path / "out", "1")
    assert r.returncode == 1
    images = tmp_path / "in/images"
    assert r.last_error_line == (
        "ValueError: %s/%s and %s/%s are both sample '%s'" % (
            images, first, images, second, sample))
    assert not (tmp_path / "out").exists()
    assert not (tmp_path / "m.csv").exists()


def test_directory_loops_list_each_picture_once(run_morvell, tmp_path):
    write_pictures(tmp_path / "in", ["a.jpg", "sub/b.jpg"])
    for link, target in (("images/l1", "."), ("images/l2", "."),
                         ("images/sub/up", ".."), ("labels/l3", ".")):
        os.symlink(target, str(tmp_path / "in" / link))
    r = run_morvell("--from", "yolo", "--to", "yolo", tmp_path / "in",
                    tmp_path / "out", "1", timeout=60)
    assert r.returncode == 0, r.stderr
    assert tree_files(tmp_path / "out") == [
        "data.yaml", "images/a-0.jpg", "images/sub/b-0.jpg", "labels/a-0.txt",
        "labels/sub/b-0.txt"]
    assert len(r.stdout.splitlines()) == 2


# --- COCO output --------------------------------------------------------------

def coco_checked(path):
    """The dataset parsed by Python's json, its ids checked: dense from 1,
    every annotation's image and category known."""
    import json
    d = json.load(open(str(path), encoding="utf-8"))
    assert [i["id"] for i in d["images"]] == list(range(1, len(d["images"]) + 1))
    assert [a["id"] for a in d["annotations"]] == list(
        range(1, len(d["annotations"]) + 1))
    assert [c["id"] for c in d["categories"]] == list(
        range(1, len(d["categories"]) + 1))
    for a in d["annotations"]:
        assert 1 <= a["image_id"] <= len(d["images"])
        assert 1 <= a["category_id"] <= len(d["categories"])
        x, y, w, h = a["bbox"]
        assert w > 0 and h > 0 and a["iscrowd"] == 0
        if a["segmentation"]:  # the polygons' area, inside the box
            assert 0 < a["area"] <= w * h
        else:
            assert a["area"] == w * h
    return d


@pytest.mark.parametrize("recipe", RECIPES[:2])
def test_voc_to_coco_gives_the_boxes_of_voc_to_voc(run_morvell, tmp_path,
                                                   recipe):
    src = tmp_path / "in"
    make_sample_dataset.make_dataset(str(src), count=3, seed=13)
    flags = list(recipe) if recipe[0].startswith("--") else []
    splits = [] if flags else [recipe[0]]
    r = run_morvell(*flags, "--manifest", tmp_path / "m.csv", src,
                    tmp_path / "voc", *splits)
    assert r.returncode == 0, r.stderr
    r2 = run_morvell(*flags, "--to", "coco", "--jobs", "4", src,
                     tmp_path / "coco", *splits)
    assert r2.returncode == 0, r2.stderr
    assert tree_files(tmp_path / "coco") == ["annotations.json"] + [
        "images/" + f for f in sorted(os.listdir(str(tmp_path / "voc/JPEGImages")))]
    d = coco_checked(tmp_path / "coco/annotations.json")
    names = [c["name"] for c in d["categories"]]
    assert names == sorted(names)
    # Images in write order: the manifest's rows of the same recipe.
    rows = list(csv.DictReader(
        l for l in open(str(tmp_path / "m.csv")) if not l.startswith("#")))
    assert [i["file_name"] for i in d["images"]] == [
        row["tile"] + ".jpg" for row in rows]
    for image, row in zip(d["images"], rows):
        assert image["source"] == row["sample"]
        assert image["offset"] == [int(row["x1"]), int(row["y1"])]
        assert (image["width"], image["height"]) == (
            int(row["width"]), int(row["height"]))
        want = voc_boxes(tmp_path / "voc/Annotations" / (row["tile"] + ".xml"))
        got = [(names[a["category_id"] - 1],
                (a["bbox"][0], a["bbox"][1], a["bbox"][0] + a["bbox"][2],
                 a["bbox"][1] + a["bbox"][3]))
               for a in d["annotations"] if a["image_id"] == image["id"]]
        assert got == [(n, tuple(int(v) for v in b)) for n, b in want]


def test_coco_names_are_json_strings_python_reads(run_morvell, tmp_path):
    names = ['q"uote', "back\\slash", "tab\tand\x01ctl", "caf\u00e9 \u732b",
             "emoji \U0001f408", "slash/ <x>&"]
    (tmp_path / "c.txt").write_bytes(
        "".join(n + "\n" for n in names).encode("utf-8") + b"bad\xff\xfe\n")
    label = "".join("%d 0.5 0.5 0.5 0.5\n" % k for k in range(len(names)))
    write_yolo_dataset(tmp_path / "in", {"a": (noise(64, 64), label)})
    r = run_morvell("--from", "yolo", "--to", "coco", "--classes",
                    tmp_path / "c.txt", tmp_path / "in", tmp_path / "out", "1")
    assert r.returncode == 0, r.stderr
    d = coco_checked(tmp_path / "out/annotations.json")
    # Bytes that are not UTF-8 are read as the code points of their value.
    assert [c["name"] for c in d["categories"]] == names + ["bad\xff\xfe"]
    assert [a["category_id"] for a in d["annotations"]] == list(
        range(1, len(names) + 1))


def test_a_failed_run_writes_coco_for_the_tiles_it_left(run_morvell,
                                                        tmp_path):
    src = tmp_path / "in"
    make_sample_dataset.make_dataset(str(src), count=3, seed=17, objects=(4, 6))
    (src / "Annotations/000002.xml").write_text("<annotation><object>")
    (tmp_path / "names.txt").write_text("000001\n000002\n000003\n")
    for jobs in ("1", "4"):
        out = tmp_path / ("out" + jobs)
        r = run_morvell("--to", "coco", "--jobs", jobs, src, out, "2",
                        tmp_path / "names.txt")
        assert r.returncode == 1
        assert r.last_error_line.startswith("xml.etree.ElementTree.ParseError")
        d = coco_checked(out / "annotations.json")
        tiles = sorted(os.listdir(str(out / "images")))
        assert tiles and all(t.startswith("000001-") for t in tiles)
        assert sorted(i["file_name"] for i in d["images"]) == tiles
        assert not [f for f in os.listdir(str(out)) if f.startswith(".")]


def test_yolo_to_coco_keeps_subdirectories_and_empty_tiles(run_morvell,
                                                           tmp_path):
    write_yolo_dataset(tmp_path / "in",
                       {"train/0001": (noise(100, 100), "1 0.25 0.25 0.3 0.3\n"),
                        "val/0001": (noise(100, 100, 5), None)},
                       names=["x", "y"])
    r = run_morvell("--from", "yolo", "--to", "coco", "--keep-empty", "1",
                    tmp_path / "in", tmp_path / "out", "1")
    assert r.returncode == 0, r.stderr
    d = coco_checked(tmp_path / "out/annotations.json")
    assert sorted(i["file_name"] for i in d["images"]) == [
        "train/0001-0.jpg", "val/0001-0.jpg"]
    assert [(a["category_id"], a["bbox"]) for a in d["annotations"]] == [
        (2, [10, 10, 30, 30])]
    assert [c["name"] for c in d["categories"]] == ["x", "y"]


# --- COCO input ---------------------------------------------------------------

def write_coco_dataset(root, images, annotations, categories, beside=False):
    """images: [(id, file_name, picture)]; pictures under root/images, or
    beside the dataset file with `beside`."""
    import json
    for _, file_name, picture in images:
        p = os.path.join(str(root), "" if beside else "images", file_name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        assert cv2.imwrite(p, picture)
    d = {"images": [{"id": i, "file_name": f, "width": p.shape[1],
                     "height": p.shape[0]} for i, f, p in images],
         "annotations": annotations,
         "categories": [{"id": i, "name": n} for i, n in categories]}
    os.makedirs(str(root), exist_ok=True)
    with open(os.path.join(str(root), "annotations.json"), "w") as f:
        json.dump(d, f)


def ann(id, image_id, category_id, bbox, **extra):
    a = {"id": id, "image_id": image_id, "category_id": category_id,
         "bbox": bbox, "iscrowd": 0}
    a.update(extra)
    return a


@pytest.mark.parametrize("beside", [False, True])
def test_coco_to_voc_gives_back_the_source_boxes(run_morvell, tmp_path,
                                                 beside):
    write_coco_dataset(
        tmp_path / "in",
        [(7, "train/a.jpg", noise(200, 100)), (9, "b.png", noise(80, 80, 2))],
        [ann(1, 7, 3, [10, 20, 50, 30]), ann(2, 9, 1, [0, 0, 79, 79]),
         ann(5, 7, 1, [100.5, 10, 40, 40])],
        [(3, "dog"), (1, "cat")], beside=beside)
    r = run_morvell("--from", "coco", tmp_path / "in", tmp_path / "out", "1")
    assert r.returncode == 0, r.stderr
    assert voc_boxes(tmp_path / "out/Annotations/train/a-0.xml") == [
        ("dog", (10.0, 20.0, 60.0, 50.0)), ("cat", (100.0, 10.0, 140.0, 50.0))]
    assert voc_boxes(tmp_path / "out/Annotations/b-0.xml") == [
        ("cat", (0.0, 0.0, 79.0, 79.0))]
    # COCO to COCO numbers afresh, categories in id order.
    r = run_morvell("--from", "coco", "--to", "coco", tmp_path / "in",
                    tmp_path / "c", "1")
    assert r.returncode == 0, r.stderr
    d = coco_checked(tmp_path / "c/annotations.json")
    assert [c["name"] for c in d["categories"]] == ["cat", "dog"]
    assert [(a["image_id"], a["category_id"], a["bbox"])
            for a in d["annotations"]] == [
        (1, 2, [10, 20, 50, 30]), (1, 1, [100, 10, 40, 40]),
        (2, 1, [0, 0, 79, 79])]


def test_coco_json_option_and_crowds(run_morvell, tmp_path):
    write_coco_dataset(tmp_path / "in", [(1, "a.jpg", noise(100, 100))],
                       [ann(1, 1, 1, [10, 10, 30, 30]),
                        ann(2, 1, 1, [50, 50, 30, 30], iscrowd=1),
                        ann(3, 1, 1, [5, 5, 30, 30],
                            segmentation={"counts": [1, 2], "size": [9, 9]})],
                       [(1, "x")])
    os.rename(str(tmp_path / "in/annotations.json"), str(tmp_path / "d.json"))
    r = run_morvell("--from", "coco", "--coco-json", tmp_path / "d.json",
                    tmp_path / "in", tmp_path / "out", "1")
    assert r.returncode == 1
    assert r.last_error_line == (
        "ValueError: %s: $.annotations[1]: iscrowd 1 cannot be tiled "
        "(--skip-crowd drops it)" % (tmp_path / "d.json"))
    r = run_morvell("--from", "coco", "--coco-json", tmp_path / "d.json",
                    "--skip-crowd", tmp_path / "in", tmp_path / "out2", "1")
    assert r.returncode == 0, r.stderr
    assert voc_boxes(tmp_path / "out2/Annotations/a-0.xml") == [
        ("x", (10.0, 10.0, 40.0, 40.0))]


COCO_SETUP_ERRORS = [
    ("{\"images\": [}", "invalid JSON at byte 13: parse error at line 1, "
     "column 13: syntax error while parsing "
     "value - unexpected '}'; expected '[', '{', or a literal"),
    ({"images": [{"id": 1, "file_name": "/etc/a.jpg"}]},
     "$.images[0].file_name: '/etc/a.jpg' is an absolute path outside the "
     "dataset"),
    ({"images": [{"id": 1, "file_name": "x/../../a.jpg"}]},
     "$.images[0].file_name: 'x/../../a.jpg' has a '..' component and leaves "
     "the dataset"),
    ({"images": [{"id": 1, "file_name": "a.jpg"},
                 {"id": 1, "file_name": "b.jpg"}]},
     "$.images[1].id: duplicate id 1"),
    ({"images": [{"id": 1, "file_name": "a.jpg"}],
      "categories": [{"id": 1, "name": "x"}],
      "annotations": [{"id": 1, "image_id": 2, "category_id": 1,
                       "bbox": [0, 0, 1, 1]}]},
     "$.annotations[0].image_id: no image has id 2"),
    ({"images": [{"id": 1, "file_name": "a.jpg"}],
      "categories": [{"id": 1, "name": "x"}],
      "annotations": [{"id": 4, "image_id": 1, "category_id": 1,
                       "bbox": [0, 0, 1, 1]},
                      {"id": 4, "image_id": 1, "category_id": 1,
                       "bbox": [0, 0, 1, 1]}]},
     "$.annotations[1].id: duplicate id 4"),
    ({"images": [{"id": "1", "file_name": "a.jpg"}]},
     "$.images[0].id: is not a whole number: \"1\""),
    ({"images": {}}, "$.images: is not a list"),
]


@pytest.mark.parametrize("content,message", COCO_SETUP_ERRORS)
def test_coco_errors_of_the_whole_file_come_before_anything_is_made(
        run_morvell, tmp_path, content, message):
    import json
    (tmp_path / "in").mkdir()
    (tmp_path / "in/annotations.json").write_text(
        content if isinstance(content, str) else json.dumps(content))
    r = run_morvell("--from", "coco", tmp_path / "in", tmp_path / "out", "1")
    assert r.returncode == 1
    assert r.last_error_line == "ValueError: %s: %s" % (
        tmp_path / "in/annotations.json", message)
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("name,shown,char", [
    ("ca\x00t", "'ca\\x00t'", "U+0000"),
    ("ca\x01t", "'ca\\x01t'", "U+0001"),
    ("ca\ufffet", "'ca\ufffet'", "U+FFFE"),  # printed as it is
])
def test_category_names_xml_cannot_hold_are_refused_for_voc_output(
        run_morvell, tmp_path, name, shown, char):
    write_coco_dataset(tmp_path / "in", [(1, "a.jpg", noise(100, 100))],
                       [ann(1, 1, 4, [10, 10, 30, 30]),
                        ann(2, 1, 2, [50, 50, 30, 30])],
                       [(4, "dog"), (2, name)])
    r = run_morvell("--from", "coco", tmp_path / "in", tmp_path / "out", "1")
    assert r.returncode == 1
    assert r.last_error_line == (
        "ValueError: %s: $.categories[1].name: %s holds %s, which an XML "
        "annotation cannot hold (--to voc)" % (
            tmp_path / "in/annotations.json", shown, char))
    assert not (tmp_path / "out").exists()
    # JSON holds the name whole.
    r = run_morvell("--from", "coco", "--to", "coco", tmp_path / "in",
                    tmp_path / "c", "1")
    assert r.returncode == 0, r.stderr
    d = coco_checked(tmp_path / "c/annotations.json")
    assert [c["name"] for c in d["categories"]] == [name, "dog"]


@pytest.mark.parametrize("bad,message", [
    (ann(2, 2, 5, [0, 0, 10, 10]),
     "$.annotations[1].category_id: no category has id 5"),
    (ann(2, 2, 1, [0, 0, -1, 10]),
     "$.annotations[1].bbox: has a negative size: [0,0,-1,10]"),
    (ann(2, 2, 1, [0, 0, 10]), "$.annotations[1].bbox: is not [x, y, w, h]"),
])
def test_a_bad_coco_annotation_fails_its_image_after_the_earlier_tiles(
        run_morvell, tmp_path, bad, message):
    write_coco_dataset(tmp_path / "in", [(1, "a.jpg", noise(100, 100)),
                                         (2, "b.jpg", noise(100, 100, 6))],
                       [ann(1, 1, 1, [10, 10, 30, 30]), bad], [(1, "x")])
    r = run_morvell("--from", "coco", "--to", "coco", "--manifest",
                    tmp_path / "m.csv", tmp_path / "in", tmp_path / "out", "1")
    assert r.returncode == 1
    assert r.last_error_line == "ValueError: %s: %s" % (
        tmp_path / "in/annotations.json", message)
    assert tree_files(tmp_path / "out") == ["annotations.json",
                                            "images/a-0.jpg"]
    d = coco_checked(tmp_path / "out/annotations.json")
    assert [i["file_name"] for i in d["images"]] == ["a-0.jpg"]
    rows = [l for l in open(str(tmp_path / "m.csv")) if not l.startswith("#")]
    assert [row[0] for row in csv.reader(rows)][1:] == ["a-0"]


def test_a_missing_coco_picture_is_named_after_the_earlier_tiles(run_morvell,
                                                                 tmp_path):
    write_coco_dataset(tmp_path / "in", [(1, "a.jpg", noise(100, 100)),
                                         (2, "sub/b.jpg", noise(100, 100, 6)),
                                         (3, "c.jpg", noise(100, 100, 7))],
                       [ann(k, k, 1, [10, 10, 30, 30]) for k in (1, 2, 3)],
                       [(1, "x")])
    os.unlink(str(tmp_path / "in/images/sub/b.jpg"))
    for jobs in ("1", "4"):
        out = tmp_path / ("out" + jobs)
        r = run_morvell("--from", "coco", "--jobs", jobs, tmp_path / "in",
                        out, "1")
        assert r.returncode == 1
        assert r.last_error_line == (
            "FileNotFoundError: [Errno 2] No such file or directory: "
            "'%s/images/sub/b.jpg'" % (tmp_path / "in"))
        assert tree_files(out) == ["Annotations/a-0.xml", "JPEGImages/a-0.jpg"]


def _coco_into_itself(t):
    return ["--from", "coco", "--to", "coco", t / "coco", t / "coco"]


def _coco_json_of_the_output(t):
    shutil.copytree(str(t / "coco"), str(t / "out"))
    return ["--from", "coco", "--to", "coco", "--coco-json",
            t / "out/annotations.json", t / "coco", t / "out"]


def _yolo_into_itself(t):
    return ["--from", "yolo", "--to", "yolo", t / "yolo", t / "yolo"]


def _yolo_through_a_link(t):
    os.makedirs(str(t / "out"))
    os.symlink(str(t / "yolo/data.yaml"), str(t / "out/data.yaml"))
    return ["--from", "yolo", "--to", "yolo", t / "yolo", t / "out"]


@pytest.mark.parametrize("args, message", [
    (_coco_into_itself, "--to coco would overwrite the input file "
     "'{t}/coco/annotations.json', which is the output's annotations.json"),
    (_coco_json_of_the_output, "--to coco would overwrite the input file "
     "'{t}/out/annotations.json', which is the output's annotations.json"),
    (_yolo_into_itself, "--to yolo would overwrite the input file "
     "'{t}/yolo/data.yaml', which is the output's data.yaml"),
    (_yolo_through_a_link, "--to yolo would overwrite the input file "
     "'{t}/yolo/data.yaml', which is the output's data.yaml"),
])
def test_an_output_dataset_file_that_is_an_input_file_is_refused(
        run_morvell, tmp_path, args, message):
    make_sample_dataset.make_dataset(str(tmp_path / "voc"), count=2, seed=9)
    for f in ("coco", "yolo"):
        r = run_morvell("--quiet", "--to", f, tmp_path / "voc", tmp_path / f,
                        "1")
        assert r.returncode == 0, r.stderr
    argv = args(tmp_path)
    before = {f: (tmp_path / f).read_bytes() for f in tree_files(tmp_path)}
    r = run_morvell(*argv, "2")
    assert r.returncode == 2
    assert r.stderr == "morvell: %s\n" % message.format(t=tmp_path)
    assert {f: (tmp_path / f).read_bytes()
            for f in tree_files(tmp_path)} == before


def test_a_second_coco_run_into_one_output_is_refused(run_morvell, tmp_path):
    src = tmp_path / "in"
    make_sample_dataset.make_dataset(str(src), count=2, seed=11)
    (tmp_path / "train.txt").write_text("000001\n")
    (tmp_path / "val.txt").write_text("000002\n")
    out = tmp_path / "out"
    r = run_morvell("--to", "coco", src, out, "2", tmp_path / "train.txt")
    assert r.returncode == 0, r.stderr
    before = {f: (out / f).read_bytes() for f in tree_files(out)}
    r = run_morvell("--to", "coco", src, out, "2", tmp_path / "val.txt")
    assert r.returncode == 2
    assert r.stderr == (
        "morvell: --to coco would replace '%s/annotations.json' and lose the "
        "images it names: remove it, or write to another OUT_DIR\n" % out)
    assert {f: (out / f).read_bytes() for f in tree_files(out)} == before
    # Without it, the run goes; its file names its own tiles.
    os.unlink(str(out / "annotations.json"))
    r = run_morvell("--to", "coco", src, out, "2", tmp_path / "val.txt")
    assert r.returncode == 0, r.stderr
    d = coco_checked(out / "annotations.json")
    assert d["images"] and all(i["source"] == "000002" for i in d["images"])


@pytest.mark.parametrize("src_format", ["voc", "yolo", "coco"])
@pytest.mark.parametrize("dst_format", ["voc", "yolo", "coco"])
@pytest.mark.parametrize("recipe", [("2",), ("--tile-size", "96")])
def test_every_pair_of_formats_gives_the_same_tiles(run_morvell, tmp_path,
                                                    src_format, dst_format,
                                                    recipe):
    # One dataset in each format: made from VOC by morvell on one tile.
    src = tmp_path / "voc"
    make_sample_dataset.make_dataset(str(src), count=2, width=200, height=150,
                                     seed=21)
    if src_format != "voc":
        r = run_morvell("--to", src_format, src, tmp_path / src_format, "1")
        assert r.returncode == 0, r.stderr
        # Tile names gain "-0": the sample names of the converted dataset.
    flags = list(recipe) if recipe[0].startswith("--") else []
    splits = [] if flags else [recipe[0]]

    def manifest_rows(to, out):
        r = run_morvell(*flags, "--from", src_format, "--to", to,
                        "--manifest", tmp_path / (to + ".csv"),
                        tmp_path / src_format, out, *splits)
        assert r.returncode == 0, r.stderr
        return [(row["tile"], row["x1"], row["y1"], row["x2"], row["y2"],
                 row["boxes"]) for row in csv.DictReader(
            l for l in open(str(tmp_path / (to + ".csv")))
            if not l.startswith("#"))]

    rows = manifest_rows(dst_format, tmp_path / "out")
    assert rows and all(int(row[-1]) > 0 for row in rows)
    # The tiles and their box counts are those of the same input to VOC.
    if dst_format != "voc":
        assert rows == manifest_rows("voc", tmp_path / "as_voc")
    pictures = {"voc": "JPEGImages"}.get(dst_format, "images")
    assert sorted(os.listdir(str(tmp_path / "out" / pictures))) == sorted(
        row[0] + ".jpg" for row in rows)


# --- polygons -------------------------------------------------------------------

def test_polygons_are_clipped_to_each_tile_in_every_output(run_morvell,
                                                           tmp_path):
    # A triangle over the left and right halves of a 200x100 picture:
    # (40, 20), (160, 20), (40, 80); 2 x 2 grid of 100x50 tiles.
    line = "0 0.2 0.2 0.8 0.2 0.2 0.8\n"
    write_yolo_dataset(tmp_path / "in", {"a": (noise(200, 100), line)},
                       names=["tri"])
    r = run_morvell("--from", "yolo", "--to", "yolo", tmp_path / "in",
                    tmp_path / "y", "2")
    assert r.returncode == 0, r.stderr
    labels = tmp_path / "y/labels"
    got = {f: (labels / f).read_text() for f in sorted(os.listdir(str(labels)))}
    # Tile 0 (0..100 x 0..50): the triangle cut at x = 100 and y = 50.
    # Tile 1 (100..200 x 0..50): the tip, cut at x = 100.
    # Tile 2 (0..100 x 50..100): the lower part, cut at y = 50.
    # Tile 3 misses it: the hypotenuse passes above (100, 50).
    assert sorted(got) == ["a-0.txt", "a-1.txt", "a-2.txt"]

    def points(text, w, h):
        f = [float(v) for v in text.split()[1:]]
        return [(round(f[k] * w, 3), round(f[k + 1] * h, 3))
                for k in range(0, len(f), 2)]

    def area(p):
        return abs(sum(p[k][0] * p[(k + 1) % len(p)][1] -
                       p[(k + 1) % len(p)][0] * p[k][1]
                       for k in range(len(p)))) / 2

    tri = [(40, 20), (160, 20), (40, 80)]
    parts = {f: points(t, 100, 50) for f, t in got.items()}
    # Each part is inside its tile; together they are the triangle.
    for p in parts.values():
        assert all(0 <= x <= 100 and 0 <= y <= 50 for x, y in p)
    assert abs(sum(area(p) for p in parts.values()) - area(tri)) < 0.05
    assert abs(area(parts["a-1.txt"]) - 0.5 * 60 * 30) < 0.05

    r = run_morvell("--from", "yolo", "--to", "coco", tmp_path / "in",
                    tmp_path / "c", "2")
    assert r.returncode == 0, r.stderr
    d = coco_checked(tmp_path / "c/annotations.json")
    for a in d["annotations"]:
        seg = a["segmentation"][0]
        p = [(seg[k], seg[k + 1]) for k in range(0, len(seg), 2)]
        assert abs(a["area"] - area(p)) < 0.01
        x, y, w, h = a["bbox"]
        assert (x, y) == (int(min(q[0] for q in p)), int(min(q[1] for q in p)))

    r = run_morvell("--from", "yolo", tmp_path / "in", tmp_path / "v", "2")
    assert r.returncode == 0, r.stderr
    assert voc_boxes(tmp_path / "v/Annotations/a-1.xml") == [
        ("tri", (0.0, 20.0, 60.0, 50.0))]

    # Under --min-visibility the polygon's area decides: tile 0 holds half
    # of it (1800 of 3600), though only a quarter of its bounds (1800 of
    # 7200); the tip and the lower part a quarter each.
    r = run_morvell("--from", "yolo", "--to", "yolo", "--min-visibility",
                    "0.5", tmp_path / "in", tmp_path / "mv", "2")
    assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(str(tmp_path / "mv/labels"))) == ["a-0.txt"]


def test_coco_segmentation_polygons_reach_yolo(run_morvell, tmp_path):
    write_coco_dataset(
        tmp_path / "in", [(1, "a.jpg", noise(100, 100))],
        [ann(1, 1, 1, [10, 10, 80, 80],
             segmentation=[[10, 10, 90, 10, 90, 90, 10, 90]])],
        [(1, "sq")])
    r = run_morvell("--from", "coco", "--to", "yolo", tmp_path / "in",
                    tmp_path / "out", "1")
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "out/labels/a-0.txt").read_text() == \
        "0 0.100000 0.100000 0.900000 0.100000 0.900000 0.900000 " \
        "0.100000 0.900000\n"
