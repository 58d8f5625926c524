"""The scales keyword of tile_rects and slice against the program's
--scales: the tiles of each scale in the program's order and its manifest's
rectangles, the pixels of its written tiles, the resize of any picture
slice takes, and bad scales refused in the program's words."""
import csv
import subprocess

import cv2
import numpy as np
import pytest

import make_sample_dataset
import morvell


# (the program's options, its SPLITS or None, the recipe as keywords)
RECIPES = [
    (["--tile-size", "200", "--overlap", "0.2"], None,
     dict(tile_size=200, overlap=0.2)),
    (["--tile-size", "256x160", "--overlap", "40px", "--edge", "pad",
      "--pad-value", "114"], None,
     dict(tile_size=(256, 160), overlap=40, edge="pad", pad_value=114)),
    (["--tile-size", "300", "--overlap", "0.1", "--edge", "drop"], None,
     dict(tile_size=300, overlap="0.1", edge="drop")),
    ([], 3, dict(splits=3)),
    (["--overlap", "30px", "--edge", "pad"], 2,
     dict(splits=2, overlap="30px", edge="pad")),
]

# (--scales's text, the same as the keyword): shrinking and growing, out
# of order, and one scale that is not 1.
SCALES = [
    ("0.5,1", (0.5, 1)),
    ("1.5,0.25,1", [1.5, 0.25, 1.0]),
    ("0.7", 0.7),
]


def manifest_rows(path):
    lines = [l for l in path.read_text().splitlines()
             if not l.startswith("#")]
    return list(csv.DictReader(lines))


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    root = tmp_path_factory.mktemp("api_scales") / "in"
    make_sample_dataset.make_dataset(str(root), count=2, width=641,
                                     height=479, seed=5, objects=(3, 7))
    return root


def run_program(morvell_bin, source, base, args, splits):
    """The program's run with every tile written as PNG, so that its
    pixels are the resized picture's exactly; its output and manifest
    rows."""
    out, manifest = base / "out", base / "m.csv"
    proc = subprocess.run(
        [morvell_bin, "--keep-empty", "1", "--tile-format", "png",
         "--manifest", str(manifest), *args, str(source), str(out)] +
        ([str(splits)] if splits else []),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode()
    return out, manifest_rows(manifest)


@pytest.mark.parametrize("text, scales", SCALES, ids=[s for s, _ in SCALES])
@pytest.mark.parametrize("args, splits, recipe", RECIPES,
                         ids=[" ".join(a) + (" %d" % s if s else "")
                              for a, s, _ in RECIPES])
def test_tile_rects_and_slice_give_the_programs_tiles_at_each_scale(
        morvell_bin, source, tmp_path, text, scales, args, splits, recipe):
    out, rows = run_program(morvell_bin, source, tmp_path,
                            ["--scales", text] + args, splits)
    order = [float(s) for s in text.split(",")]
    by_sample = {}
    for row in rows:
        by_sample.setdefault(row["sample"], []).append(row)
    assert len(by_sample) == 2
    for sample, tiles in by_sample.items():
        w, h = int(tiles[0]["source_width"]), int(tiles[0]["source_height"])
        want = np.array([[int(t[k]) for k in ("x1", "y1", "x2", "y2")] +
                         [order.index(float(t["scale"]))] for t in tiles],
                        dtype=np.int64)
        rects = morvell.tile_rects(w, h, scales=scales, **recipe)
        assert rects.dtype == np.int64 and rects.shape == (len(tiles), 5)
        np.testing.assert_array_equal(rects, want)
        img = cv2.imread(str(source / "JPEGImages" / (sample + ".jpg")))
        pictures, slice_rects = morvell.slice(img, scales=scales, **recipe)
        np.testing.assert_array_equal(slice_rects, want)
        assert len(pictures) == len(tiles)
        for picture, t in zip(pictures, tiles):
            written = cv2.imread(str(out / "JPEGImages" / (t["tile"] +
                                                          ".png")))
            np.testing.assert_array_equal(picture, written, err_msg=t["tile"])


@pytest.mark.parametrize("scales", [1, (1,), [1.0], "1", None])
def test_scales_of_1_give_the_single_scale_form(scales):
    for recipe in (dict(tile_size=200, overlap=0.2), dict(splits=3)):
        plain = morvell.tile_rects(641, 479, **recipe)
        np.testing.assert_array_equal(
            morvell.tile_rects(641, 479, scales=scales, **recipe), plain)
        img = np.zeros((479, 641, 3), np.uint8)
        tiles, rects = morvell.slice(img, scales=scales, **recipe)
        np.testing.assert_array_equal(rects, plain)
        assert all(np.shares_memory(t, img) for t in tiles)


def resized(img, scale):
    """img resized as --scales resizes a picture, by OpenCV's Python
    binding: round half away from zero, area to shrink, bilinear to
    grow."""
    h, w = img.shape[:2]
    size = (max(1, int(np.floor(w * scale + 0.5))),
            max(1, int(np.floor(h * scale + 0.5))))
    out = cv2.resize(img, size, interpolation=cv2.INTER_AREA if scale < 1
                     else cv2.INTER_LINEAR)
    return out.reshape(out.shape[:2] + img.shape[2:])


@pytest.mark.parametrize("img", [
    np.random.default_rng(1).integers(0, 256, (479, 641, 3), np.uint8),
    np.random.default_rng(2).random((479, 641)).astype(np.float32),
    np.random.default_rng(3).integers(0, 65536, (479, 641, 3),
                                      np.uint16)[::-1, ::-1],
    np.random.default_rng(4).integers(-999, 999, (479, 641, 1), np.int16),
    np.random.default_rng(5).random((479, 641, 4)),
], ids=["bgr", "grey-float32", "reversed-uint16", "one-channel-int16",
        "four-channel-float64"])
def test_slice_resizes_any_picture_as_the_program_and_views_each_copy(img):
    scales = (0.5, 1, 1.5, 0.013)
    tiles, rects = morvell.slice(img, tile_size=(256, 160), overlap=40,
                                 edge="pad", pad_value=7, scales=scales)
    copies = [resized(img, s) if s != 1 else img for s in scales]
    bases = {}
    for tile, (x1, y1, x2, y2, k) in zip(tiles, rects):
        picture = copies[k]
        h, w = picture.shape[:2]
        assert tile.shape == (y2 - y1, x2 - x1) + img.shape[2:]
        assert tile.dtype == img.dtype
        iw, ih = min(x2, w) - x1, min(y2, h) - y1
        np.testing.assert_array_equal(tile[:ih, :iw], picture[y1:y2, x1:x2])
        outside = np.ones(tile.shape[:2], bool)
        outside[:ih, :iw] = False
        assert (tile[outside] == 7).all()
        inside = x2 <= w and y2 <= h
        assert np.shares_memory(tile, img) == (inside and scales[k] == 1)
        if inside and scales[k] != 1:
            # One resized copy per scale, the base of all its tiles.
            base = bases.setdefault(k, tile.base)
            assert tile.base is base and base.shape == picture.shape
    assert sorted(bases) == [0, 2]  # the tiny copy has only a pad tile
    assert bases[0] is not bases[2]
    assert sorted(set(rects[:, 4])) == [0, 1, 2, 3]


def program_message(morvell_bin, tmp_path, text):
    """What the program says of --scales TEXT, after its option's name."""
    proc = subprocess.run(
        [morvell_bin, "--scales", text, str(tmp_path / "in"),
         str(tmp_path / "out"), "2"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert proc.returncode == 2
    line = proc.stderr.decode().strip().splitlines()[-1]
    assert line.startswith("morvell: --scales takes "), line
    return line[len("morvell: --scales"):]


# (the program's text, the keyword's values that mean it: a number is
# written as its shortest text and read by the program's parser)
BAD_SCALES = [
    ("0", [0, (0,), np.float32(0), "0"]),
    ("0.5,0", [(0.5, 0), np.array([0.5, 0]), "0.5,0"]),
    ("-1", [-1, [-1]]),
    ("10", [10, (10.0,)]),
    ("nan", [float("nan"), (float("nan"),)]),
    ("inf", [(float("inf"),)]),
    ("abc", ["abc"]),
    ("", ["", (), []]),
    ("0.5,,1", ["0.5,,1"]),
    ("0.5,1,0.5", [(0.5, 1, 0.5), [0.5, 1, np.float32(0.5)]]),
    ("0.5,1,0.50", ["0.5,1,0.50"]),
]


@pytest.mark.parametrize("text, values", BAD_SCALES,
                         ids=[t or "empty" for t, _ in BAD_SCALES])
def test_bad_scales_are_refused_in_the_programs_words(morvell_bin, tmp_path,
                                                      text, values):
    said = program_message(morvell_bin, tmp_path, text)
    img = np.zeros((40, 50, 3), np.uint8)
    for value in values:
        for name, call in (
                ("tile_rects", lambda: morvell.tile_rects(
                    50, 40, splits=2, scales=value)),
                ("slice", lambda: morvell.slice(img, splits=2,
                                                scales=value))):
            with pytest.raises(ValueError) as e:
                call()
            assert str(e.value) == name + "(): scales" + said


@pytest.mark.parametrize("call, error, message", [
    (lambda: morvell.tile_rects(50, 40, splits=2, scales=object()), TypeError,
     "tile_rects(): scales must be a scale, a sequence of scales or the "
     "program's text ('0.5,1'), not object"),
    (lambda: morvell.tile_rects(50, 40, splits=2, scales=[0.5, True]),
     TypeError, "tile_rects(): scales[1] must be a real number, not bool"),
    (lambda: morvell.tile_rects(50, 40, splits=2, scales=["0.5"]), TypeError,
     "tile_rects(): scales[0] must be a real number, not str"),
    (lambda: morvell.tile_rects(50, 40, splits=8, scales=(0.1, 1)),
     ValueError, "tile_rects(): splits 8 leaves tiles without pixels in a "
     "5 x 4 picture (50 x 40 at scale 0.1)"),
    (lambda: morvell.tile_rects(2**40, 2**40, splits=1, scales=(9.5,)),
     ValueError, "tile_rects(): a 1099511627776 x 1099511627776 picture at "
     "scale 9.5 is beyond 2**31 - 1 pixels a side"),
    (lambda: morvell.slice(np.zeros((40, 50), np.int32), splits=2,
                           scales=(0.5, 1)), TypeError,
     "slice(): img must be uint8, uint16, int16, float32 or float64 in "
     "native byte order to be resized by scales, not int32"),
    (lambda: morvell.slice(np.zeros((40, 50), ">f4"), splits=2, scales=2),
     TypeError, "slice(): img must be uint8, uint16, int16, float32 or "
     "float64 in native byte order to be resized by scales, not >f4"),
    (lambda: morvell.slice(np.zeros((40, 50, 5), np.uint8), splits=2,
                           scales=0.5), ValueError,
     "slice(): img must have 1 to 4 channels to be resized by scales, not 5"),
])
def test_bad_scale_arguments_raise_clear_exceptions(call, error, message):
    with pytest.raises(error) as e:
        call()
    assert str(e.value) == message


def test_slice_with_an_int32_picture_at_scale_1_still_gives_views():
    img = np.arange(40 * 50, dtype=np.int32).reshape(40, 50)
    tiles, rects = morvell.slice(img, splits=2, scales=(1,))
    assert rects.shape == (4, 4) and all(np.shares_memory(t, img)
                                         for t in tiles)
