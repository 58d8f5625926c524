"""morvell.Dataset against the program: for a table of recipes its tiles,
their rectangles and boxes are those the program writes, and its pixels
the source's decoded region; it pickles for a DataLoader's workers; bad
arguments raise host exceptions that say what is wrong."""
import pickle
import subprocess
import xml.etree.ElementTree as ET

import cv2
import numpy as np
import pytest

import make_sample_dataset
import morvell
from test_recipes import read_manifest


@pytest.fixture(scope="module")
def sources(tmp_path_factory, morvell_bin):
    """The same samples as VOC, YOLO and COCO datasets (the last two made
    by the program at splits 1), pictures of odd sizes so that every edge
    policy has work."""
    base = tmp_path_factory.mktemp("dataset")
    voc = base / "voc"
    make_sample_dataset.make_dataset(str(voc), count=3, width=641,
                                     height=479, seed=5, objects=(3, 7))
    out = {"voc": voc}
    for layout in ("yolo", "coco"):
        proc = subprocess.run(
            [morvell_bin, "--to", layout, str(voc), str(base / layout), "1"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        assert proc.returncode == 0, proc.stderr.decode()
        out[layout] = base / layout
    return out


# (id, input layout, the program's options, its SPLITS or None, keywords)
RECIPES = [
    ("grid", "voc", [], 3, dict(splits=3)),
    ("grid-overlap-pad", "voc", ["--overlap", "30px", "--edge", "pad"], 2,
     dict(splits=2, overlap="30px", edge="pad")),
    ("size-shift", "voc", ["--tile-size", "200", "--overlap", "0.2"], None,
     dict(tile_size=200, overlap=0.2)),
    ("size-pad", "voc", ["--tile-size", "256x160", "--edge", "pad",
                         "--pad-value", "114"], None,
     dict(tile_size=(256, 160), edge="pad", pad_value=114)),
    ("size-partial", "voc", ["--tile-size", "300", "--edge", "partial"], None,
     dict(tile_size=300, edge="partial")),
    ("size-drop", "voc", ["--tile-size", "300", "--overlap", "0.1", "--edge",
                          "drop"], None,
     dict(tile_size=300, overlap=0.1, edge="drop")),
    ("visibility", "voc", ["--tile-size", "200", "--min-visibility", "0.5"],
     None, dict(tile_size=200, min_visibility=0.5)),
    ("visibility-difficult", "voc",
     ["--tile-size", "200", "--min-visibility", "0.6", "--cut-boxes",
      "difficult"], None,
     dict(tile_size=200, min_visibility=0.6, cut_boxes="difficult")),
    ("keep-empty-seed", "voc", ["--tile-size", "160", "--keep-empty", "0.4",
                                "--seed", "11"], None,
     dict(tile_size=160, keep_empty=0.4, seed=11)),
    ("keep-empty-all", "voc", ["--keep-empty", "1"], 4,
     dict(splits=4, keep_empty=1)),
    ("yolo", "yolo", ["--tile-size", "200", "--overlap", "0.2",
                      "--keep-empty", "0.5"], None,
     dict(tile_size=200, overlap=0.2, keep_empty=0.5)),
    ("coco", "coco", ["--tile-size", "256", "--edge", "pad"], None,
     dict(tile_size=256, edge="pad")),
]


def voc_objects(path):
    """(name, xmin, ymin, xmax, ymax, difficult) of each object."""
    out = []
    for o in ET.parse(str(path)).getroot().iter("object"):
        b = o.find("bndbox")
        d = o.find("difficult")
        out.append((o.findtext("name"),) +
                   tuple(int(b.findtext(k))
                         for k in ("xmin", "ymin", "xmax", "ymax")) +
                   (d is not None and d.text == "1",))
    return out


def source_picture(root, layout, sample):
    folder = "JPEGImages" if layout == "voc" else "images"
    return cv2.imread(str(root / folder / (sample + ".jpg")))


def region(img, rect, pad):
    """The tile `rect` of img, pad pixels `pad` past its edges."""
    x1, y1, x2, y2 = (int(v) for v in rect)
    tile = np.full((y2 - y1, x2 - x1, 3), pad, np.uint8)
    part = img[y1:y2, x1:x2]
    tile[:part.shape[0], :part.shape[1]] = part
    return tile


@pytest.mark.parametrize("layout, args, splits, recipe",
                         [r[1:] for r in RECIPES], ids=[r[0] for r in RECIPES])
def test_tiles_boxes_and_pixels_are_the_programs(sources, morvell_bin,
                                                  tmp_path, layout, args,
                                                  splits, recipe):
    root = sources[layout]
    out, manifest = tmp_path / "out", tmp_path / "m.csv"
    proc = subprocess.run(
        [morvell_bin, "--from", layout, "--to", "voc", "--manifest",
         str(manifest), *args, str(root), str(out)] +
        ([str(splits)] if splits else []),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode()
    rows = read_manifest(manifest)[1]

    ds = morvell.Dataset(root, layout=layout, **recipe)
    assert len(ds) == len(rows) > 0
    got = [ds[i] for i in range(len(ds))]
    assert ([(t["tile"], t["sample"], tuple(t["rect"])) for t in got] ==
            [(r["tile"], r["sample"],
              tuple(int(r[k]) for k in ("x1", "y1", "x2", "y2")))
             for r in rows])
    pad = recipe.get("pad_value", 0)
    pictures = {}
    for t in got:
        want = voc_objects(out / "Annotations" / (t["tile"] + ".xml"))
        assert t["boxes"].dtype == np.float32 and t["boxes"].shape == (
            len(want), 4)
        assert t["labels"].dtype == np.int64
        assert t["difficult"].dtype == np.bool_
        mine = [(ds.classes[c],) + tuple(int(v) for v in b) + (bool(d),)
                for b, c, d in zip(t["boxes"], t["labels"], t["difficult"])]
        assert mine == want, t["tile"]
        if t["sample"] not in pictures:
            pictures[t["sample"]] = source_picture(root, layout, t["sample"])
        image = t["image"]
        assert image.dtype == np.uint8 and image.flags.c_contiguous
        np.testing.assert_array_equal(
            image, region(pictures[t["sample"]], t["rect"], pad),
            err_msg=t["tile"])
    if any(r["empty"] == "1" for r in rows):
        assert any(len(t["boxes"]) == 0 for t in got)


def test_rgb_gives_the_channels_reversed(sources):
    bgr = morvell.Dataset(sources["voc"], tile_size=300)
    rgb = morvell.Dataset(sources["voc"], tile_size=300, rgb=True)
    for i in (0, len(bgr) - 1):
        np.testing.assert_array_equal(rgb[i]["image"],
                                      bgr[i]["image"][:, :, ::-1])
        np.testing.assert_array_equal(rgb[-1 - i]["boxes"],
                                      bgr[-1 - i]["boxes"])


def test_a_pickled_dataset_needs_neither_its_labels_nor_a_new_index(
        sources, tmp_path):
    # A copy of the dataset whose labels are removed once it is indexed:
    # the restored object reads only the pictures.
    import shutil
    root = tmp_path / "in"
    shutil.copytree(str(sources["voc"]), str(root))
    ds = morvell.Dataset(root, tile_size=200, overlap=0.2, keep_empty=0.3,
                         seed=4, rgb=True)
    data = pickle.dumps(ds)
    shutil.rmtree(str(root / "Annotations"))
    back = pickle.loads(data)
    assert len(back) == len(ds) and back.classes == ds.classes
    for i in range(len(ds)):
        a, b = ds[i], back[i]
        assert a.keys() == b.keys()
        for k in a:
            np.testing.assert_array_equal(a[k], b[k])


def test_a_dataloader_with_two_workers_gives_each_tile_once(sources):
    torch = pytest.importorskip("torch")
    ds = morvell.Dataset(sources["voc"], tile_size=200, overlap=0.2,
                         keep_empty=1)
    # spawn: the workers get the Dataset pickled, not inherited.
    loader = torch.utils.data.DataLoader(
        ds, batch_size=None, shuffle=False, num_workers=2,
        multiprocessing_context="spawn")
    seen = [item for item in loader]
    assert sorted(t["tile"] for t in seen) == sorted(
        ds[i]["tile"] for i in range(len(ds)))
    assert len({t["tile"] for t in seen}) == len(ds)
    at = {ds[i]["tile"]: i for i in range(len(ds))}
    for t in seen:
        alone = ds[at[t["tile"]]]
        for k in ("image", "boxes", "labels", "difficult", "rect"):
            np.testing.assert_array_equal(t[k].numpy(), alone[k])
        assert t["sample"] == alone["sample"]


@pytest.mark.parametrize("kwargs, error, words", [
    (dict(tile_size=200, layout="pascal"), ValueError,
     "layout must be 'voc', 'yolo', 'coco', 'dota' or 'yolo-obb'"),
    (dict(), TypeError, "takes one of tile_size"),
    (dict(tile_size=200, splits=2), TypeError, "takes one of tile_size"),
    (dict(tile_size=0), ValueError, "tile_size must be whole pixels"),
    (dict(tile_size=200, overlap=1.5), ValueError, "overlap must be"),
    (dict(tile_size=200, edge="wrap"), ValueError, "edge must be"),
    (dict(tile_size=200, pad_value=3), ValueError, "pad_value needs edge"),
    (dict(tile_size=200, min_visibility=0), ValueError,
     "min_visibility must be"),
    (dict(tile_size=200, cut_boxes="difficult"), ValueError,
     "needs min_visibility"),
    (dict(tile_size=200, keep_empty=1.5), ValueError,
     "keep_empty must be a fraction"),
    (dict(tile_size=200, keep_empty="all"), TypeError,
     "keep_empty must be a real number"),
    (dict(tile_size=200, seed=-1), ValueError, "seed must be a whole number"),
    (dict(tile_size=200, seed=1.5), TypeError, "seed must be an integer"),
    (dict(tile_size=200, classes=3), TypeError, "expected str"),
    (dict(tile_size=200, classes="/nonexistent/classes.txt"),
     FileNotFoundError, "classes.txt"),
])
def test_bad_keywords_raise_clear_exceptions(sources, kwargs, error, words):
    with pytest.raises(error) as e:
        morvell.Dataset(sources["voc"], **kwargs)
    assert words in str(e.value)


def test_a_missing_root_or_layout_folder_is_named(sources, tmp_path):
    with pytest.raises(FileNotFoundError) as e:
        morvell.Dataset(tmp_path / "nowhere", tile_size=200)
    assert "nowhere" in str(e.value)
    # A VOC folder read as YOLO: its images folder is missing.
    with pytest.raises(FileNotFoundError) as e:
        morvell.Dataset(sources["voc"], layout="yolo", tile_size=200)
    assert "images" in str(e.value)


def test_a_missing_picture_is_named(sources, tmp_path):
    import shutil
    root = tmp_path / "in"
    shutil.copytree(str(sources["voc"]), str(root))
    (root / "JPEGImages" / "000002.jpg").unlink()
    with pytest.raises(ValueError) as e:
        morvell.Dataset(root, tile_size=200)
    assert "000002.jpg" in str(e.value) and "missing" in str(e.value)


def test_indices_beyond_the_tiles_raise_index_error(sources):
    ds = morvell.Dataset(sources["voc"], splits=2)
    assert ds[-1]["tile"] == ds[len(ds) - 1]["tile"]
    for i in (len(ds), -len(ds) - 1):
        with pytest.raises(IndexError):
            ds[i]
    with pytest.raises(TypeError):
        ds["0"]
    with pytest.raises(ValueError):
        pickle.loads(pickle.dumps(ds)).__class__._restore(b"not a state")


@pytest.mark.parametrize("encoding", [
    (".jpg", [cv2.IMWRITE_JPEG_PROGRESSIVE, 1]),
    (".jpg", [cv2.IMWRITE_JPEG_RST_INTERVAL, 3]),
    (".png", []),  # PNG bytes under .jpg: decoded whole by OpenCV
    ("grey", []),
], ids=["progressive", "restarts", "png-bytes", "grey"])
def test_pixels_are_the_source_region_for_every_kind_of_picture(
        sources, tmp_path, encoding):
    import shutil
    root = tmp_path / "in"
    shutil.copytree(str(sources["voc"]), str(root))
    ext, params = encoding
    for path in (root / "JPEGImages").iterdir():
        img = cv2.imread(str(path))
        if ext == "grey":
            ok, data = cv2.imencode(".jpg", cv2.cvtColor(img,
                                                         cv2.COLOR_BGR2GRAY))
        else:
            ok, data = cv2.imencode(ext, img, params)
        path.write_bytes(data.tobytes())
    ds = morvell.Dataset(root, tile_size=(200, 150), overlap=0.2, edge="pad",
                         pad_value=7, keep_empty=1)
    pictures = {}
    for i in range(len(ds)):
        t = ds[i]
        if t["sample"] not in pictures:
            pictures[t["sample"]] = source_picture(root, "voc", t["sample"])
        np.testing.assert_array_equal(
            t["image"], region(pictures[t["sample"]], t["rect"], 7),
            err_msg=t["tile"])
