"""--preview pictures and page, the run summary on stderr, --quiet, and the
live progress line on a terminal."""
import csv
import glob
import os
import pty
import re
import select
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

import cv2
import numpy as np
import pytest

import make_sample_dataset
from conftest import split_summary, tree_files

# The colours (BGR) the preview draws each outcome in.
FATES = {
    "kept": (115, 158, 0),
    "cut": (0, 159, 230),
    "difficult": (233, 180, 86),
    "dropped": (167, 121, 204),
}

GREY = 128
# A 400x200 grey picture cut into two 200x200 tiles under --min-visibility
# 0.6 --cut-boxes difficult: one box inside tile 0, one 80% in tile 0 (cut
# there, difficult in tile 1), one half in each (difficult in both), and a
# box without area (dropped everywhere).
FOUR_BOXES = [("kept", 20, 20, 80, 80), ("cut", 120, 100, 220, 180),
              ("difficult", 170, 20, 230, 60), ("dropped", 320, 30, 320, 170)]
FOUR_RECIPE = ["--tile-size", "200", "--min-visibility", "0.6",
               "--cut-boxes", "difficult"]


def write_sample(root, name, width, height, boxes):
    os.makedirs(os.path.join(root, "JPEGImages"), exist_ok=True)
    os.makedirs(os.path.join(root, "Annotations"), exist_ok=True)
    cv2.imwrite(os.path.join(root, "JPEGImages", name + ".jpg"),
                np.full((height, width, 3), GREY, np.uint8))
    objects = "".join(
        "<object><name>%s</name><difficult>0</difficult>"
        "<truncated>0</truncated><bndbox><xmin>%d</xmin><ymin>%d</ymin>"
        "<xmax>%d</xmax><ymax>%d</ymax></bndbox></object>" % b for b in boxes)
    with open(os.path.join(root, "Annotations", name + ".xml"), "w") as f:
        f.write("<annotation><filename>%s.jpg</filename><size><width>%d"
                "</width><height>%d</height></size>%s</annotation>"
                % (name, width, height, objects))


@pytest.fixture
def four(tmp_path):
    root = tmp_path / "in"
    write_sample(str(root), "s", 400, 200, FOUR_BOXES)
    return root


def colour_at(picture, x, y):
    return tuple(int(c) for c in picture[y, x])


def test_each_outcome_has_its_colour_where_its_box_is(run_morvell, four,
                                                      tmp_path):
    previews = tmp_path / "p"
    r = run_morvell("--preview", previews, *FOUR_RECIPE, four, tmp_path / "o")
    assert r.returncode == 0, r.stderr
    picture = cv2.imread(str(previews / "s.png"), cv2.IMREAD_COLOR)
    # The picture at its own size (it is narrower than 1600), the legend
    # in a band below it.
    assert picture.shape[1] == 400 and picture.shape[0] > 200 + 20
    for fate, x1, y1, x2, y2 in FOUR_BOXES:
        # The box's left edge, away from the tile outlines and labels.
        edge = {colour_at(picture, x1, y) for y in range(y1 + 2, y2 - 1)}
        assert FATES[fate] in edge, (fate, edge)
        assert not ({c for f, c in FATES.items() if f != fate} & edge), fate
    # The kept part of the cut box is filled lightly; its part in tile 1,
    # where it is only difficult, and the inside of the others are not.
    dimmed = round(GREY * 0.6 + 20)
    filled = colour_at(picture, 150, 140)
    for got, want in zip(filled, FATES["cut"]):
        assert abs(got - (0.7 * dimmed + 0.3 * want)) <= 2, filled
    for x, y in ((210, 140), (50, 50), (200 + 5, 40 + 10)):
        assert all(abs(c - dimmed) <= 2 for c in colour_at(picture, x, y)), \
            (x, y, colour_at(picture, x, y))
    # The band below the picture holds the legend's swatches.
    band = picture[200:].reshape(-1, 3)
    for fate, colour in FATES.items():
        assert (band == colour).all(axis=1).any(), fate


def test_preview_is_the_same_for_any_jobs_and_costs_no_output(
        run_morvell, four, tmp_path):
    # A second sample, so that the parallel pass runs.
    write_sample(str(four), "t", 400, 200, FOUR_BOXES[:2])
    outs = []
    for jobs in (1, 4):
        out = tmp_path / ("o%d" % jobs)
        r = run_morvell("--jobs", jobs, "--preview", tmp_path / ("p%d" % jobs),
                        *FOUR_RECIPE, four, out)
        assert r.returncode == 0, r.stderr
        outs.append((r.stdout, r.summary["tiles"], r.summary["kept"]))
        plain = run_morvell("--jobs", jobs, *FOUR_RECIPE, four,
                            tmp_path / ("plain%d" % jobs))
        assert plain.stdout == r.stdout
        for f in glob.glob(str(out / "*" / "*")):
            rel = os.path.relpath(f, str(out))
            with open(f, "rb") as a, \
                    open(str(tmp_path / ("plain%d" % jobs) / rel), "rb") as b:
                assert a.read() == b.read(), rel
    assert outs[0] == outs[1]
    for name in ("s.png", "t.png", "index.html"):
        assert (tmp_path / "p1" / name).read_bytes() == \
            (tmp_path / "p4" / name).read_bytes(), name


def test_preview_count_is_honoured_in_list_order(run_morvell, tmp_path):
    src = tmp_path / "in"
    make_sample_dataset.make_dataset(str(src), count=5, seed=11)
    names = tmp_path / "names.txt"
    names.write_text("000004.xml\n000002.xml\n000005.xml\n000001.xml\n")
    p = tmp_path / "p"
    r = run_morvell("--preview", p, "--preview-count", 2, "--preview-width",
                    300, src, tmp_path / "o", 2, names)
    assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(str(p))) == ["000002.png", "000004.png",
                                          "index.html"]
    assert cv2.imread(str(p / "000004.png")).shape[1] == 300
    page = (p / "index.html").read_text()
    assert page.index('src="000004.png"') < page.index('src="000002.png"')
    # The default: 16, here every sample.
    r = run_morvell("--preview", tmp_path / "all", src, tmp_path / "o2", 2)
    assert r.returncode == 0, r.stderr
    assert len(os.listdir(str(tmp_path / "all"))) == 5 + 1
    # A shard draws the first samples of its own block, and its page is
    # its own, so that shards into one directory lose nothing.
    for k in (0, 1):
        r = run_morvell("--shard", "%d/2" % k, "--preview", tmp_path / "sh",
                        "--preview-count", 1, src, tmp_path / "o3", 2, names)
        assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(str(tmp_path / "sh"))) == [
        "000004.png", "000005.png", "index.0.html", "index.1.html"]
    assert 'src="000005.png"' in (tmp_path / "sh" / "index.1.html").read_text()


def test_a_picture_beyond_the_pixel_cap_is_previewed_reduced(run_morvell,
                                                              tmp_path):
    """A picture beyond OpenCV's cap (lowered here) is cut while it decodes;
    its preview comes from a reduced decode, so the run neither fails nor
    decodes it whole, and the picture looks as it does under the cap."""
    src = tmp_path / "in"
    make_sample_dataset.make_dataset(str(src), count=2, width=640,
                                     height=480, seed=4)
    capped = dict(os.environ, OPENCV_IO_MAX_IMAGE_PIXELS="100000")
    runs = {}
    for name, env in (("plain", None), ("capped", capped)):
        r = run_morvell("--preview", tmp_path / ("p-" + name),
                        "--preview-width", 200, src, tmp_path / name, 2,
                        env=env)
        assert r.returncode == 0, r.stderr
        runs[name] = r
    assert runs["capped"].stdout == runs["plain"].stdout
    assert runs["capped"].summary["streamed"] == 2
    for png in ("000001.png", "000002.png"):
        plain = cv2.imread(str(tmp_path / "p-plain" / png)).astype(int)
        capped_png = cv2.imread(str(tmp_path / "p-capped" / png)).astype(int)
        assert capped_png.shape == plain.shape
        # The same picture, up to the reduced decode's rounding: a grey
        # stand-in would differ by tens of levels.
        assert np.abs(capped_png - plain).mean() < 4, png


def test_sample_names_stay_inside_the_preview_directory(run_morvell, four,
                                                        tmp_path):
    os.makedirs(str(four / "JPEGImages/sub"))
    os.makedirs(str(four / "Annotations/sub"))
    for d, ext in (("JPEGImages", ".jpg"), ("Annotations", ".xml")):
        shutil.copy(str(four / d / ("s" + ext)),
                    str(four / d / "sub" / ("5%" + ext)))
    names = tmp_path / "names.txt"
    names.write_text("sub/5%.xml\n")
    os.makedirs(str(tmp_path / "o/JPEGImages/sub"))
    os.makedirs(str(tmp_path / "o/Annotations/sub"))
    r = run_morvell("--preview", tmp_path / "p", *FOUR_RECIPE, four,
                    tmp_path / "o", names)
    assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(str(tmp_path / "p"))) == ["index.html",
                                                       "sub%2F5%25.png"]
    assert 'src="sub%252F5%2525.png"' in (tmp_path / "p/index.html").read_text()


# Sample names whose preview file name would pass the file system's 255
# bytes, in pairs that differ only at their end: three 90-byte parts, parts
# as long as a directory's name can be (the last one leaves room for the
# tiles' "-0.jpg"), and a name whose escapes treble it.
LONG_NAMES = [
    ("three 90-byte parts", "a" * 90 + "/" + "b" * 90 + "/" + "c" * 89),
    ("parts of 255 bytes", "d" * 255 + "/" + "e" * 255 + "/" + "f" * 248),
    ("escapes", "%" * 200),
]


@pytest.mark.parametrize("name", [n for _, n in LONG_NAMES],
                         ids=[i for i, _ in LONG_NAMES])
def test_names_too_long_for_a_file_are_shortened(run_morvell, four, tmp_path,
                                                 name):
    samples = [name + "1", name + "2"]
    names = tmp_path / "names.txt"
    names.write_text("".join(s + ".xml\n" for s in samples))
    parent = os.path.dirname(name)
    for s in samples:
        for d, ext in (("JPEGImages", ".jpg"), ("Annotations", ".xml")):
            os.makedirs(str(four / d / parent), exist_ok=True)
            shutil.copy(str(four / d / ("s" + ext)), str(four / d / (s + ext)))
    for out in ("o", "plain"):
        for d in ("JPEGImages", "Annotations"):
            os.makedirs(str(tmp_path / out / d / parent))
    r = run_morvell("--preview", tmp_path / "p", *FOUR_RECIPE, four,
                    tmp_path / "o", names)
    assert r.returncode == 0, r.stderr
    plain = run_morvell(*FOUR_RECIPE, four, tmp_path / "plain", names)
    assert plain.returncode == 0, plain.stderr
    # The dataset is the one written without --preview.
    assert r.stdout == plain.stdout
    assert tree_files(tmp_path / "o") == tree_files(tmp_path / "plain")
    for f in tree_files(tmp_path / "o"):
        assert (tmp_path / "o" / f).read_bytes() == \
            (tmp_path / "plain" / f).read_bytes(), f
    files = sorted(os.listdir(str(tmp_path / "p")))
    assert len(files) == 3 and files[-1] == "index.html", files
    escaped = name.replace("%", "%25").replace("/", "%2F")
    for f in files[:-1]:
        assert len(f.encode()) <= 255 and f.startswith(escaped[:200]), f
        assert re.fullmatch(r"%-[0-9a-f]{16}\.png", f[len(f) - 22:]), f
        assert cv2.imread(str(tmp_path / "p" / f)).shape[1] == 400, f
    # The page shows each sample, in list order, from its shortened file.
    shown = re.findall(r'<img src="([^"]*)" alt="([^"]*)">',
                       (tmp_path / "p/index.html").read_text())
    assert [alt for _, alt in shown] == samples
    assert sorted(urllib.parse.unquote(src) for src, _ in shown) == files[:-1]


def manifest_rows(path):
    with open(str(path)) as f:
        lines = [l for l in f if not l.startswith("#")]
    return list(csv.DictReader(lines))


@pytest.mark.parametrize("jobs", [1, 6])
def test_summary_counts_equal_the_files_and_the_manifest(run_morvell,
                                                         tmp_path, jobs):
    src = tmp_path / "in"
    make_sample_dataset.make_dataset(str(src), count=6, width=900,
                                     height=700, seed=4, objects=(2, 8))
    # Objects with a <truncated> show which kept boxes were cut.
    for f in glob.glob(str(src / "Annotations/*.xml")):
        with open(f) as fh:
            text = fh.read()
        with open(f, "w") as fh:
            fh.write(text.replace("<difficult>0</difficult>",
                                  "<difficult>0</difficult>"
                                  "<truncated>0</truncated>"))
    out, manifest = tmp_path / "out", tmp_path / "m.csv"
    r = run_morvell("--jobs", jobs, "--tile-size", 320, "--overlap", 0.2,
                    "--min-visibility", 0.4, "--cut-boxes", "difficult",
                    "--keep-empty", 0.5, "--manifest", manifest, src, out)
    assert r.returncode == 0, r.stderr
    assert r.errors == ""
    s = r.summary
    rows = manifest_rows(manifest)
    xmls = sorted(glob.glob(str(out / "Annotations/*.xml")))
    objects = [o for f in xmls for o in ET.parse(f).getroot().iter("object")]
    assert s["samples"] == 6
    assert s["tiles"] == len(rows) == len(xmls) == len(
        os.listdir(str(out / "JPEGImages")))
    assert s["empty"] == sum(row["empty"] == "1" for row in rows) > 0
    assert s["kept"] == sum(int(row["boxes"]) for row in rows) == len(objects)
    difficult = [o.find("difficult").text == "1" for o in objects]
    truncated = [o.find("truncated").text == "1" for o in objects]
    assert s["difficult"] == sum(difficult) > 0
    assert s["cut"] == sum(t and not d
                           for t, d in zip(truncated, difficult)) > 0
    assert s["streamed"] + s["whole"] + s["fallback"] == 6
    assert s["rate"] > 0


def test_summary_of_the_four_boxes(run_morvell, four, tmp_path):
    r = run_morvell(*FOUR_RECIPE, four, tmp_path / "o")
    assert r.returncode == 0, r.stderr
    # Tile 0 keeps the first box whole, the second cut and the third as
    # difficult; tile 1 keeps the second and third as difficult; the box
    # without area is dropped on both.
    s = r.summary
    assert (s["samples"], s["tiles"], s["empty"], s["kept"], s["cut"],
            s["difficult"], s["dropped"], s["streamed"]) == (
                1, 2, 0, 5, 1, 3, 2, 1)


def test_summary_on_a_failed_run_comes_before_the_traceback(run_morvell,
                                                            dataset,
                                                            tmp_path):
    (dataset / "Annotations/000002.xml").write_text("<a>\n<b></a>")
    names = tmp_path / "names.txt"
    names.write_text("000001.xml\n000002.xml\n000003.xml\n")
    out = tmp_path / "out"
    r = run_morvell("--preview", tmp_path / "p", dataset, out, 2, names)
    assert r.returncode == 1
    assert r.summary["samples"] == 1
    assert r.summary["tiles"] == len(os.listdir(str(out / "JPEGImages"))) > 0
    assert r.stderr.startswith("morvell: 1 sample, ")
    assert r.errors.startswith("Traceback (most recent call last):")
    assert r.last_error_line.startswith("xml.etree.ElementTree.ParseError")
    # The page shows the sample done before the failure.
    assert sorted(os.listdir(str(tmp_path / "p"))) == ["000001.png",
                                                       "index.html"]


def test_quiet_leaves_stderr_as_it_was(run_morvell, dataset, tmp_path):
    r = run_morvell("--quiet", dataset, tmp_path / "o", 2)
    assert (r.returncode, r.stderr) == (0, "")
    plain = run_morvell(dataset, tmp_path / "o2", 2)
    assert plain.stdout == r.stdout
    assert r.summary is None and plain.summary["samples"] == 3
    os.remove(str(dataset / "JPEGImages/000002.jpg"))
    r = run_morvell("--quiet", dataset, tmp_path / "o3", 2)
    assert r.returncode == 1
    assert r.stderr.startswith("Traceback (most recent call last):")
    assert r.stderr.splitlines()[-1] == \
        "ValueError: need more than 0 values to unpack"


@pytest.mark.parametrize("args, message", [
    (["--preview="], "morvell: --preview needs a directory name"),
    (["--preview-count", "5"], "morvell: --preview-count needs --preview"),
    (["--preview", "p", "--preview-count", "0"],
     "morvell: --preview-count takes a whole number from 1 to 1000000, "
     "not '0'"),
    (["--preview", "p", "--preview-width", "12"],
     "morvell: --preview-width takes whole pixels from 200 to 16384, "
     "not '12'"),
    (["--quiet=yes"], "morvell: --quiet takes no value, not 'yes'"),
])
def test_bad_preview_options(run_morvell, dataset, tmp_path, args, message):
    r = run_morvell(*args, dataset, tmp_path / "o", 2)
    assert (r.returncode, r.stdout, r.stderr) == (2, "", message + "\n")
    assert not (tmp_path / "o").exists()


def test_a_preview_directory_that_cannot_be_made(run_morvell, dataset,
                                                 tmp_path):
    (tmp_path / "file").write_text("")
    r = run_morvell("--preview", tmp_path / "file/p", dataset, tmp_path / "o",
                    2)
    assert r.returncode == 1
    assert r.last_error_line == (
        "NotADirectoryError: [Errno 20] Not a directory: '%s'"
        % (tmp_path / "file/p"))


# A sys.stdout whose writes take a while, so that a small run lasts long
# enough (about 2 s) to show the live line.
SLOW_STDOUT = (
    "import sys, time\n"
    "class Slow:\n"
    "    def write(self, s):\n"
    "        time.sleep(0.25)\n"
    "        return sys.__stdout__.write(s)\n"
    "    def flush(self): sys.__stdout__.flush()\n"
    "sys.stdout = Slow()\n")


def run_with_terminal(command, env, stdout_too):
    """Runs command with stderr (and stdout when stdout_too) on a new
    pseudo-terminal; returns (returncode, what the terminal got, stdout)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(
        command, stdin=subprocess.DEVNULL,
        stdout=slave if stdout_too else subprocess.PIPE, stderr=slave,
        env=env)
    os.close(slave)
    got = []
    out = []
    reader = None
    if not stdout_too:
        reader = threading.Thread(target=lambda: out.append(proc.stdout.read()))
        reader.start()
    while True:
        ready, _, _ = select.select([master], [], [], 60)
        if not ready:
            proc.kill()
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: every writer closed the terminal
            break
        if not chunk:
            break
        got.append((time.monotonic(), chunk))
    proc.wait(timeout=60)
    if reader:
        reader.join()
    os.close(master)
    return proc.returncode, got, out[0] if out else b""


def slow_env(tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(SLOW_STDOUT)
    return dict(os.environ, PYTHONPATH=str(site))


@pytest.mark.parametrize("stdout_too", [False, True])
def test_live_line_on_a_terminal(morvell_bin, tmp_path, stdout_too):
    src = tmp_path / "in"
    make_sample_dataset.make_dataset(str(src), count=8, width=120, height=90,
                                     seed=2)
    plain = subprocess.run([morvell_bin, str(src), str(tmp_path / "ref"), "2"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    code, got, stdout = run_with_terminal(
        [morvell_bin, str(src), str(tmp_path / "out"), "2"],
        slow_env(tmp_path), stdout_too)
    assert code == 0
    text = b"".join(c for _, c in got).decode()
    draws = re.findall(r"\r(\d+)/8 samples  \d+\.\d/s(?:  \d+:\d\d left)?"
                       r"\x1b\[K", text)
    assert draws, text
    assert [int(d) for d in draws] == sorted(int(d) for d in draws)
    # At most ten a second, none in the run's first second.
    seconds = got[-1][0] - got[0][0] + 0.2
    assert len(draws) <= 10 * seconds + 1
    # Erased at the end: the summary starts on a clean line.
    summary_at = text.index("morvell: 8 samples")
    assert text[:summary_at].endswith("\r\x1b[K")
    lines = text.replace("\r\n", "\n")
    if stdout_too:
        # Each progress line starts on an erased line, whole.
        for line in plain.stdout.decode().splitlines():
            assert re.search("(^|\n|\r\x1b\\[K)" + re.escape(line) + "\n",
                             lines), line
        assert "\r\x1b[K" + plain.stdout.decode().splitlines()[-1] in lines
    else:
        assert stdout == plain.stdout


def test_no_live_line_when_stderr_is_piped(morvell_bin, tmp_path):
    src = tmp_path / "in"
    make_sample_dataset.make_dataset(str(src), count=8, width=120, height=90,
                                     seed=2)
    r = subprocess.run([morvell_bin, str(src), str(tmp_path / "out"), "2"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=slow_env(tmp_path), timeout=120)
    assert r.returncode == 0
    summary, errors = split_summary(r.stderr.decode())
    assert errors == "" and summary["samples"] == 8
    assert b"\r" not in r.stderr and b"\x1b" not in r.stderr
    assert b"\r" not in r.stdout and b"\x1b" not in r.stdout


def chromium_command():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


def test_index_page_renders_its_pictures_in_chromium(run_morvell, four,
                                                     tmp_path):
    chromium = chromium_command()
    if chromium is None:
        pytest.skip("chromium is not on PATH (scripts/setup.sh installs it)")
    previews = tmp_path / "p"
    r = run_morvell("--preview", previews, *FOUR_RECIPE, four, tmp_path / "o")
    assert r.returncode == 0, r.stderr
    shot = tmp_path / "shot.png"
    profile = tempfile.mkdtemp(dir=str(tmp_path))
    command = [chromium, "--headless", "--disable-gpu", "--disable-quic",
               "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync",
               "--user-data-dir=" + profile, "--hide-scrollbars",
               "--window-size=900,800", "--screenshot=" + str(shot)]
    if os.geteuid() == 0:
        command.append("--no-sandbox")
    command.append((previews / "index.html").as_uri())
    # The sanitizers' runtimes preloaded for the interpreter are not for
    # the browser.
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                        "LSAN_OPTIONS")}
    done = subprocess.run(command, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=env, timeout=120)
    assert done.returncode == 0 and shot.exists(), done.stderr.decode()[-2000:]
    page = cv2.imread(str(shot), cv2.IMREAD_COLOR).reshape(-1, 3).astype(int)
    # The page's own background, and every outcome's colour from the picture.
    assert (np.abs(page - (40, 40, 40)).max(axis=1) <= 3).mean() > 0.3
    for fate, colour in FATES.items():
        near = np.abs(page - colour).max(axis=1) <= 6
        assert near.sum() >= 50, fate


def test_summary_ends_a_log_of_both_streams(morvell_bin, dataset, tmp_path):
    log = tmp_path / "log"
    with open(str(log), "wb") as f:
        code = subprocess.call([morvell_bin, str(dataset),
                                str(tmp_path / "o"), "2"],
                               stdout=f, stderr=subprocess.STDOUT)
    assert code == 0
    lines = log.read_text().splitlines()
    assert [l.split()[0] for l in lines[:3]] == ["1/3", "2/3", "3/3"]
    assert lines[3].startswith("morvell: 3 samples") and len(lines) == 7


@pytest.mark.parametrize("to", ["yolo", "coco"])
def test_preview_and_summary_are_the_same_for_any_output_format(
        run_morvell, four, tmp_path, to):
    # The pictures and counts come from the pass's keep decisions, which do
    # not depend on the layout the tiles are written in.
    voc = run_morvell("--preview", tmp_path / "pv", *FOUR_RECIPE, four,
                      tmp_path / "ov")
    assert voc.returncode == 0, voc.stderr
    r = run_morvell("--to", to, "--preview", tmp_path / "p", *FOUR_RECIPE,
                    four, tmp_path / "o")
    assert r.returncode == 0, r.stderr
    assert r.errors == ""
    assert r.stdout == voc.stdout
    for key in ("samples", "tiles", "empty", "kept", "cut", "difficult",
                "dropped"):
        assert r.summary[key] == voc.summary[key], key
    for name in ("s.png", "index.html"):
        assert (tmp_path / "p" / name).read_bytes() == \
            (tmp_path / "pv" / name).read_bytes(), name
    assert len(os.listdir(str(tmp_path / "o" / "images"))) == \
        r.summary["tiles"]
