"""morvell-merge end to end: tiling then merging comes back near the
identity, the three detection formats give the same merged boxes, and bad
input is refused with the file and line named."""
import json
import os
import subprocess

import pytest

from conftest import tree_files
import merge_support as ms


def run(binary, *args):
    proc = subprocess.run([binary] + [str(a) for a in args],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, timeout=120)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


@pytest.fixture(scope="module")
def scenes():
    return ms.make_scenes()


@pytest.fixture(scope="module")
def tiled(scenes, tmp_path_factory):
    """The Python tiling of the scenes: manifest and VOC detections."""
    root = tmp_path_factory.mktemp("tiled")
    tiling = ms.Tiling(scenes)
    tiling.write_manifest(str(root / "m.csv"))
    tiling.write_voc(str(root / "voc"))
    return root, tiling


def merged_voc(merge_bin, root, scenes, *options):
    out = root / ("out" + "".join(options).replace("-", "_"))
    code, stdout, stderr = run(merge_bin, "--manifest", root / "m.csv",
                               "--from", "voc", *options, root / "voc", out)
    assert (code, stderr) == (0, "")
    return ms.read_merged_voc(str(out), [s[0] for s in scenes])


def figures_text(f):
    return ("whole boxes back %d/%d (%.1f%%), cut boxes back as one %d/%d "
            "(%.1f%%), merged %d for %d sources (%+.1f%%)" % (
                f["whole_back"], f["whole"],
                100.0 * f["whole_back"] / f["whole"], f["cut_one"], f["cut"],
                100.0 * f["cut_one"] / f["cut"], f["merged"], f["sources"],
                100.0 * (f["merged"] - f["sources"]) / f["sources"]))


def test_seam_merge_of_the_tiling_is_near_the_identity(merge_bin, tiled,
                                                       scenes):
    root, tiling = tiled
    f = ms.identity_figures(scenes, merged_voc(merge_bin, root, scenes))
    print("\nseam: " + figures_text(f))
    assert f["cut"] >= 40, "the scenes must hold boxes only ever seen cut"
    assert f["whole_back"] == f["whole"]
    assert f["cut_one"] >= 0.9 * f["cut"]
    assert abs(f["merged"] - f["sources"]) <= 0.03 * f["sources"]


@pytest.mark.parametrize("options", [
    ("--merge", "nms"), ("--merge", "nmm"),
    ("--merge", "nms", "--match-metric", "ios"),
    ("--merge", "nmm", "--match-metric", "ios")])
def test_nms_and_nmm_on_the_same_tiling(merge_bin, tiled, scenes, options):
    """Reports their figures; neither rejoins cut boxes as seam does."""
    root, _ = tiled
    seam = ms.identity_figures(scenes, merged_voc(merge_bin, root, scenes))
    f = ms.identity_figures(scenes,
                            merged_voc(merge_bin, root, scenes, *options))
    print("\n%s: %s" % (" ".join(options), figures_text(f)))
    assert f["cut_one"] < seam["cut_one"]
    assert (abs(f["merged"] - f["sources"])
            > abs(seam["merged"] - seam["sources"]))


def merged_boxes(by_sample):
    return {s: sorted((c, tuple(round(v, 2) for v in b)) for c, b in boxes)
            for s, boxes in by_sample.items()}


def test_each_format_gives_the_same_merged_boxes(merge_bin, tiled, scenes,
                                                 tmp_path):
    root, tiling = tiled
    tiling.write_yolo(str(tmp_path / "yolo"))
    tiling.write_coco(str(tmp_path / "by_id.json"), by="image_id")
    tiling.write_coco(str(tmp_path / "by_name.json"), by="file_name")
    ms.write_classes(str(tmp_path / "classes.txt"))
    common = ["--manifest", root / "m.csv", "--classes",
              tmp_path / "classes.txt"]
    results = {}
    for fmt, src, out in [("voc", root / "voc", tmp_path / "o_voc"),
                          ("yolo", tmp_path / "yolo", tmp_path / "o_yolo"),
                          ("coco", tmp_path / "by_id.json",
                           tmp_path / "o_id.json"),
                          ("coco", tmp_path / "by_name.json",
                           tmp_path / "o_name.json")]:
        code, _, stderr = run(merge_bin, "--from", fmt, *common, src, out)
        assert (code, stderr) == (0, "")
        if fmt == "voc":
            m = ms.read_merged_voc(str(out), [s[0] for s in scenes])
        elif fmt == "yolo":
            m = ms.read_merged_yolo(str(out), scenes)
        else:
            m = ms.read_merged_coco(str(out), scenes)
        results[str(out)] = merged_boxes(m)
    first, *rest = results.values()
    assert sum(len(v) for v in first.values()) > 500
    for other in rest:
        assert other == first


HEADER = ms.MANIFEST_HEADER + "\n"
ROWS = ("a-0,a,0,0,60,50,60,50,100,50,1,0\n"
        "a-1,a,40,0,100,50,60,50,100,50,1,0\n")
CAR = ("<annotation><object><name>car</name>%s<bndbox><xmin>1</xmin>"
       "<ymin>1</ymin><xmax>9</xmax><ymax>9</ymax></bndbox></object>"
       "</annotation>")


@pytest.mark.parametrize("case", [
    dict(what="tile not in the manifest",
         files={"det/a-7.xml": CAR % ""},
         error="ValueError: {det}/a-7.xml: tile 'a-7' is not in the manifest "
               "{m}"),
    dict(what="manifest of another version",
         manifest="# morvell 0.9.1\n" + HEADER + ROWS,
         error="ValueError: {m}:1: written by morvell 0.9.1, this "
               "morvell-merge (0.1.0) reads manifests of 0.1.x"),
    dict(what="manifest that does not parse",
         manifest="# morvell 0.1.0\n" + HEADER + "a-0,a,0,0,60\n",
         error="ValueError: {m}:3: expected 12 fields, found 5"),
    dict(what="score not a number",
         files={"det/a-1.xml": CAR % "<score>0,9</score>"},
         error="ValueError: {det}/a-1.xml: object 1: <score> is not a "
               "number: '0,9'"),
    dict(what="class not in --classes",
         files={"det/a-1.xml": CAR % ""}, classes="boat\n",
         error="ValueError: {det}/a-0.xml: object 1: class 'car' is not in "
               "--classes ({c}, 1 classes)"),
    dict(what="not a well-formed document",
         files={"det/a-0.xml": "<annotation>\n<object>\n</annotation>"},
         # The parser's own words stand between the file and the place.
         error="xml.etree.ElementTree.ParseError: {det}/a-0.xml: *: line 3, "
               "column 2"),
], ids=lambda c: c["what"])
def test_bad_input_is_refused_and_nothing_is_written(merge_bin, tmp_path,
                                                     case):
    m = tmp_path / "m.csv"
    m.write_text(case.get("manifest", "# morvell 0.1.0\n" + HEADER + ROWS))
    (tmp_path / "det").mkdir()
    (tmp_path / "det" / "a-0.xml").write_text(CAR % "")
    for rel, text in case.get("files", {}).items():
        (tmp_path / rel).write_text(text)
    args = ["--manifest", m, "--from", "voc"]
    if "classes" in case:
        (tmp_path / "c.txt").write_text(case["classes"])
        args += ["--classes", tmp_path / "c.txt"]
    code, stdout, stderr = run(merge_bin, *args, tmp_path / "det",
                               tmp_path / "out")
    assert code == 1
    head, _, tail = case["error"].format(
        det=tmp_path / "det", m=m, c=tmp_path / "c.txt").partition("*")
    assert stderr.startswith(head) and stderr.endswith(tail + "\n")
    assert stderr.count("\n") == 1
    if not tail:
        assert stderr == head + "\n"
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("args,message", [
    (["--from", "voc", "d", "o"], "--manifest is required"),
    (["--manifest", "m", "--from", "xml", "d", "o"],
     "--from: xml not in {coco,dota,dota-task1,voc,yolo,yolo-obb}"),
    (["--manifest", "m", "--from", "voc", "--merge", "wbf", "d", "o"],
     "--merge: wbf not in {nmm,nms,none,seam}"),
    (["--manifest", "m", "--from", "voc", "--match-threshold", "1.5", "d",
      "o"], "--match-threshold: T must be a number with 0 < T <= 1, not "
            "'1.5'"),
    (["--manifest", "m", "--from", "voc", "d"], "OUT is required"),
] + [(["--manifest", "m", "--from", "voc", "--seam-tolerance", t, "d", "o"],
      "--seam-tolerance: T must be pixels (3 or 3px, at most 1000000) or a "
      "percentage of the overlap (10%%, at most 100%%), not '%s'" % t)
     for t in ("3pt", "px", "%", "150%", "1e2", "0x10", "2.5.1", " 3",
               "nan", "2000000")
])
def test_usage_errors(merge_bin, tmp_path, args, message):
    code, stdout, stderr = run(merge_bin, *args)
    assert code == 2
    assert message in stderr.splitlines()[0]
    assert stdout == ""


def test_tiles_without_a_detection_file_are_tiles_without_detections(
        merge_bin, tmp_path):
    m = tmp_path / "m.csv"
    m.write_text("# morvell 0.1.0\n" + HEADER + ROWS +
                 "b-0,b,0,0,30,30,30,30,30,30,0,1\n")
    (tmp_path / "det").mkdir()
    code, stdout, stderr = run(merge_bin, "--manifest", m, "--from", "yolo",
                               tmp_path / "det", tmp_path / "out")
    assert (code, stderr) == (0, "")
    assert stdout == ("0 detections on 3 tiles merged into 0 detections on "
                      "2 pictures\n")
    assert tree_files(tmp_path / "out") == ["a.txt", "b.txt"]
    assert (tmp_path / "out" / "a.txt").read_text() == ""


def morvell_has_size_mode(morvell_bin):
    proc = subprocess.run([morvell_bin, "--help"], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=60)
    return b"--tile-size" in proc.stdout


def write_voc_dataset(root, scenes):
    import cv2
    import numpy as np
    os.makedirs(os.path.join(root, "JPEGImages"))
    os.makedirs(os.path.join(root, "Annotations"))
    rng = np.random.default_rng(3)
    for name, width, height, objects in scenes:
        picture = rng.integers(0, 256, size=(height, width, 3), dtype=np.uint8)
        cv2.imwrite(os.path.join(root, "JPEGImages", name + ".jpg"), picture)
        objs = "".join(
            "<object><name>%s</name><bndbox><xmin>%d</xmin><ymin>%d</ymin>"
            "<xmax>%d</xmax><ymax>%d</ymax></bndbox></object>" % ((c,) + b)
            for c, b in objects)
        with open(os.path.join(root, "Annotations", name + ".xml"), "w") as f:
            f.write("<annotation><filename>%s.jpg</filename><size><width>%d"
                    "</width><height>%d</height><depth>3</depth></size>%s"
                    "</annotation>" % (name, width, height, objs))


def test_morvell_tiling_then_merge_is_near_the_identity(
        morvell_bin, merge_bin, scenes, tmp_path):
    """The same figures on morvell's own size-mode tiles and manifest."""
    if not morvell_has_size_mode(morvell_bin):
        pytest.skip("morvell does not know --tile-size yet (size mode and "
                    "--manifest are not built): runs once they are")
    write_voc_dataset(str(tmp_path / "in"), scenes)
    r = subprocess.run(
        [morvell_bin, "--tile-size", "320", "--overlap", "0.25",
         "--min-visibility", "0.2", "--manifest", str(tmp_path / "m.csv"),
         str(tmp_path / "in"), str(tmp_path / "tiles")],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    assert r.returncode == 0, r.stderr.decode()
    figures = {}
    for mode in ("seam", "nms", "nmm"):
        out = tmp_path / ("out-" + mode)
        code, _, stderr = run(merge_bin, "--manifest", tmp_path / "m.csv",
                              "--from", "voc", "--merge", mode,
                              tmp_path / "tiles" / "Annotations", out)
        assert (code, stderr) == (0, "")
        figures[mode] = ms.identity_figures(
            scenes, ms.read_merged_voc(str(out), [s[0] for s in scenes]))
        print("\nmorvell tiles, %s: %s" % (mode, figures_text(figures[mode])))
    f = figures["seam"]
    assert f["whole_back"] == f["whole"]
    assert f["cut_one"] >= 0.9 * f["cut"]
    assert abs(f["merged"] - f["sources"]) <= 0.03 * f["sources"]


@pytest.mark.parametrize("args,message", [
    (["--manfest", "m", "--from", "voc", "d", "o"],
     "morvell-merge: unknown option '--manfest'; did you mean --manifest?"),
    (["--manifest", "m", "--from", "voc", "--class-agnositc", "d", "o"],
     "morvell-merge: unknown option '--class-agnositc'; did you mean "
     "--class-agnostic?"),
    (["--manifest", "m", "--from", "voc", "--mrege=nms", "d", "o"],
     "morvell-merge: unknown option '--mrege'; did you mean --merge?"),
    (["--manifest", "m", "--bogus", "--from", "voc", "d", "o"],
     "morvell-merge: unknown option '--bogus'"),
])
def test_unknown_options_are_usage_errors(merge_bin, tmp_path, args, message):
    code, stdout, stderr = run(merge_bin, *args)
    assert code == 2
    assert stderr.splitlines()[0] == message
    assert stdout == ""


def test_a_name_after_the_end_of_options_is_a_path(merge_bin, tmp_path):
    m = tmp_path / "m.csv"
    m.write_text("# morvell 0.1.0\n" + HEADER + ROWS)
    (tmp_path / "--det").mkdir()
    proc = subprocess.run(
        [merge_bin, "--manifest", str(m), "--from", "yolo", "--", "--det",
         "--out"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        stdin=subprocess.DEVNULL, timeout=120, cwd=str(tmp_path))
    assert (proc.returncode, proc.stderr) == (0, b"")
    assert tree_files(tmp_path / "--out") == ["a.txt"]


def crowd_text(f, g):
    return ("%d sources: %d back at IoU >= 0.9 (recall %.1f%%, precision "
            "%.1f%%), count error %+.1f%%, %d fused, overlapping pairs cut "
            "by seams back as two %d/%d; whole boxes back %d/%d, cut boxes "
            "back as one %d/%d" % (
                f["sources"], f["paired"], 100.0 * f["recall"],
                100.0 * f["precision"], 100.0 * f["count_error"], f["fused"],
                f["pairs_back"], f["pairs"], g["whole_back"], g["whole"],
                g["cut_one"], g["cut"]))


@pytest.mark.parametrize("overlap", [0.0, 0.25, 0.5])
@pytest.mark.parametrize("tiler", ["stand-in", "morvell"])
def test_seam_merge_of_crowded_scenes_keeps_objects_apart(
        morvell_bin, merge_bin, tmp_path, overlap, tiler):
    """Crowds whose overlapping objects of one class are cut by seams, with
    abutting tiles and tiles overlapping by a quarter and by half: the
    merged boxes match the sources one to one. Nearly every piece of an
    object is kept (--min-visibility 0.01), so a perfect merge gives back
    the sources, near enough to pair each at IoU 0.9."""
    scenes = ms.make_crowded_scenes(overlap=overlap)
    if tiler == "stand-in":
        tiling = ms.Tiling(scenes, overlap=overlap, visibility=0.01)
        tiling.write_manifest(str(tmp_path / "m.csv"))
        tiling.write_voc(str(tmp_path / "tiles" / "Annotations"))
    else:
        write_voc_dataset(str(tmp_path / "in"), scenes)
        r = subprocess.run(
            [morvell_bin, "--tile-size", "320", "--overlap", str(overlap),
             "--min-visibility", "0.01", "--manifest", str(tmp_path / "m.csv"),
             str(tmp_path / "in"), str(tmp_path / "tiles")],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
        assert r.returncode == 0, r.stderr.decode()
    code, _, stderr = run(merge_bin, "--manifest", tmp_path / "m.csv",
                          "--from", "voc", tmp_path / "tiles" / "Annotations",
                          tmp_path / "out")
    assert (code, stderr) == (0, "")
    merged = ms.read_merged_voc(str(tmp_path / "out"), [s[0] for s in scenes])
    f = ms.crowd_figures(scenes, merged, overlap=overlap)
    g = ms.identity_figures(scenes, merged, overlap=overlap, visibility=0.01)
    print("\ncrowds, overlap %g, %s tiles: %s" % (overlap, tiler,
                                                 crowd_text(f, g)))
    assert f["pairs"] >= 500, "the scenes must hold pairs cut by seams"
    assert f["recall"] >= 0.98 and f["precision"] >= 0.98
    assert abs(f["count_error"]) <= 0.01
    assert f["fused"] <= 0.005 * f["sources"]
    assert f["pairs_back"] >= 0.97 * f["pairs"]
    assert g["whole_back"] == g["whole"]
    assert g["cut_one"] >= 0.97 * g["cut"]


@pytest.fixture(scope="module")
def dense(tmp_path_factory):
    """Dense scenes (objects larger than the overlap, cut by seams), their
    stand-in tiling, and two detectors: exact (each tile's kept boxes) and
    noisy (every edge moved by up to 3 px, random scores)."""
    scenes = ms.make_dense_scenes()
    root = tmp_path_factory.mktemp("dense")
    tiling = ms.Tiling(scenes)
    tiling.write_manifest(str(root / "m.csv"))
    ms.write_scored_voc(str(root / "exact"), ms.jittered(tiling, 0))
    ms.write_scored_voc(str(root / "noisy"), ms.jittered(tiling, 3))
    return root, scenes


def dense_figures(merge_bin, dense, kind, *options):
    """The identity figures and AP50 of one merge of the dense scenes. A
    noisy box comes back as one when it pairs at IoU 0.7 (the noise alone
    can cost a box of 90 px more than 0.1), with fragments found in the
    source box grown by the 3 px of noise."""
    root, scenes = dense
    out = root / ("out-%s%s" % (kind, "".join(options).replace("%", "pc")))
    code, _, stderr = run(merge_bin, "--manifest", root / "m.csv", "--from",
                          "voc", *options, root / kind, out)
    assert (code, stderr) == (0, "")
    merged = ms.read_scored_voc(str(out), [s[0] for s in scenes])
    noisy = kind == "noisy"
    f = ms.identity_figures(
        scenes, {s: [(c, b) for c, b, _ in v] for s, v in merged.items()},
        matched_iou=0.7 if noisy else 0.9, slack=3 if noisy else 0)
    f["ap50"] = ms.voc_ap50(scenes, merged)
    print("\n%s %s: %s, AP50 %.1f%%" % (kind, " ".join(options) or "seam",
                                       figures_text(f), 100 * f["ap50"]))
    return f


def test_seam_merge_of_noisy_detections(merge_bin, dense):
    seam = dense_figures(merge_bin, dense, "noisy")
    nmm = dense_figures(merge_bin, dense, "noisy", "--merge", "nmm")
    one_px = dense_figures(merge_bin, dense, "noisy", "--seam-tolerance", "1")
    assert seam["cut"] >= 300, "the scenes must hold objects cut by seams"
    assert one_px["cut_one"] < 0.7 * one_px["cut"], \
        "the noise must defeat a tolerance of 1 px"
    assert seam["cut_one"] >= 0.9 * seam["cut"]
    assert seam["ap50"] >= nmm["ap50"]
    # Small whole boxes can lose IoU 0.7 to the noise alone.
    assert seam["whole_back"] >= nmm["whole_back"]


def test_seam_merge_of_exact_detections_is_unchanged_by_the_tolerance(
        merge_bin, dense):
    """Exact cut edges lie on the seam: a tolerance of 1 px finds them, and
    the default's wider one gives the same figures."""
    seam = dense_figures(merge_bin, dense, "exact")
    one_px = dense_figures(merge_bin, dense, "exact", "--seam-tolerance", "1")
    assert seam["whole_back"] == seam["whole"]
    assert seam["cut_one"] >= one_px["cut_one"] >= 0.99 * one_px["cut"]
    assert seam["merged"] == one_px["merged"] == seam["sources"]
    assert seam["ap50"] >= one_px["ap50"] >= 0.999


@pytest.mark.parametrize("same", [("3", "3px"), ("10%", None),
                                  ("0.5%", "1")])
def test_seam_tolerance_spellings(merge_bin, dense, same):
    """Pixels with or without px; 10% is the default; a percentage of the
    overlap is never below 1 px (0.5% of 80 px is 0.4 px)."""
    root, _ = dense
    outs = []
    for k, t in enumerate(same):
        out = root / ("spell-%s-%d" % (same[0].replace("%", "pc"), k))
        code, _, stderr = run(merge_bin, "--manifest", root / "m.csv",
                              "--from", "voc",
                              *(["--seam-tolerance", t] if t else []),
                              root / "noisy", out)
        assert (code, stderr) == (0, "")
        outs.append({p.name: p.read_bytes() for p in out.iterdir()})
    assert len(outs[0]) == 40
    assert outs[0] == outs[1]
