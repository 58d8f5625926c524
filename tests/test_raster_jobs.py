"""One raster of more tiles than jobs, read on several threads: the output
tree (tiles, annotations, world files, .aux.xml), the manifest and the
summary are byte for byte those of --jobs 1, and a window that cannot be
read ends both runs with the same error and the same tiles in place."""
import os
import shutil

import cv2
import numpy as np
import pytest

from conftest import tree_files
from test_rasters import gdal_translate, make_raster, yolo_dataset

pytestmark = pytest.mark.skipif(
    shutil.which("gdal_translate") is None,
    reason="GDAL's programs (gdal-bin) are not installed")

LABELS = "0 0.3 0.4 0.2 0.3\n1 0.7 0.6 0.25 0.2\n0 0.05 0.9 0.08 0.1\n"


def nodata_raster(path):
    """Nodata 0 over the left third and a band across the middle."""
    a = np.random.default_rng(4).integers(1, 256, (300, 420, 3), np.uint8)
    a[:, :140] = 0
    a[130:170] = 0
    seed = str(path) + ".seed.png"
    cv2.imwrite(seed, a)
    gdal_translate(seed, path, "-a_nodata", "0", "-co", "TILED=YES",
                   "-co", "BLOCKXSIZE=32", "-co", "BLOCKYSIZE=32")
    os.remove(seed)


def maker(shape, options=(), georef=True, dtype=np.uint8):
    return lambda p: make_raster(p, shape, list(options), dtype, georef)


TILED = ["-co", "TILED=YES", "-co", "BLOCKXSIZE=64", "-co", "BLOCKYSIZE=64",
         "-co", "COMPRESS=DEFLATE"]

# name, raster maker, recipe
CASES = (
    ("tiled-jpg-world-files", maker((300, 420, 3), TILED),
     ["--tile-size", "64", "--overlap", "0.25"]),
    ("striped", maker((300, 420, 3), ["-co", "TILED=NO",
                                      "-co", "BLOCKYSIZE=7"]),
     ["--tile-size", "50"]),
    ("bigtiff-tif-tiles", maker((300, 420, 3), ["-co", "BIGTIFF=YES",
                                                "-co", "TILED=YES",
                                                "-co", "COMPRESS=LZW"]),
     ["--tile-size", "96x80", "--tile-format", "tif"]),
    ("nodata-png", nodata_raster,
     ["--tile-size", "40", "--tile-format", "png"]),
    ("tiled-jpeg-pad", maker((300, 420, 3), ["-co", "TILED=YES",
                                             "-co", "COMPRESS=JPEG"]),
     ["--tile-size", "70", "--edge", "pad", "--pad-value", "9"]),
    ("grey-no-georef-grid", maker((300, 420), TILED, georef=False),
     ["--overlap", "0.1", "SPLITS", "7"]),
    ("blocks-taller-than-tiles", maker((300, 420, 3), TILED),
     ["--tile-size", "24x20"]),
    # Rows of tiles dealt out in runs of several tiles, whose neighbours
    # share the blocks at the runs' ends.
    ("runs-of-tiles-sharing-blocks", maker((300, 420, 3), TILED),
     ["--tile-size", "20", "--overlap", "0.1"]),
    ("uint16-rescale-coco", maker((300, 420), TILED, dtype=np.uint16),
     ["--tile-size", "64", "--rescale", "1000,60000", "--to", "coco"]),
)


def run_at(run_morvell, tmp_path, src, recipe, jobs, keep_empty="1"):
    """The run's output tree (path -> bytes), manifest, stdout and
    summary; every run writes to the same places, so that the tree's own
    files (data.yaml) name the same paths."""
    out = tmp_path / "out"
    manifest = tmp_path / "m.csv"
    shutil.rmtree(str(out), ignore_errors=True)
    splits = []
    if "SPLITS" in recipe:  # the grid's count, after the folders
        at = recipe.index("SPLITS")
        recipe, splits = recipe[:at], recipe[at + 1:]
    args = ["--from", "yolo"] + (["--to", "yolo"] if "--to" not in recipe
                                 else []) + recipe
    r = run_morvell(*args, "--keep-empty", keep_empty, "--jobs", jobs,
                    "--manifest", manifest, src, out, *splits)
    tree = {f: (out / f).read_bytes() for f in tree_files(out)}
    return r, tree, manifest.read_bytes() if manifest.exists() else None


@pytest.mark.parametrize("name,make,recipe", CASES, ids=[c[0] for c in CASES])
def test_several_jobs_write_what_one_writes(tmp_path, run_morvell, name, make,
                                            recipe):
    src = yolo_dataset(tmp_path / "in", {"map.tif": make}, {"map": LABELS})
    r1, tree1, manifest1 = run_at(run_morvell, tmp_path, src, recipe, "1")
    assert r1.returncode == 0, r1.stderr
    pictures = [f for f in tree1 if f.startswith("images/")
                and not f.endswith((".jgw", ".pgw", ".aux.xml"))]
    assert len(pictures) > 8, pictures  # more tiles than the jobs below
    for jobs in ("3", "8"):
        r, tree, manifest = run_at(run_morvell, tmp_path, src, recipe, jobs)
        assert r.returncode == 0, r.stderr
        assert sorted(tree) == sorted(tree1)
        for f in tree1:
            assert tree[f] == tree1[f], (jobs, f)
        assert manifest == manifest1
        assert r.stdout == r1.stdout
        timeless = lambda counts: {k: v for k, v in counts.items()
                                   if k not in ("seconds", "rate")}
        assert timeless(r.summary) == timeless(r1.summary)
    if name == "nodata-png":
        assert r1.summary["dropped"] >= 1  # the blank test took tiles out


def zeroed_blocks(path, blocks):
    """A tiled DEFLATE raster of 64 px blocks, 32 to a row, whose blocks
    (column, row) are zeroed."""
    osgeo = pytest.importorskip("osgeo.gdal")
    make_raster(path, (512, 2048, 3), ["-co", "TILED=YES",
                                       "-co", "BLOCKXSIZE=64",
                                       "-co", "BLOCKYSIZE=64",
                                       "-co", "COMPRESS=DEFLATE"])
    raster = osgeo.Open(str(path))
    band = raster.GetRasterBand(1)
    spans = [(int(band.GetMetadataItem("BLOCK_OFFSET_%d_%d" % b, "TIFF")),
              int(band.GetMetadataItem("BLOCK_SIZE_%d_%d" % b, "TIFF")))
             for b in blocks]
    band = raster = None
    data = bytearray(path.read_bytes())
    for at, size in spans:
        data[at:at + size] = bytes(size)
    path.write_bytes(bytes(data))


def damaged_late_in_a_band(path):
    """The block at the end of the second row zeroed: the threads reading
    the rows below are done with them before the second row fails."""
    zeroed_blocks(path, [(31, 1)])


def two_damaged_in_a_row(path):
    """The fourth and fifth blocks of the first row zeroed: a thread whose
    run starts at the fifth tile fails before the thread reading the first
    tiles reaches the fourth, whose error is the one a single thread
    meets."""
    zeroed_blocks(path, [(3, 0), (4, 0)])


def truncated(path):
    make_raster(path, (512, 2048, 3), TILED, seed=9)
    data = path.read_bytes()
    path.write_bytes(data[:len(data) * 3 // 5])


@pytest.mark.parametrize("damage", [damaged_late_in_a_band,
                                    two_damaged_in_a_row, truncated],
                         ids=["zeroed-block", "two-zeroed-blocks",
                              "truncated"])
def test_a_window_that_cannot_be_read_fails_as_on_one_job(tmp_path,
                                                          run_morvell, damage):
    src = yolo_dataset(tmp_path / "in", {"map.tif": damage}, {"map": LABELS})
    recipe = ["--tile-size", "64"]
    r1, tree1, manifest1 = run_at(run_morvell, tmp_path, src, recipe, "1")
    assert r1.returncode == 1
    assert str(src / "images" / "map.tif") in r1.last_error_line, r1.stderr
    assert "cannot read pixels" in r1.last_error_line, r1.stderr
    written = [f for f in tree1 if f.endswith(".jpg")]
    assert 0 < len(written) < 256, written  # it failed part way
    for jobs in ("4", "8"):
        r, tree, manifest = run_at(run_morvell, tmp_path, src, recipe, jobs)
        assert r.returncode == 1
        assert r.last_error_line == r1.last_error_line
        assert not [f for f in tree if ".morvell-tmp" in f]
        assert sorted(tree) == sorted(tree1)
        for f in tree1:
            assert tree[f] == tree1[f], (jobs, f)
        assert manifest == manifest1
