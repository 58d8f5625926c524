"""GeoJSON labels (--from geojson): polygons in the raster's map coordinates
become pixel polygons through its inverse geotransform, are clipped per
tile and written in every --to format; the refusals of broken label files,
of another CRS and of a raster without a place on the map; and the round
trip through morvell-merge --to geojson back to the same map coordinates.
Rasters are made with gdal_translate from a small seed picture."""
import json
import os
import shutil
import subprocess

import pytest

from conftest import tree_files
from test_rasters import (ORIGIN_X, ORIGIN_Y, PIXEL, UTM, gdal_translate,
                          make_raster, manifest_rows, seed_picture)

pytestmark = pytest.mark.skipif(
    shutil.which("gdal_translate") is None,
    reason="GDAL's programs (gdal-bin) are not installed")

NORTH_UP = (ORIGIN_X, PIXEL, 0.0, ORIGIN_Y, 0.0, -PIXEL)
# Rotated and sheared, every term used; binary-exact numbers.
SHEARED = (ORIGIN_X, 0.5, 0.125, ORIGIN_Y, 0.25, -0.5)


def to_map(t, col, row):
    return [t[0] + col * t[1] + row * t[2], t[3] + col * t[4] + row * t[5]]


def ring(t, pixels):
    """The closed map ring of pixel points [(col, row), ...]."""
    return [to_map(t, c, r) for c, r in list(pixels) + [pixels[0]]]


def feature(pixels, t, cls="roof", key="class", multi=False):
    rings = [ring(t, p) for p in (pixels if multi else [pixels])]
    geometry = ({"type": "MultiPolygon", "coordinates": [[r] for r in rings]}
                if multi else {"type": "Polygon", "coordinates": rings})
    return {"type": "Feature", "properties": {key: cls}, "geometry": geometry}


def collection(features, crs=None):
    doc = {"type": "FeatureCollection", "features": features}
    if crs is not None:
        doc["crs"] = {"type": "name", "properties": {"name": crs}}
    return json.dumps(doc)


def sheared_raster(path, shape, t=SHEARED):
    """A GeoTIFF with a rotated geotransform, through a VRT that gives it."""
    seed = str(path) + ".seed.png"
    seed_picture(seed, shape)
    h, w = shape[0], shape[1]
    vrt = str(path) + ".vrt"
    bands = "".join(
        '<VRTRasterBand dataType="Byte" band="%d"><SimpleSource>'
        '<SourceFilename relativeToVRT="0">%s</SourceFilename>'
        '<SourceBand>%d</SourceBand></SimpleSource></VRTRasterBand>'
        % (b, seed, b) for b in (1, 2, 3))
    with open(vrt, "w") as f:
        f.write('<VRTDataset rasterXSize="%d" rasterYSize="%d"><SRS>%s</SRS>'
                '<GeoTransform>%s</GeoTransform>%s</VRTDataset>'
                % (w, h, UTM, ", ".join(repr(v) for v in t), bands))
    gdal_translate(vrt, path)
    os.remove(vrt)
    os.remove(seed)
    return path


def geojson_dataset(root, rasters, labels):
    """images/<stem>.tif (name -> maker(path)) and labels/<stem>.geojson."""
    (root / "images").mkdir(parents=True)
    (root / "labels").mkdir()
    for name, make in rasters.items():
        make(root / "images" / name)
    for stem, text in labels.items():
        (root / "labels" / (stem + ".geojson")).write_text(text)
    return root


def north_up(p):
    return make_raster(p, (256, 256, 3))


# A quadrilateral inside tile 0 (pixels 0..128) and a triangle across the
# seam at column 128, both in pixels.
QUAD = [(16, 24), (88, 16), (96, 72), (24, 80)]
TRIANGLE = [(100, 150), (200, 160), (120, 230)]


def read_label_polygons(out, to, tile):
    """The polygons (lists of (col, row)) a tile's label gives, in tile
    pixels, or its boxes' corners for VOC."""
    if to == "coco":
        doc = json.loads((out / "annotations.json").read_text())
        (image,) = [im for im in doc["images"]
                    if im["file_name"].startswith(tile + ".")]
        return [[(s[k], s[k + 1]) for k in range(0, len(s), 2)]
                for a in doc["annotations"] if a["image_id"] == image["id"]
                for s in a["segmentation"]]
    if to == "voc":
        import xml.etree.ElementTree as ET
        root = ET.parse(str(out / "Annotations" / (tile + ".xml"))).getroot()
        boxes = []
        for o in root.iter("object"):
            b = [float(o.find("bndbox/" + k).text)
                 for k in ("xmin", "ymin", "xmax", "ymax")]
            boxes.append([(b[0], b[1]), (b[2], b[1]), (b[2], b[3]),
                          (b[0], b[3])])
        return boxes
    labels = {"dota": "labelTxt"}.get(to, "labels")
    polygons = []
    for line in (out / labels / (tile + ".txt")).read_text().splitlines():
        f = line.split()
        if to == "dota":
            v = [float(x) for x in f[:8]]
        else:
            v = [float(x) * 128 for x in f[1:]]
        polygons.append([(v[k], v[k + 1]) for k in range(0, len(v), 2)])
    return polygons


@pytest.mark.parametrize("to", ["voc", "yolo", "coco", "dota", "yolo-obb"])
@pytest.mark.parametrize("frame", ["north-up", "sheared"])
def test_polygons_are_clipped_per_tile_in_every_format(tmp_path, run_morvell,
                                                       to, frame):
    """Each tile's label holds the part of the pixel polygon inside it:
    checked against shapely's intersection of the polygon, in the raster's
    pixels, with the tile."""
    shapely = pytest.importorskip("shapely.geometry")
    t = NORTH_UP if frame == "north-up" else SHEARED
    make = north_up if frame == "north-up" else \
        (lambda p: sheared_raster(p, (256, 256, 3)))
    src = geojson_dataset(tmp_path / "in", {"a.tif": make}, {
        "a": collection([feature(QUAD, t),
                         feature(TRIANGLE, t, cls="tree")])})
    out = tmp_path / "out"
    r = run_morvell("--from", "geojson", "--to", to, "--tile-size", "128",
                    "--manifest", tmp_path / "m.csv", src, out)
    assert r.returncode == 0, r.stderr
    rows, georef = manifest_rows(tmp_path / "m.csv")
    assert len(georef) == 1
    assert "# --from geojson" in (tmp_path / "m.csv").read_text()
    assert "# --class-property class" in (tmp_path / "m.csv").read_text()
    tiles = {row["tile"]: row for row in rows}
    assert sorted(tiles) == ["a-0", "a-2", "a-3"]
    for name, row in tiles.items():
        x1, y1 = int(row["x1"]), int(row["y1"])
        box = shapely.box(x1, y1, x1 + 128, y1 + 128)
        want = [p for p in (shapely.Polygon(q).intersection(box)
                            for q in (QUAD, TRIANGLE)) if p.area > 0]
        got = [shapely.Polygon([(c + x1, r_ + y1) for c, r_ in p])
               for p in read_label_polygons(out, to, name)]
        assert len(got) == len(want), name
        for g, w in zip(sorted(got, key=lambda p: p.bounds),
                        sorted(want, key=lambda p: p.bounds)):
            if to == "voc":
                # Whole-pixel boxes around the part.
                assert g.bounds == pytest.approx(w.bounds, abs=1), name
            elif to in ("dota", "yolo-obb"):
                # Four corners: the part where it has four, else a
                # rectangle around it.
                assert g.buffer(1e-3).contains(w), name
                assert g.area <= 2 * w.area + 1, name
            else:
                # YOLO's 6 decimals of the tile's side move each point by up
                # to 64e-6 pixels.
                tol = 0.05 if to == "yolo" else 1e-6
                assert g.symmetric_difference(w).area < tol, name


def test_class_property_names_the_class(tmp_path, run_morvell):
    src = geojson_dataset(tmp_path / "in", {"a.tif": north_up}, {
        "a": collection([feature(QUAD, NORTH_UP, cls="shed", key="kind"),
                         feature(TRIANGLE, NORTH_UP, cls=3, key="kind",
                                 multi=False)],
                        crs="urn:ogc:def:crs:EPSG::32633")})
    out = tmp_path / "out"
    r = run_morvell("--from", "geojson", "--to", "yolo", "--tile-size", "128",
                    "--class-property", "kind", src, out)
    assert r.returncode == 0, r.stderr
    # The class list is the features' classes in byte order.
    assert "morvell: classes: 3, shed (pin them with --classes FILE)" in \
        r.stderr
    assert (out / "labels" / "a-0.txt").read_text().split()[0] == "1"
    assert (out / "labels" / "a-3.txt").read_text().split()[0] == "0"


@pytest.mark.parametrize("args,message", [
    (("--class-property", "kind", "--from", "yolo"),
     "--class-property needs --from geojson"),
    (("--class-property", "kind"), "--class-property needs --from geojson"),
    (("--from", "geojson", "--class-property="),
     "--class-property needs a property name"),
    (("--from", "yolo", "--to", "geojson"),
     "--to takes voc, yolo, coco, dota or yolo-obb, not 'geojson'"),
])
def test_bad_options_are_usage_errors(tmp_path, run_morvell, args, message):
    r = run_morvell(*args, "--tile-size", "128", tmp_path / "in",
                    tmp_path / "out")
    assert r.returncode == 2
    assert message in r.stderr, r.stderr
    assert not os.path.exists(str(tmp_path / "out"))


GOOD = collection([feature(QUAD, NORTH_UP)])


@pytest.mark.parametrize("raster,text,message", [
    (north_up, GOOD[:-3], "labels/b.geojson: invalid JSON at byte"),
    (north_up, collection([{"type": "Feature", "properties": {},
                            "geometry": None}]),
     "labels/b.geojson: $.features[0]: has no \"class\" property"),
    (north_up, collection([{"type": "Feature", "properties": {"class": "x"},
                            "geometry": {"type": "LineString",
                                         "coordinates": [[0, 0], [1, 1]]}}]),
     "labels/b.geojson: $.features[0].geometry.type: 'LineString' is not "
     "\"Polygon\" or \"MultiPolygon\""),
    (north_up, collection([{"type": "Feature", "properties": {"class": "x"},
                            "geometry": {"type": "Polygon",
                                         "coordinates": []}}]),
     "labels/b.geojson: $.features[0].geometry.coordinates: is empty"),
    (north_up, collection([feature([(300, 10), (400, 10), (400, 40)],
                                   NORTH_UP)]),
     "labels/b.geojson: $.features[0]: lies wholly outside the raster's "
     "256 x 256 pixels"),
    (north_up, collection([feature(QUAD, NORTH_UP)], crs="EPSG:32634"),
     "labels/b.geojson: $.crs: 'EPSG:32634' is not the raster's CRS (labels "
     "are not reprojected)"),
    (lambda p: make_raster(p, (256, 256, 3), georef=False), GOOD,
     "labels/b.geojson: the raster of sample 'b' has no place on the map (a "
     "geotransform and a CRS), which labels in map coordinates need"),
    (lambda p: make_raster(p, (256, 256, 3), georef=False,
                           options=["-a_ullr", "0", "256", "256", "0"]), GOOD,
     "has no place on the map"),
], ids=["json", "no-class", "line", "empty", "outside", "crs", "no-georef",
        "no-crs"])
def test_bad_labels_end_the_run_naming_the_file(tmp_path, run_morvell, raster,
                                               text, message):
    """The sample before keeps its tiles; the bad one has none, and no
    temporary is left."""
    src = geojson_dataset(tmp_path / "in", {"a.tif": north_up, "b.tif": raster},
                          {"a": GOOD, "b": text})
    names = tmp_path / "names.txt"
    names.write_text("a.tif\nb.tif\n")
    out = tmp_path / "out"
    (tmp_path / "classes.txt").write_text("roof\nx\n")
    r = run_morvell("--from", "geojson", "--to", "yolo", "--tile-size", "128",
                    "--classes", tmp_path / "classes.txt", src, out, names)
    assert r.returncode == 1, r.stderr
    assert str(src / "images" / "b.tif") in r.last_error_line or \
        str(src / "labels" / "b.geojson") in r.last_error_line, r.stderr
    assert message in r.last_error_line, r.stderr
    files = tree_files(out)
    assert not [f for f in files if ".morvell-tmp" in f]
    assert "images/a-0.jpg" in files and "labels/a-0.txt" in files
    assert not [f for f in files if os.path.basename(f).startswith("b-")]


@pytest.mark.parametrize("via", ["voc", "dota"])
def test_a_polygon_comes_back_on_the_map_after_tile_and_merge(
        tmp_path, run_morvell, merge_bin, via):
    """GeoJSON rectangles, tiled with overlap, the tiles' own labels taken
    as the detections, merged --to geojson: each comes back as the same
    ring in the same map coordinates, and the same CRS."""
    # Pixel rectangles on whole pixels, one across the seams.
    rects = {"roof": (96, 80, 160, 176), "tree": (16, 24, 64, 56)}
    features = [feature([(c1, r1), (c1, r2), (c2, r2), (c2, r1)], NORTH_UP,
                        cls=name) for name, (c1, r1, c2, r2) in rects.items()]
    src = geojson_dataset(tmp_path / "in", {"a.tif": north_up}, {
        "a": collection(features, crs="urn:ogc:def:crs:EPSG::32633")})
    out = tmp_path / "out"
    r = run_morvell("--from", "geojson", "--to", via, "--tile-size", "128",
                    "--overlap", "0.25", "--manifest", tmp_path / "m.csv",
                    src, out)
    assert r.returncode == 0, r.stderr
    merged = tmp_path / "merged"
    m = subprocess.run([merge_bin, "--manifest", str(tmp_path / "m.csv"),
                        "--from", via, "--to", "geojson",
                        str(out / ("labelTxt" if via == "dota" else
                                   "Annotations")),
                        str(merged)],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       universal_newlines=True)
    assert m.returncode == 0, m.stderr
    doc = json.loads((merged / "a.geojson").read_text())
    assert doc["crs"] == {"type": "name", "properties": {
        "name": "urn:ogc:def:crs:EPSG::32633"}}
    got = {f["properties"]["class"]: f["geometry"]["coordinates"]
           for f in doc["features"]}
    assert sorted(got) == sorted(rects)
    for f in features:
        name = f["properties"]["class"]
        (want,) = f["geometry"]["coordinates"]
        (ring_back,) = got[name]
        # The same closed ring, from any start, either way round.
        start = ring_back.index(want[0])
        turned = ring_back[start:-1] + ring_back[:start]
        assert turned + [turned[0]] == want or \
            [turned[0]] + turned[:0:-1] + [turned[0]] == want, name
