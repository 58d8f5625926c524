"""TIFF pictures read through GDAL a window at a time: the tiles' pixels
against GDAL's own read of the whole raster, bands and pixel types, nodata,
the tiles' place on the map (world file, .aux.xml, the manifest's georef
line) and damaged files. Every raster is made here with gdal_translate from
a small seed picture."""
import csv
import json
import os
import shutil
import subprocess

import cv2
import numpy as np
import pytest

from conftest import tree_files

pytestmark = pytest.mark.skipif(
    shutil.which("gdal_translate") is None or shutil.which("gdalinfo") is None,
    reason="GDAL's programs (gdal-bin) are not installed")

# A map place whose numbers are exact in binary, so that a tile's corners
# come back from its world file exactly: 0.25 m pixels from (500000, 4e6).
ORIGIN_X, ORIGIN_Y, PIXEL = 500000.0, 4000000.0, 0.25
UTM = "EPSG:32633"


def seed_picture(path, shape, dtype=np.uint8, seed=3):
    """A seed PNG of random pixels (channels in OpenCV's BGR(A) order)."""
    rng = np.random.default_rng(seed)
    top = 65535 if dtype == np.uint16 else 255
    a = rng.integers(0, top + 1, size=shape, dtype=dtype)
    assert cv2.imwrite(str(path), a)
    return a


def gdal_translate(src, dst, *options):
    subprocess.run(["gdal_translate", "-q"] + list(options) + [str(src),
                                                                 str(dst)],
                   check=True)


def make_raster(path, shape, options=(), dtype=np.uint8, georef=True,
                seed=3):
    """A GeoTIFF made from a seed of `shape` with gdal_translate's
    `options`; georeferenced at 0.25 m pixels in UTM 33N unless not."""
    seed_png = str(path) + ".seed.png"
    seed_picture(seed_png, shape, dtype, seed)
    place = []
    if georef:
        h, w = shape[0], shape[1]
        place = ["-a_srs", UTM, "-a_ullr", str(ORIGIN_X), str(ORIGIN_Y),
                 str(ORIGIN_X + w * PIXEL), str(ORIGIN_Y - h * PIXEL)]
    gdal_translate(seed_png, path, *(place + list(options)))
    os.remove(seed_png)
    return path


def read_whole(raster, tmp_path, flags=cv2.IMREAD_UNCHANGED):
    """The raster as GDAL reads it whole, through a PNG it writes."""
    png = tmp_path / ("whole-%s.png" % os.path.basename(str(raster)))
    gdal_translate(raster, png, "-of", "PNG")
    a = cv2.imread(str(png), flags)
    os.remove(str(png))
    for aux in (str(png) + ".aux.xml",):
        if os.path.exists(aux):
            os.remove(aux)
    return a


def yolo_dataset(root, rasters, labels=None):
    """A YOLO dataset of the given rasters (name -> maker(path))."""
    (root / "images").mkdir(parents=True)
    (root / "labels").mkdir()
    for name, make in rasters.items():
        make(root / "images" / name)
        stem = os.path.splitext(name)[0]
        (root / "labels" / (stem + ".txt")).write_text(
            (labels or {}).get(stem, ""))
    return root


def manifest_rows(path):
    with open(str(path)) as f:
        lines = f.read().splitlines()
    start = lines.index(next(l for l in lines if l.startswith("tile,")))
    rows = [l for l in lines[start:] if not l.startswith("#")]
    georef = [l for l in lines[start:] if l.startswith("# georef,")]
    return list(csv.DictReader(rows)), georef


def expected_tile(whole, row, pad_value=0):
    x1, y1, x2, y2 = (int(row[k]) for k in ("x1", "y1", "x2", "y2"))
    h, w = whole.shape[:2]
    part = whole[y1:min(y2, h), x1:min(x2, w)]
    if x2 > w or y2 > h:
        part = cv2.copyMakeBorder(part, 0, max(0, y2 - h), 0, max(0, x2 - w),
                                  cv2.BORDER_CONSTANT,
                                  value=[pad_value] * 4)
    ok, jpeg = cv2.imencode(".jpg", np.ascontiguousarray(part),
                            [cv2.IMWRITE_JPEG_QUALITY, 95])
    assert ok
    return jpeg.tobytes()


def check_tiles_are_windows(out, manifest, whole, pad_value=0):
    rows, _ = manifest_rows(manifest)
    assert rows
    for row in rows:
        got = (out / "images" / (row["tile"] + ".jpg")).read_bytes()
        assert got == expected_tile(whole, row, pad_value), row["tile"]
    return rows


# Layouts of the file: tiled, striped and BigTIFF, with the usual codecs.
LAYOUTS = (
    ("tiled-deflate", ["-co", "TILED=YES", "-co", "BLOCKXSIZE=64",
                       "-co", "BLOCKYSIZE=64", "-co", "COMPRESS=DEFLATE"]),
    ("striped", ["-co", "TILED=NO", "-co", "BLOCKYSIZE=7"]),
    ("bigtiff-lzw", ["-co", "BIGTIFF=YES", "-co", "TILED=YES",
                     "-co", "COMPRESS=LZW"]),
    ("tiled-jpeg", ["-co", "TILED=YES", "-co", "COMPRESS=JPEG"]),
)

RECIPES = (
    ("--tile-size", "128", "--overlap", "0.25"),
    ("--tile-size", "160x96", "--edge", "pad", "--pad-value", "7"),
    ("3", "--overlap", "0.1"),
)


@pytest.mark.parametrize("layout,options", LAYOUTS, ids=[l for l, _ in LAYOUTS])
@pytest.mark.parametrize("recipe", RECIPES, ids=["size", "pad", "grid"])
def test_tile_is_the_window_gdal_reads(tmp_path, run_morvell, layout, options,
                                       recipe):
    raster = tmp_path / ("r-%s.tif" % layout)
    make_raster(raster, (300, 410, 3), options)
    src = yolo_dataset(tmp_path / "in", {
        "a.tif": lambda p: shutil.copy(str(raster), str(p))})
    out = tmp_path / "out"
    r = run_morvell("--from", "yolo", "--to", "yolo", "--keep-empty", "1",
                    "--manifest", tmp_path / "m.csv", *recipe[1:] if
                    recipe[0] == "3" else recipe, src, out,
                    *(["3"] if recipe[0] == "3" else []))
    assert r.returncode == 0, r.stderr
    assert r.summary["raster"] == 1
    pad = int(recipe[recipe.index("--pad-value") + 1]) \
        if "--pad-value" in recipe else 0
    check_tiles_are_windows(out, tmp_path / "m.csv",
                            read_whole(raster, tmp_path, cv2.IMREAD_COLOR), pad)


@pytest.mark.parametrize("tile_format", ["png", "tif"])
@pytest.mark.parametrize("shape", [(200, 300), (200, 300, 3), (200, 300, 4)],
                         ids=["grey", "rgb", "rgba"])
def test_lossless_tiles_are_the_window(tmp_path, run_morvell, tile_format,
                                       shape):
    """PNG and TIFF tiles of a raster hold the window GDAL reads, pixel for
    pixel (alpha dropped), pad tiles padded."""
    raster = tmp_path / "r.tif"
    make_raster(raster, shape, ["-co", "TILED=YES"])
    src = yolo_dataset(tmp_path / "in", {
        "a.tif": lambda p: shutil.copy(str(raster), str(p))})
    out = tmp_path / "out"
    r = run_morvell("--from", "yolo", "--to", "yolo", "--keep-empty", "1",
                    "--tile-format", tile_format, "--tile-size", "128",
                    "--edge", "pad", "--pad-value", "9",
                    "--manifest", tmp_path / "m.csv", src, out)
    assert r.returncode == 0, r.stderr
    flags = cv2.IMREAD_GRAYSCALE if len(shape) == 2 else cv2.IMREAD_COLOR
    whole = read_whole(raster, tmp_path, flags)
    rows, _ = manifest_rows(tmp_path / "m.csv")
    assert len(rows) == 6
    for row in rows:
        x1, y1, x2, y2 = (int(row[k]) for k in ("x1", "y1", "x2", "y2"))
        want = np.full((y2 - y1, x2 - x1) + whole.shape[2:], 9, np.uint8)
        part = whole[y1:y2, x1:x2]
        want[:part.shape[0], :part.shape[1]] = part
        got = cv2.imread(str(out / "images" / (row["tile"] + "." +
                                               tile_format)), flags)
        assert got is not None and np.array_equal(got, want), row["tile"]


@pytest.mark.parametrize("jobs", ["1", "4"])
def test_coco_raster_and_jobs(tmp_path, run_morvell, jobs):
    """A COCO image that is a TIFF is read the same way, for any --jobs."""
    src = tmp_path / "in"
    (src / "images").mkdir(parents=True)
    make_raster(src / "images" / "big.tif", (256, 384, 3),
                ["-co", "TILED=YES"])
    (src / "annotations.json").write_text(json.dumps({
        "images": [{"id": 1, "file_name": "big.tif", "width": 384,
                    "height": 256}],
        "annotations": [{"id": 1, "image_id": 1, "category_id": 1,
                         "bbox": [10, 20, 100, 50], "area": 5000,
                         "iscrowd": 0}],
        "categories": [{"id": 1, "name": "car"}]}))
    out = tmp_path / "out"
    r = run_morvell("--from", "coco", "--to", "coco", "--tile-size", "128",
                    "--jobs", jobs, "--manifest", tmp_path / "m.csv", src, out)
    assert r.returncode == 0, r.stderr
    rows = check_tiles_are_windows(
        out, tmp_path / "m.csv",
        read_whole(src / "images" / "big.tif", tmp_path, cv2.IMREAD_COLOR))
    assert [row["tile"] for row in rows] == ["big-0"]
    # Read as a raster, with its place on the map beside the tile.
    assert r.summary["raster"] == 1
    assert gdalinfo(out / "images" / "big-0.jpg")["geoTransform"] == \
        gdalinfo(src / "images" / "big.tif")["geoTransform"]
    coco = json.loads((out / "annotations.json").read_text())
    assert coco["annotations"][0]["bbox"] == [10, 20, 100, 50]


def rescaled(values, lo, hi):
    a = 255.0 / (hi - lo)
    return np.clip(np.rint((values.astype(np.float64) - lo) * a), 0,
                   255).astype(np.uint8)


# Bands and types: the seed's shape and type, the options, and what the
# tiles must be made of (the whole raster as GDAL reads it, then turned to
# the tile's 8 bits), or the error the run ends with.
BANDS = (
    ("grey", (200, 260), np.uint8, [], None),
    ("rgb", (200, 260, 3), np.uint8, [], None),
    ("rgba", (200, 260, 4), np.uint8, [], None),
    ("grey-uint16-rescaled", (200, 260), np.uint16,
     ["--rescale", "1000,60000"], None),
    ("rgb-uint16-rescaled", (200, 260, 3), np.uint16,
     ["--rescale", "-50.5,30000"], None),
    ("uint16-without-rescale", (200, 260), np.uint16, [],
     "a raster of UInt16 pixels needs --rescale MIN,MAX"),
    ("two-bands", (200, 260, 2), np.uint8, [],
     "a raster of 2 bands (1, 3 or 4 are read"),
)


@pytest.mark.parametrize("name,shape,dtype,options,error", BANDS,
                         ids=[b[0] for b in BANDS])
def test_bands_and_types(tmp_path, run_morvell, name, shape, dtype, options,
                         error):
    raster = tmp_path / "in" / "images" / "a.tif"
    (tmp_path / "in" / "images").mkdir(parents=True)
    if len(shape) == 3 and shape[2] == 2:
        # PNG has no two-band form: the seed is a grey one, twice.
        make_raster(tmp_path / "g.tif", shape[:2], georef=False)
        subprocess.run(["gdalbuildvrt", "-q", "-separate", str(tmp_path /
                        "two.vrt"), str(tmp_path / "g.tif"),
                        str(tmp_path / "g.tif")], check=True)
        gdal_translate(tmp_path / "two.vrt", raster)
    else:
        make_raster(raster, shape, ["-co", "TILED=YES"], dtype=dtype)
    out = tmp_path / "out"
    r = run_morvell("--from", "yolo", "--to", "yolo", "--tile-size", "128",
                    "--keep-empty", "1", "--manifest", tmp_path / "m.csv",
                    *options, tmp_path / "in", out)
    if error:
        assert r.returncode == 1
        assert str(raster) in r.last_error_line, r.stderr
        assert error in r.last_error_line, r.stderr
        assert manifest_rows(tmp_path / "m.csv")[0] == []
        assert tree_files(out / "images") == []
        return
    assert r.returncode == 0, r.stderr
    whole = read_whole(raster, tmp_path)
    if "--rescale" in options:
        lo, hi = map(float, options[1].split(","))
        whole = rescaled(whole, lo, hi)
    if whole.ndim == 3 and whole.shape[2] == 4:
        whole = whole[:, :, :3]  # alpha dropped
    check_tiles_are_windows(out, tmp_path / "m.csv", whole)
    tile = cv2.imread(str(out / "images" / "a-0.jpg"), cv2.IMREAD_UNCHANGED)
    assert tile.ndim == (2 if len(shape) == 2 else 3)


def test_tiles_wholly_in_nodata_are_not_written(tmp_path, run_morvell):
    """Nodata 0 over the left 200 columns: the tiles there are empty even
    under --keep-empty 1 and with a box; a tile with one pixel of data is
    written."""
    seed = tmp_path / "seed.png"
    a = np.random.default_rng(5).integers(1, 256, (256, 456, 3), np.uint8)
    a[:, :200] = 0
    cv2.imwrite(str(seed), a)
    src = tmp_path / "in"
    (src / "images").mkdir(parents=True)
    (src / "labels").mkdir()
    gdal_translate(seed, src / "images" / "a.tif", "-a_nodata", "0")
    # A box in the nodata area, in tile 0 (0..128 x 0..128).
    (src / "labels" / "a.txt").write_text("0 0.1 0.2 0.1 0.2\n")
    out = tmp_path / "out"
    r = run_morvell("--from", "yolo", "--to", "yolo", "--tile-size", "128",
                    "--keep-empty", "1", "--manifest", tmp_path / "m.csv",
                    src, out)
    assert r.returncode == 0, r.stderr
    rows, _ = manifest_rows(tmp_path / "m.csv")
    # Columns start at 0, 128, 256, 328: the first two are wholly nodata;
    # 128..256 holds data from 200 on.
    x1s = sorted({int(row["x1"]) for row in rows})
    assert x1s == [128, 256, 328]
    assert r.summary["kept"] == 0 and r.summary["dropped"] >= 1
    check_tiles_are_windows(out, tmp_path / "m.csv",
                            read_whole(src / "images" / "a.tif", tmp_path,
                                       cv2.IMREAD_COLOR))


def gdalinfo(path):
    return json.loads(subprocess.run(["gdalinfo", "-json", str(path)],
                                     check=True, stdout=subprocess.PIPE).stdout)


def wkt2(path):
    return subprocess.run(["gdalsrsinfo", "-o", "wkt2_2019", "--single-line",
                           str(path)], check=True,
                          stdout=subprocess.PIPE).stdout.decode().strip()


@pytest.mark.parametrize("origin,pixel,exact", [
    ((ORIGIN_X, ORIGIN_Y), PIXEL, True),
    ((123456.7, 7654321.3), 0.1, False),
], ids=["binary-exact", "decimal"])
@pytest.mark.parametrize("tile_format,sides", [
    ("jpg", (".jgw", ".jpg.aux.xml")),
    ("png", (".pgw", ".png.aux.xml")),
    ("tif", ()),
])
def test_tiles_keep_their_place_on_the_map(tmp_path, run_morvell, origin,
                                           pixel, exact, tile_format, sides):
    """A JPEG or PNG tile's world file and .aux.xml, a GeoTIFF tile's own
    tags, place its corners where they lie in the source."""
    src = tmp_path / "in"
    (src / "images").mkdir(parents=True)
    (src / "labels").mkdir()
    seed = tmp_path / "seed.png"
    seed_picture(seed, (300, 400, 3))
    x0, y0 = origin
    gdal_translate(seed, src / "images" / "geo.tif", "-a_srs", UTM, "-a_ullr",
                   repr(x0), repr(y0), repr(x0 + 400 * pixel),
                   repr(y0 - 300 * pixel))
    (src / "labels" / "geo.txt").write_text("0 0.5 0.5 0.9 0.9\n")
    # Pixels without a place on the map, and a place without a CRS: no
    # world file, no georef line.
    gdal_translate(seed, src / "images" / "plain.tif")
    gdal_translate(seed, src / "images" / "nocrs.tif", "-a_ullr", "0", "300",
                   "400", "0")
    for s in ("plain", "nocrs"):
        (src / "labels" / (s + ".txt")).write_text("0 0.5 0.5 0.9 0.9\n")
    source = gdalinfo(src / "images" / "geo.tif")
    t = source["geoTransform"]
    out = tmp_path / "out"
    chosen = [] if tile_format == "jpg" else ["--tile-format", tile_format]
    r = run_morvell("--from", "yolo", "--to", "yolo", "--tile-size", "128",
                    "--overlap", "0.25", "--manifest", tmp_path / "m.csv",
                    *chosen, src, out)
    assert r.returncode == 0, r.stderr
    rows, georef = manifest_rows(tmp_path / "m.csv")
    geo_rows = [row for row in rows if row["sample"] == "geo"]
    assert geo_rows and len(rows) == 3 * len(geo_rows)

    def near(a, b):
        return a == b if exact else abs(a - b) <= 1e-9 * max(1, abs(b))

    for row in geo_rows:
        tile = out / "images" / (row["tile"] + "." + tile_format)
        for side in sides:
            assert os.path.exists(str(out / "images" / row["tile"]) + side)
        info = gdalinfo(tile)
        assert info["driverShortName"] == \
            {"jpg": "JPEG", "png": "PNG", "tif": "GTiff"}[tile_format]
        x1, y1, x2, y2 = (int(row[k]) for k in ("x1", "y1", "x2", "y2"))
        corners = info["cornerCoordinates"]
        for corner, (c, r_) in (("upperLeft", (x1, y1)),
                                ("lowerRight", (x2, y2)),
                                ("upperRight", (x2, y1)),
                                ("lowerLeft", (x1, y2))):
            want = (t[0] + c * t[1] + r_ * t[2], t[3] + c * t[4] + r_ * t[5])
            assert near(corners[corner][0], want[0]), (row["tile"], corner)
            assert near(corners[corner][1], want[1]), (row["tile"], corner)
        assert info["coordinateSystem"]["wkt"] == \
            source["coordinateSystem"]["wkt"]
    for row in rows:
        if row["sample"] != "geo":
            stem = out / "images" / row["tile"]
            assert not os.path.exists(str(stem) + ".jgw")
            assert not os.path.exists(str(stem) + ".jpg.aux.xml")
            for side in sides:
                assert not os.path.exists(str(stem) + side)
            if tile_format == "tif":
                assert "geoTransform" not in gdalinfo(str(stem) + ".tif")
    # One georef line, before the sample's first row; it maps any tile
    # pixel to the map.
    assert len(georef) == 1
    fields = next(csv.reader([georef[0][len("# "):]]))
    assert fields[:2] == ["georef", "geo"]
    assert [float(v) for v in fields[2:8]] == t
    assert fields[8] == wkt2(src / "images" / "geo.tif")
    with open(str(tmp_path / "m.csv")) as f:
        lines = f.read().splitlines()
    first_geo = next(k for k, l in enumerate(lines) if l.startswith("geo-"))
    assert lines[first_geo - 1] == georef[0]


def test_merge_reads_a_georeferenced_manifest(tmp_path, run_morvell,
                                              merge_bin):
    src = yolo_dataset(tmp_path / "in", {
        "a.tif": lambda p: make_raster(p, (256, 256, 3))},
        {"a": "0 0.5 0.5 0.4 0.4\n"})
    out = tmp_path / "out"
    r = run_morvell("--from", "yolo", "--to", "yolo", "--tile-size", "128",
                    "--manifest", tmp_path / "m.csv", src, out)
    assert r.returncode == 0, r.stderr
    assert manifest_rows(tmp_path / "m.csv")[1]
    merged = tmp_path / "merged"
    m = subprocess.run([merge_bin, "--manifest", str(tmp_path / "m.csv"),
                        "--from", "yolo", str(out / "labels"), str(merged)],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert m.returncode == 0, m.stderr
    box = (merged / "a.txt").read_text().split()
    assert box[0] == "0"
    assert [float(v) for v in box[1:5]] == pytest.approx([0.5, 0.5, 0.4, 0.4],
                                                         abs=0.01)


def test_merge_to_geojson_puts_detections_on_the_map(tmp_path, run_morvell,
                                                     merge_bin):
    """Tile, the tiles' own labels as the detections, merge --to geojson:
    the box comes back as a polygon at its place on the map, exactly; a
    sample without a place on the map is refused, naming it, before
    anything is written."""
    src = yolo_dataset(tmp_path / "in", {
        "a.tif": lambda p: make_raster(p, (256, 256, 3)),
        "b.tif": lambda p: make_raster(p, (256, 256, 3), seed=5)},
        {"a": "0 0.5 0.5 0.25 0.375\n", "b": "0 0.25 0.25 0.25 0.25\n"})
    out = tmp_path / "out"
    r = run_morvell("--from", "yolo", "--to", "yolo", "--tile-size", "128",
                    "--overlap", "0.25", "--manifest", tmp_path / "m.csv",
                    src, out)
    assert r.returncode == 0, r.stderr

    def merge(manifest, to):
        return subprocess.run([merge_bin, "--manifest", str(manifest),
                               "--from", "yolo", "--to", "geojson",
                               str(out / "labels"), str(to)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True)

    m = merge(tmp_path / "m.csv", tmp_path / "merged")
    assert m.returncode == 0, m.stderr
    # a: pixels 96..160 x 80..176; b: 32..96 x 32..96.
    for name, (c1, r1, c2, r2) in (("a", (96, 80, 160, 176)),
                                   ("b", (32, 32, 96, 96))):
        doc = json.loads((tmp_path / "merged" / (name + ".geojson"))
                         .read_text())
        assert doc["type"] == "FeatureCollection"
        assert doc["crs"]["properties"]["name"] == "urn:ogc:def:crs:EPSG::32633"
        (feature,) = doc["features"]
        assert feature["properties"] == {"class": 0, "score": 1}
        assert feature["geometry"]["type"] == "Polygon"
        (ring,) = feature["geometry"]["coordinates"]
        x = lambda c: ORIGIN_X + c * PIXEL
        y = lambda r_: ORIGIN_Y - r_ * PIXEL
        # Closed, counterclockwise on the map.
        assert ring == [[x(c1), y(r1)], [x(c1), y(r2)], [x(c2), y(r2)],
                        [x(c2), y(r1)], [x(c1), y(r1)]]
    # The same manifest less b's georef line.
    lines = (tmp_path / "m.csv").read_text().splitlines(True)
    (tmp_path / "nob.csv").write_text("".join(
        l for l in lines if not l.startswith("# georef,b,")))
    m = merge(tmp_path / "nob.csv", tmp_path / "refused")
    assert m.returncode == 1
    assert str(tmp_path / "nob.csv") in m.stderr and "'b'" in m.stderr, \
        m.stderr
    assert "no place on the map" in m.stderr
    assert not os.path.exists(str(tmp_path / "refused"))


@pytest.mark.parametrize("jobs", ["1", "3"])
def test_truncated_tiff(tmp_path, run_morvell, jobs):
    """A truncated file ends the run naming it; the samples before it keep
    their tiles, each with all its files, and no temporary is left."""
    src = tmp_path / "in"
    good = lambda p: make_raster(p, (256, 256, 3), ["-co", "TILED=YES"])

    def truncated(p):
        make_raster(p, (512, 512, 3), ["-co", "TILED=YES"], seed=9)
        data = p.read_bytes()
        p.write_bytes(data[:len(data) * 3 // 5])

    src = yolo_dataset(src, {"a.tif": good, "b.tif": truncated},
                       {"a": "0 0.5 0.5 0.9 0.9\n", "b": "0 0.5 0.5 0.9 0.9\n"})
    names = tmp_path / "names.txt"
    names.write_text("a.tif\nb.tif\n")
    out = tmp_path / "out"
    r = run_morvell("--from", "yolo", "--to", "yolo", "--tile-size", "128",
                    "--keep-empty", "1", "--jobs", jobs,
                    "--manifest", tmp_path / "m.csv", src, out, names)
    assert r.returncode == 1
    assert str(src / "images" / "b.tif") in r.last_error_line, r.stderr
    assert "cannot read pixels" in r.last_error_line, r.stderr
    rows, _ = manifest_rows(tmp_path / "m.csv")
    a_rows = [row for row in rows if row["sample"] == "a"]
    assert len(a_rows) == 4
    # The tiles of b read before the damage are whole tiles too.
    files = tree_files(out)
    assert not [f for f in files if ".morvell-tmp" in f]
    written = {row["tile"] for row in rows}
    pictures = {f[len("images/"):-len(".jpg")] for f in files
                if f.endswith(".jpg")}
    assert pictures == written
    for tile in written:
        for f in ("images/%s.jpg" % tile, "images/%s.jgw" % tile,
                  "images/%s.jpg.aux.xml" % tile, "labels/%s.txt" % tile):
            assert f in files, f
        assert cv2.imread(str(out / "images" / (tile + ".jpg"))) is not None
    whole = read_whole(src / "images" / "a.tif", tmp_path, cv2.IMREAD_COLOR)
    for row in a_rows:
        assert (out / "images" / (row["tile"] + ".jpg")).read_bytes() == \
            expected_tile(whole, row)


@pytest.mark.parametrize("value", ["5", "9,3", "1,x", "nan,4"])
def test_bad_rescale_is_a_usage_error(tmp_path, run_morvell, value):
    r = run_morvell("--rescale", value, "--from", "yolo", tmp_path / "in",
                    tmp_path / "out")
    assert r.returncode == 2
    assert "--rescale" in r.stderr and value in r.stderr
    assert not os.path.exists(str(tmp_path / "out"))


def test_preview_of_a_raster(tmp_path, run_morvell):
    """A raster's preview is drawn from GDAL's reduced read, grey and
    rescaled ones too."""
    src = yolo_dataset(tmp_path / "in", {
        "g.tif": lambda p: make_raster(p, (300, 2000), dtype=np.uint16)},
        {"g": "0 0.5 0.5 0.2 0.2\n"})
    r = run_morvell("--from", "yolo", "--to", "yolo", "--tile-size", "256",
                    "--rescale", "0,65535", "--preview", tmp_path / "pv",
                    src, tmp_path / "out")
    assert r.returncode == 0, r.stderr
    preview = cv2.imread(str(tmp_path / "pv" / "g.png"))
    assert preview is not None and preview.shape[1] == 1600


def test_a_tif_that_is_not_a_tiff_is_refused(tmp_path, run_morvell):
    """A file named .tif is read as a TIFF or not at all: a virtual raster
    under that name, which would read another file of the machine, is
    refused naming the file, and nothing of it is written."""
    src = tmp_path / "in"
    secret = tmp_path / "elsewhere.tif"
    make_raster(secret, (64, 64, 3), ["-co", "TILED=YES"])

    def vrt(p):
        subprocess.run(["gdal_translate", "-q", "-of", "VRT", str(secret),
                        str(p)], check=True)

    src = yolo_dataset(src, {"a.tif": vrt}, {"a": "0 0.5 0.5 0.9 0.9\n"})
    out = tmp_path / "out"
    r = run_morvell("--from", "yolo", "--to", "yolo", "--tile-size", "32",
                    src, out)
    assert r.returncode == 1
    assert str(src / "images" / "a.tif") in r.last_error_line, r.stderr
    assert not [f for f in tree_files(out) if f.endswith(".jpg")]


def test_a_raster_is_not_tiled_at_other_scales(tmp_path, run_morvell):
    """A TIFF is read a window at a time: --scales other than 1 ends the
    run naming the picture, with no tile of it written."""
    src = yolo_dataset(tmp_path / "in", {"a.tif": lambda p: make_raster(
        p, (64, 64, 3), ["-co", "TILED=YES"])}, {"a": "0 0.5 0.5 0.9 0.9\n"})
    out = tmp_path / "out"
    r = run_morvell("--from", "yolo", "--to", "yolo", "--tile-size", "32",
                    "--scales", "0.5,1", src, out)
    assert r.returncode == 1
    assert r.last_error_line == (
        "ValueError: %s: a TIFF picture is read a window at a time and "
        "cannot be tiled at other scales (--scales)" % (src / "images/a.tif"))
    assert not [f for f in tree_files(out) if f.endswith(".jpg")]


def test_oriented_detections_go_on_the_map_as_their_corners(
        tmp_path, run_morvell, merge_bin):
    """An oriented object of a GeoTIFF in DOTA's layout, tiled whole, its
    tile's own label with a score as the detection: --to geojson gives its
    four corners through the geotransform, not its bounds."""
    src = tmp_path / "in"
    (src / "images").mkdir(parents=True)
    (src / "labelTxt").mkdir()
    make_raster(src / "images" / "a.tif", (256, 256, 3))
    corners = [(100, 60), (180, 100), (140, 180), (60, 140)]
    (src / "labelTxt" / "a.txt").write_text(
        " ".join("%d %d" % c for c in corners) + " plane 0\n")
    out = tmp_path / "out"
    r = run_morvell("--from", "dota", "--to", "dota", "--manifest",
                    tmp_path / "m.csv", src, out, "1")
    assert r.returncode == 0, r.stderr
    found = tmp_path / "found"
    found.mkdir()
    for f in (out / "labelTxt").iterdir():
        (found / f.name).write_text("".join(
            l.rstrip("\n") + " 0.9\n" for l in f.read_text().splitlines(True)
            if len(l.split()) == 10))
    m = subprocess.run([merge_bin, "--manifest", str(tmp_path / "m.csv"),
                        "--from", "dota", "--to", "geojson", str(found),
                        str(tmp_path / "merged")],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       universal_newlines=True)
    assert m.returncode == 0, m.stderr
    doc = json.loads((tmp_path / "merged" / "a.geojson").read_text())
    (feature,) = doc["features"]
    assert feature["properties"] == {"class": "plane", "score": 0.9}
    (ring,) = feature["geometry"]["coordinates"]
    on_map = [[ORIGIN_X + c * PIXEL, ORIGIN_Y - r_ * PIXEL]
              for c, r_ in corners]
    assert ring[0] == ring[-1]
    assert sorted(map(tuple, ring[:-1])) == sorted(map(tuple, on_map))
