"""morvell.Dataset over TIFF pictures against the program, which reads them
through GDAL a window at a time: for a table of rasters (layouts of the
file, bands, pixel types with rescale, nodata, one beyond OpenCV's pixel
cap) and input formats, its tile set, rectangles, boxes and pixels are
those of the program's written tiles; rasters the program refuses are
refused in its words; tiles read from several threads and from a
DataLoader's forked workers are those read alone."""
import json
import math
import pickle
import subprocess
import threading

import cv2
import numpy as np
import pytest

import morvell
from test_dataset import voc_objects
from test_dataset_scales import manifest_rows

gdal = pytest.importorskip("osgeo.gdal")
gdal.UseExceptions()

TYPES = {np.uint8: gdal.GDT_Byte, np.uint16: gdal.GDT_UInt16,
         np.float32: gdal.GDT_Float32}


def write_raster(path, pixels, options=(), nodata=None, size=None):
    """A GeoTIFF of `pixels` (H x W or H x W x bands), its bands in the
    array's order, made by GDAL with creation `options`. With `size`
    (width, height) the raster is that large and `pixels` is written at its
    top-left corner alone: SPARSE_OK leaves the other blocks unwritten."""
    bands = 1 if pixels.ndim == 2 else pixels.shape[2]
    w, h = size or (pixels.shape[1], pixels.shape[0])
    out = gdal.GetDriverByName("GTiff").Create(
        str(path), w, h, bands, TYPES[pixels.dtype.type], list(options))
    out.SetGeoTransform((500000.0, 0.25, 0, 4000000.0, 0, -0.25))
    out.SetProjection('PROJCS["UTM 33N",GEOGCS["WGS 84",DATUM["WGS_1984",'
                      'SPHEROID["WGS 84",6378137,298.257223563]],'
                      'PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]],'
                      'PROJECTION["Transverse_Mercator"],'
                      'PARAMETER["central_meridian",15],'
                      'PARAMETER["scale_factor",0.9996],'
                      'PARAMETER["false_easting",500000],UNIT["metre",1]]')
    for b in range(bands):
        band = out.GetRasterBand(b + 1)
        band.WriteArray(pixels if bands == 1 else pixels[:, :, b])
        if nodata is not None:
            band.SetNoDataValue(nodata)
    out = None


def random_pixels(shape, dtype=np.uint8, seed=3):
    top = np.iinfo(dtype).max if np.issubdtype(dtype, np.integer) else 1000
    return np.random.default_rng(seed).integers(0, top, shape,
                                                endpoint=True).astype(dtype)


def left_in_nodata(shape, columns):
    """Random pixels 1..255 with the left `columns` 0, the nodata value."""
    a = np.random.default_rng(5).integers(1, 256, shape, dtype=np.uint8)
    a[:, :columns] = 0
    return a


# A box in pixels (x1, y1, x2, y2) for each sample's labels.
BOXES = [(20, 30, 90, 100), (150, 40, 260, 120), (300, 200, 400, 290)]


def write_labels(root, layout, stem, width, height, boxes=BOXES):
    if layout == "yolo":
        (root / "labels" / (stem + ".txt")).write_text("".join(
            "0 %.6f %.6f %.6f %.6f\n" % ((x1 + x2) / 2 / width,
                                         (y1 + y2) / 2 / height,
                                         (x2 - x1) / width, (y2 - y1) / height)
            for x1, y1, x2, y2 in boxes))
    elif layout == "dota":
        (root / "labelTxt" / (stem + ".txt")).write_text("".join(
            "%d %d %d %d %d %d %d %d car 0\n" % (x1, y1, x2, y1, x2, y2, x1,
                                                 y2)
            for x1, y1, x2, y2 in boxes))
    else:
        (root / "annotations.json").write_text(json.dumps({
            "images": [{"id": 1, "file_name": stem + ".tif", "width": width,
                        "height": height}],
            "annotations": [{"id": k + 1, "image_id": 1, "category_id": 1,
                             "bbox": [x1, y1, x2 - x1, y2 - y1],
                             "area": (x2 - x1) * (y2 - y1), "iscrowd": 0}
                            for k, (x1, y1, x2, y2) in enumerate(boxes)],
            "categories": [{"id": 1, "name": "car"}]}))


def raster_dataset(root, layout, pixels, options=(), nodata=None, size=None,
                   boxes=BOXES):
    """A dataset of one raster, a.tif, in `layout`'s folders."""
    (root / "images").mkdir(parents=True)
    if layout != "coco":
        (root / ("labels" if layout == "yolo" else "labelTxt")).mkdir()
    write_raster(root / "images" / "a.tif", pixels, options, nodata, size)
    w, h = size or (pixels.shape[1], pixels.shape[0])
    write_labels(root, layout, "a", w, h, boxes)
    return root


TILED = ["TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=64", "COMPRESS=DEFLATE"]

# (id, input layout, pixels, creation options, nodata, size, the program's
# options, its SPLITS or None, the Dataset's keywords)
RASTERS = [
    ("tiled-deflate-rgb", "yolo", random_pixels((300, 410, 3)), TILED, None,
     None, ["--tile-size", "128", "--overlap", "0.25", "--keep-empty", "1"],
     None, dict(tile_size=128, overlap=0.25, keep_empty=1)),
    ("striped-grey-pad", "yolo", random_pixels((300, 410)),
     ["TILED=NO", "BLOCKYSIZE=7"], None, None,
     ["--tile-size", "160x96", "--edge", "pad", "--pad-value", "7",
      "--keep-empty", "1"], None,
     dict(tile_size=(160, 96), edge="pad", pad_value=7, keep_empty=1)),
    # OpenCV reads RGBA pictures premultiplied; the program drops alpha.
    ("bigtiff-rgba-grid", "yolo", random_pixels((300, 410, 4)),
     ["BIGTIFF=YES", "TILED=YES", "COMPRESS=LZW", "ALPHA=YES"], None, None,
     ["--overlap", "0.1", "--keep-empty", "1"], 3,
     dict(splits=3, overlap=0.1, keep_empty=1)),
    ("jpeg-in-tiff", "yolo", random_pixels((300, 410, 3)),
     ["TILED=YES", "COMPRESS=JPEG"], None, None,
     ["--tile-size", "200", "--overlap", "0.2"], None,
     dict(tile_size=200, overlap=0.2)),
    ("uint16-grey-rescale", "yolo", random_pixels((300, 410), np.uint16),
     TILED, None, None,
     ["--tile-size", "128", "--keep-empty", "1", "--rescale", "1000,60000"],
     None, dict(tile_size=128, keep_empty=1, rescale=(1000, 60000))),
    ("uint16-rgb-rescale-text", "yolo",
     random_pixels((300, 410, 3), np.uint16), TILED, None, None,
     ["--tile-size", "256", "--edge", "pad", "--rescale", "-50.5,30000"],
     None, dict(tile_size=256, edge="pad", rescale="-50.5,30000")),
    ("float32-rescale", "yolo", random_pixels((300, 410), np.float32),
     TILED, None, None,
     ["--tile-size", "128", "--rescale", "0.5,999.5"], None,
     dict(tile_size=128, rescale=[0.5, 999.5])),
    # --rescale maps 8-bit pixels too.
    ("uint8-rescale", "yolo", random_pixels((300, 410, 3)), TILED, None,
     None, ["--tile-size", "128", "--rescale", "10,200"], None,
     dict(tile_size=128, rescale=(10, 200))),
    # Columns 0..200 nodata: the tiles wholly there are not written, even
    # under --keep-empty 1 and with a box.
    ("nodata-keep-empty", "yolo", left_in_nodata((256, 456, 3), 200),
     TILED, 0, None, ["--tile-size", "128", "--keep-empty", "1"], None,
     dict(tile_size=128, keep_empty=1)),
    ("nodata-boxes-only", "yolo", left_in_nodata((256, 456), 200),
     TILED, 0, None, ["--tile-size", "100", "--overlap", "0.2"], None,
     dict(tile_size=100, overlap=0.2)),
    ("coco", "coco", random_pixels((300, 410, 3)), TILED, None, None,
     ["--tile-size", "128", "--min-visibility", "0.5"], None,
     dict(tile_size=128, min_visibility=0.5)),
    ("dota", "dota", random_pixels((300, 410, 3)), TILED, None, None,
     ["--tile-size", "200", "--edge", "partial", "--keep-empty", "0.5",
      "--seed", "3"], None,
     dict(tile_size=200, edge="partial", keep_empty=0.5, seed=3)),
    # 1.2 G pixels, beyond OpenCV's cap; a few kB on disk.
    ("beyond-opencv-cap", "yolo", random_pixels((64, 2048, 3)),
     ["BIGTIFF=YES", "TILED=YES", "COMPRESS=DEFLATE", "SPARSE_OK=TRUE"],
     None, (40000, 30000),
     ["--tile-size", "1024", "--overlap", "0.25"], None,
     dict(tile_size=1024, overlap=0.25)),
]


def run_program(morvell_bin, layout, root, out, manifest, args, splits):
    # PNG tiles: the pixels as the program cut them.
    return subprocess.run(
        [morvell_bin, "--from", layout, "--to", "voc", "--tile-format", "png",
         "--manifest", str(manifest), *args, str(root), str(out)] +
        ([str(splits)] if splits else []),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)


def check_items_are_the_written_tiles(ds, rows, out):
    assert len(ds) == len(rows) > 0
    items = [ds[i] for i in range(len(ds))]
    assert ([(t["tile"], t["sample"], tuple(t["rect"])) for t in items] ==
            [(r["tile"], r["sample"],
              tuple(int(r[k]) for k in ("x1", "y1", "x2", "y2")))
             for r in rows])
    for t in items:
        want = voc_objects(out / "Annotations" / (t["tile"] + ".xml"))
        mine = [(ds.classes[c],) + tuple(int(v) for v in b) + (bool(d),)
                for b, c, d in zip(t["boxes"], t["labels"], t["difficult"])]
        assert mine == want, t["tile"]
        written = cv2.imread(str(out / "JPEGImages" / (t["tile"] + ".png")),
                             cv2.IMREAD_COLOR)
        image = t["image"]
        assert image.dtype == np.uint8 and image.flags.c_contiguous
        np.testing.assert_array_equal(image, written, err_msg=t["tile"])
    return items


@pytest.mark.parametrize(
    "layout, pixels, options, nodata, size, args, splits, recipe",
    [r[1:] for r in RASTERS], ids=[r[0] for r in RASTERS])
def test_tiles_boxes_and_pixels_are_the_programs_written_tiles(
        morvell_bin, tmp_path, layout, pixels, options, nodata, size, args,
        splits, recipe):
    root = raster_dataset(tmp_path / "in", layout, pixels, options, nodata,
                          size)
    out, manifest = tmp_path / "out", tmp_path / "m.csv"
    proc = run_program(morvell_bin, layout, root, out, manifest, args, splits)
    assert proc.returncode == 0, proc.stderr.decode()
    rows = manifest_rows(manifest)
    ds = morvell.Dataset(root, layout=layout, **recipe)
    items = check_items_are_the_written_tiles(ds, rows, out)
    # The rescale and the nodata choices travel with a pickled Dataset.
    back = pickle.loads(pickle.dumps(ds))
    assert len(back) == len(ds)
    for i in (0, len(ds) - 1):
        np.testing.assert_array_equal(back[i]["image"], items[i]["image"])
    if nodata is not None:
        # Without its nodata value the raster's every tile is written.
        raster = gdal.Open(str(root / "images" / "a.tif"), gdal.GA_Update)
        raster.GetRasterBand(1).DeleteNoDataValue()
        raster = None
        assert len(morvell.Dataset(root, layout=layout, **recipe)) > len(ds)


# (id, input layout, pixels (None: the raster is missing), creation
# options, the program's options, the Dataset's keywords, words of the
# refusal)
REFUSED = [
    ("uint16-without-rescale", "yolo", random_pixels((64, 80), np.uint16),
     TILED, [], {}, "a raster of UInt16 pixels needs --rescale MIN,MAX"),
    ("two-bands", "yolo", random_pixels((64, 80, 2)), TILED, [], {},
     "a raster of 2 bands (1, 3 or 4 are read"),
    ("scales", "yolo", random_pixels((64, 80, 3)), TILED,
     ["--scales", "0.5,1"], dict(scales=(0.5, 1)),
     "cannot be tiled at other scales"),
    ("missing", "coco", None, TILED, [], {}, "No such file or directory"),
]


@pytest.mark.parametrize("layout, pixels, options, args, recipe, words",
                         [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_a_raster_the_program_refuses_is_refused_in_its_words(
        run_morvell, tmp_path, layout, pixels, options, args, recipe, words):
    root = raster_dataset(tmp_path / "in", layout,
                          random_pixels((64, 80)) if pixels is None else
                          pixels, options)
    if pixels is None:
        (root / "images" / "a.tif").unlink()
    r = run_morvell("--from", layout, "--to", "voc", "--tile-size", "32",
                    *args, root, tmp_path / "out")
    assert r.returncode == 1
    kind, message = r.last_error_line.split(": ", 1)
    assert words in message, r.stderr
    with pytest.raises(Exception) as e:
        morvell.Dataset(root, layout=layout, tile_size=32, **recipe)
    assert (type(e.value).__name__, str(e.value)) == (kind, message)


def test_a_damaged_raster_fails_at_the_programs_tile_in_its_words(
        run_morvell, tmp_path):
    """A truncated raster is indexed from its header; reading its tiles in
    order fails at the tile where the program's run ends, with its
    message."""
    root = raster_dataset(tmp_path / "in", "yolo",
                          random_pixels((512, 512, 3), seed=9),
                          ["TILED=YES"])
    raster = root / "images" / "a.tif"
    data = raster.read_bytes()
    raster.write_bytes(data[:len(data) * 3 // 5])
    r = run_morvell("--from", "yolo", "--to", "voc", "--tile-size", "128",
                    "--keep-empty", "1", "--manifest", tmp_path / "m.csv",
                    root, tmp_path / "out")
    assert r.returncode == 1
    kind, message = r.last_error_line.split(": ", 1)
    assert kind == "ValueError" and "cannot read pixels" in message
    written = len(manifest_rows(tmp_path / "m.csv"))
    ds = morvell.Dataset(root, layout="yolo", tile_size=128, keep_empty=1)
    for i in range(written):
        ds[i]
    with pytest.raises(ValueError) as e:
        ds[written]
    assert str(e.value) == message


@pytest.mark.parametrize("value, error, words", [
    ((9, 3), ValueError,
     "Dataset(): rescale takes two numbers MIN,MAX with MIN < MAX, "
     "not '9,3'"),
    ("1,x", ValueError, "rescale takes two numbers MIN,MAX with MIN < MAX, "
     "not '1,x'"),
    ((math.nan, 4), ValueError, "not 'nan,4'"),
    ((1, 2, 3), ValueError, "not '1,2,3'"),
    (5, TypeError, "Dataset(): rescale must be (MIN, MAX) or the program's "
     "text ('MIN,MAX'), not int"),
    ({1, 2}, TypeError, "not set"),
    (("1", 2), TypeError, "Dataset(): rescale[0] must be a real number"),
])
def test_bad_rescale_is_refused_in_the_programs_words(tmp_path, value, error,
                                                      words):
    root = raster_dataset(tmp_path / "in", "yolo", random_pixels((64, 80)))
    with pytest.raises(error) as e:
        morvell.Dataset(root, layout="yolo", tile_size=32, rescale=value)
    assert words in str(e.value)


@pytest.fixture(scope="module")
def nodata_raster(tmp_path_factory):
    root = tmp_path_factory.mktemp("threads") / "in"
    return raster_dataset(root, "yolo", left_in_nodata((300, 410, 3), 150),
                          TILED, 0)


def test_tiles_read_from_eight_threads_are_those_read_alone(nodata_raster):
    ds = morvell.Dataset(nodata_raster, layout="yolo", tile_size=64,
                         overlap=0.25, keep_empty=1, rgb=True)
    alone = [ds[i]["image"] for i in range(len(ds))]
    got, errors = {}, []

    def read(start):
        try:
            for k in range(3 * len(ds)):
                i = (start * 7 + k) % len(ds)
                got.setdefault(i, []).append(ds[i]["image"])
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=read, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert sorted(got) == list(range(len(ds)))
    for i, images in got.items():
        for image in images:
            np.testing.assert_array_equal(image, alone[i])


@pytest.mark.parametrize("start", ["fork", "spawn"])
def test_a_dataloader_with_two_workers_gives_each_tile_once(nodata_raster,
                                                            start):
    torch = pytest.importorskip("torch")
    ds = morvell.Dataset(nodata_raster, layout="yolo", tile_size=64,
                         overlap=0.25, keep_empty=1)
    # Read here first, so that forked workers inherit open rasters.
    alone = [ds[i] for i in range(len(ds))]
    loader = torch.utils.data.DataLoader(
        ds, batch_size=None, shuffle=False, num_workers=2,
        multiprocessing_context=start)
    seen = [item for item in loader]
    assert sorted(t["tile"] for t in seen) == sorted(t["tile"] for t in alone)
    assert len({t["tile"] for t in seen}) == len(ds)
    at = {t["tile"]: t for t in alone}
    for t in seen:
        for k in ("image", "boxes", "labels", "rect"):
            np.testing.assert_array_equal(t[k].numpy(), at[t["tile"]][k])


def test_a_raster_changed_since_it_was_indexed_is_named(tmp_path):
    root = raster_dataset(tmp_path / "in", "yolo",
                          random_pixels((300, 410, 3)), TILED)
    ds = morvell.Dataset(root, layout="yolo", tile_size=128, keep_empty=1)
    raster = root / "images" / "a.tif"
    raster.unlink()
    write_raster(raster, random_pixels((200, 410, 3)), TILED)
    with pytest.raises(ValueError) as e:
        ds[0]
    assert str(e.value) == (
        "'%s': the picture is 410 x 200, not the 410 x 300 it was indexed "
        "at" % raster)
