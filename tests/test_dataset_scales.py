"""morvell.Dataset with scales against the program's --scales: its tiles,
names, rectangles, boxes and pixels are those the program writes, for
several input formats; it pickles and reads from several threads with
its scaled pictures kept; bad scales and pictures the program cannot
scale are refused."""
import csv
import pickle
import random
import subprocess
import threading

import cv2
import numpy as np
import pytest

import morvell
from test_dataset import sources, voc_objects  # noqa: F401 (a fixture)


# (id, input layout, the program's options, its SPLITS or None, keywords)
RECIPES = [
    ("voc-size-keep-empty", "voc",
     ["--scales", "0.5,1", "--tile-size", "200", "--overlap", "0.2",
      "--keep-empty", "0.4", "--seed", "11"], None,
     dict(scales=(0.5, 1), tile_size=200, overlap=0.2, keep_empty=0.4,
          seed=11)),
    ("voc-grid-pad-difficult", "voc",
     ["--scales", "1.5,0.5", "--overlap", "30px", "--edge", "pad",
      "--pad-value", "9", "--min-visibility", "0.6", "--cut-boxes",
      "difficult"], 2,
     dict(scales="1.5,0.5", splits=2, overlap="30px", edge="pad",
          pad_value=9, min_visibility=0.6, cut_boxes="difficult")),
    ("yolo", "yolo",
     ["--scales", "0.5,1", "--tile-size", "256", "--keep-empty", "0.5"],
     None, dict(scales=[0.5, 1], tile_size=256, keep_empty=0.5)),
    ("coco", "coco",
     ["--scales", "0.5,1", "--tile-size", "256", "--edge", "pad",
      "--min-visibility", "0.5"], None,
     dict(scales=(0.5, 1.0), tile_size=256, edge="pad", min_visibility=0.5)),
]


def manifest_rows(path):
    lines = [l for l in path.read_text().splitlines()
             if not l.startswith("#")]
    return list(csv.DictReader(lines))


@pytest.mark.parametrize("layout, args, splits, recipe",
                         [r[1:] for r in RECIPES], ids=[r[0] for r in RECIPES])
def test_tiles_boxes_and_pixels_are_the_programs_written_tiles(
        sources, morvell_bin, tmp_path, layout, args, splits, recipe):
    root = sources[layout]
    out, manifest = tmp_path / "out", tmp_path / "m.csv"
    # PNG tiles: the program's pixels as it cut them.
    proc = subprocess.run(
        [morvell_bin, "--from", layout, "--to", "voc", "--tile-format", "png",
         "--manifest", str(manifest), *args, str(root), str(out)] +
        ([str(splits)] if splits else []),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode()
    rows = manifest_rows(manifest)
    assert {r["scale"] for r in rows} == set(args[1].split(","))

    ds = morvell.Dataset(root, layout=layout, **recipe)
    assert len(ds) == len(rows) > 0
    got = [ds[i] for i in range(len(ds))]
    assert ([(t["tile"], t["sample"], tuple(t["rect"]), t["scale"])
             for t in got] ==
            [(r["tile"], r["sample"],
              tuple(int(r[k]) for k in ("x1", "y1", "x2", "y2")),
              float(r["scale"])) for r in rows])
    for t in got:
        want = voc_objects(out / "Annotations" / (t["tile"] + ".xml"))
        assert t["boxes"].dtype == np.float32
        mine = [(ds.classes[c],) + tuple(int(v) for v in b) + (bool(d),)
                for b, c, d in zip(t["boxes"], t["labels"], t["difficult"])]
        assert mine == want, t["tile"]
        written = cv2.imread(str(out / "JPEGImages" / (t["tile"] + ".png")))
        assert t["image"].dtype == np.uint8 and t["image"].flags.c_contiguous
        np.testing.assert_array_equal(t["image"], written, err_msg=t["tile"])
    if any(r["empty"] == "1" for r in rows):
        assert any(len(t["boxes"]) == 0 for t in got)
    if recipe.get("cut_boxes") == "difficult":
        assert any(t["difficult"].any() for t in got)


def test_scales_of_1_give_the_single_scale_dataset(sources):
    plain = morvell.Dataset(sources["voc"], tile_size=200, keep_empty=0.5)
    for scales in (1, (1,), "1"):
        ds = morvell.Dataset(sources["voc"], tile_size=200, keep_empty=0.5,
                             scales=scales)
        assert len(ds) == len(plain)
        for i in (0, len(ds) - 1):
            a, b = plain[i], ds[i]
            assert a.keys() == b.keys() and "scale" not in b
            for k in a:
                np.testing.assert_array_equal(a[k], b[k])


def test_a_pickled_scaled_dataset_reads_the_same_tiles(sources):
    ds = morvell.Dataset(sources["voc"], tile_size=200, overlap=0.2,
                         keep_empty=0.3, seed=4, rgb=True, scales=(1.5, 0.5))
    back = pickle.loads(pickle.dumps(ds))
    assert len(back) == len(ds) and back.classes == ds.classes
    # Read out of order, so that each side decodes and resizes afresh.
    for i in list(range(len(ds)))[::-3]:
        a, b = ds[i], back[i]
        assert a.keys() == b.keys()
        for k in a:
            np.testing.assert_array_equal(a[k], b[k])


def test_eight_threads_reading_in_any_order_get_each_tiles_own_pixels(
        sources):
    ds = morvell.Dataset(sources["voc"], tile_size=160, keep_empty=1,
                         scales=(0.5, 1, 1.25))
    want = [morvell.Dataset(sources["voc"], tile_size=160, keep_empty=1,
                            scales=(0.5, 1, 1.25))[i]["image"]
            for i in range(len(ds))]
    start = threading.Barrier(8)
    errors = []

    def run(seed):
        try:
            order = list(range(len(ds)))
            random.Random(seed).shuffle(order)
            start.wait()
            for i in order:
                np.testing.assert_array_equal(ds[i]["image"], want[i])
        except BaseException as e:  # reported below, in the main thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors[0]


@pytest.mark.parametrize("scales, error, message", [
    ((0, 1), ValueError,
     "Dataset(): scales takes scales S with 0 < S < 10, separated by "
     "commas, none repeated, not '0,1': '0' is not such a scale"),
    ("0.5,0.50", ValueError,
     "Dataset(): scales takes scales S with 0 < S < 10, separated by "
     "commas, none repeated, not '0.5,0.50': 0.5 is given twice"),
    ((), ValueError,
     "Dataset(): scales takes scales S with 0 < S < 10, separated by "
     "commas, none repeated, not '': an empty scale"),
    ([0.5, True], TypeError,
     "Dataset(): scales[1] must be a real number, not bool"),
    ({0.5}, TypeError,
     "Dataset(): scales must be a scale, a sequence of scales or the "
     "program's text ('0.5,1'), not set"),
])
def test_bad_scales_raise_clear_exceptions(sources, scales, error, message):
    with pytest.raises(error) as e:
        morvell.Dataset(sources["voc"], tile_size=200, scales=scales)
    assert str(e.value) == message


def test_a_tiff_picture_is_refused_at_other_scales_as_the_program_does(
        morvell_bin, tmp_path):
    root = tmp_path / "in"
    (root / "images").mkdir(parents=True)
    (root / "labels").mkdir()
    cv2.imwrite(str(root / "images" / "a.tif"),
                np.full((100, 200, 3), 90, np.uint8))
    (root / "labels" / "a.txt").write_text("0 0.5 0.5 0.2 0.2\n")
    proc = subprocess.run(
        [morvell_bin, "--from", "yolo", "--scales", "0.5,1", str(root),
         str(tmp_path / "out"), "1"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    says = ("a.tif: a TIFF picture is read a window at a time and cannot be "
            "tiled at other scales (--scales)")
    assert proc.returncode != 0 and says in proc.stderr.decode()
    with pytest.raises(ValueError) as e:
        morvell.Dataset(root, layout="yolo", splits=1, scales=(0.5, 1))
    assert str(e.value).endswith(says)
    # At scale 1 alone both read it.
    assert len(morvell.Dataset(root, layout="yolo", splits=1, scales=1)) == 1
