"""Set-up of the morvell program, end to end: arguments, names file and
output directories, with the error kind on stderr and exit status 1; files
the run would write over its own input, a usage error with status 2."""
import json
import os
import re
import shutil

import pytest

from conftest import tree_files


def test_set_up_creates_the_output_layout(run_morvell, dataset, tmp_path):
    out = tmp_path / "deep" / "out"
    r = run_morvell(dataset, out, 2, tmp_path / "none.txt")
    assert r.returncode == 1  # the names file is missing
    assert not out.exists()

    (tmp_path / "empty.txt").write_text("")
    r = run_morvell(dataset, out, 2, tmp_path / "empty.txt")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ""
    assert (out / "JPEGImages").is_dir() and (out / "Annotations").is_dir()
    assert tree_files(out) == []


@pytest.mark.parametrize("args, last_line, makes_out", [
    ([], "IndexError: list index out of range", False),
    (["{in}"], "IndexError: list index out of range", False),
    (["{in}", "{out}"], "IndexError: list index out of range", False),
    (["{in}", "{out}", "3.5"],
     "ValueError: invalid literal for int() with base 10: '3.5'", False),
    (["{in}", "{out}", "two"],
     "ValueError: invalid literal for int() with base 10: 'two'", False),
    (["{in}", "{out}", "2", "{tmp}/missing.txt"],
     "FileNotFoundError: [Errno 2] No such file or directory: "
     "'{tmp}/missing.txt'", False),
    (["{tmp}/no_dataset", "{out}", "2"],
     "FileNotFoundError: [Errno 2] No such file or directory: "
     "'{tmp}/no_dataset/Annotations'", True),
    (["{in}", "{out}", "2", "{tmp}/escape.txt"],
     "ValueError: names file line 1: entry '../x.xml' has a '..' component "
     "and leaves the dataset", False),
])
def test_set_up_failures(run_morvell, dataset, tmp_path, args, last_line,
                         makes_out):
    (tmp_path / "escape.txt").write_text("../x.xml\n")
    subst = {"in": str(dataset), "out": str(tmp_path / "out"),
             "tmp": str(tmp_path)}
    r = run_morvell(*[a.format(**subst) for a in args])
    assert r.returncode == 1
    assert r.last_error_line == last_line.format(**subst)
    assert os.path.exists(str(tmp_path / "out")) == makes_out


def test_file_in_place_of_out_dir(run_morvell, dataset, tmp_path):
    (tmp_path / "out").write_text("x")
    r = run_morvell(dataset, tmp_path / "out", 2)
    assert r.returncode == 1
    assert r.last_error_line == (
        "NotADirectoryError: [Errno 20] Not a directory: '%s/JPEGImages'"
        % (tmp_path / "out"))


# A mistyped option before "--" is a usage error naming it (and the option
# it was likely meant for); nothing is read or created. After "--" the same
# word is a path, and a single-dash word keeps its place as SPLITS.
@pytest.mark.parametrize("args, status, last_line", [
    (["--tile-szie", "64", "{in}", "{out}"], 2,
     "morvell: unknown option '--tile-szie'; did you mean --tile-size?"),
    (["--lossles", "{in}", "{out}", "2"], 2,
     "morvell: unknown option '--lossles'; did you mean --lossless?"),
    (["--tile-fromat", "png", "--tile-size", "512", "{in}", "{out}"], 2,
     "morvell: unknown option '--tile-fromat'; did you mean --tile-format?"),
    (["--bogus-opt", "--", "{in}", "{out}"], 2,
     "morvell: unknown option '--bogus-opt'"),
    (["{in}", "{out}", "2", "--list={tmp}/l.txt", "--manfiest={tmp}/m.csv"],
     2, "morvell: unknown option '--manfiest'; did you mean --manifest?"),
    (["--", "--odd", "{out}", "2"], 1,
     "FileNotFoundError: [Errno 2] No such file or directory: "
     "'--odd/Annotations'"),
    (["{in}", "{out}", "-2"], 0, None),
])
def test_unknown_options(run_morvell, dataset, tmp_path, args, status,
                         last_line):
    subst = {"in": str(dataset), "out": str(tmp_path / "out"),
             "tmp": str(tmp_path)}
    before = tree_files(tmp_path)
    r = run_morvell(*[a.format(**subst) for a in args])
    assert r.returncode == status, r.stderr
    if status == 2:
        assert r.stderr == last_line + "\n"
        assert tree_files(tmp_path) == before
    elif status == 1:
        assert r.last_error_line == last_line.format(**subst)
    else:
        assert r.summary["tiles"] == 0 and "unknown" not in r.stderr


def _link(path, target):
    def make(t):
        os.symlink(target, str(t / path))
    return make


def _hard_link(path, target):
    def make(t):
        os.link(str(t / target), str(t / path))
    return make


# (case, options, names file given, what the links set up, the input (in:
# the VOC dataset, yolo or coco: it as morvell's own YOLO or COCO dataset),
# the file the run would lose, the usage error). Paths are relative to the
# test's directory, which is the working directory.
ALIASES = [
    ("the names file spelt with ./", ["--list", "./names.txt"], True, None,
     "in", "names.txt",
     "--list './names.txt' would overwrite the names file 'names.txt'"),
    ("the names file by its absolute path", ["--manifest", "{tmp}/names.txt"],
     True, None, "in", "names.txt",
     "--manifest '{tmp}/names.txt' would overwrite the names file "
     "'names.txt'"),
    ("a symbolic link to the names file", ["--list", "l.txt"], True,
     _link("l.txt", "names.txt"), "in", "names.txt",
     "--list 'l.txt' would overwrite the names file 'names.txt'"),
    ("a hard link to the names file", ["--manifest", "m.csv"], True,
     _hard_link("m.csv", "names.txt"), "in", "names.txt",
     "--manifest 'm.csv' would overwrite the names file 'names.txt'"),
    ("a shard's manifest", ["--shard", "1/2", "--manifest", "m.csv"], True,
     _link("m.1.csv", "names.txt"), "in", "names.txt",
     "--manifest 'm.1.csv' would overwrite the names file 'names.txt'"),
    ("an annotation of the listing", ["--list", "in/Annotations/000002.xml"],
     False, None, "in", "in/Annotations/000002.xml",
     "--list 'in/Annotations/000002.xml' would overwrite the input file "
     "'in/Annotations/000002.xml'"),
    ("a picture through a link", ["--manifest", "m.csv"], True,
     _link("m.csv", "in/JPEGImages/000003.jpg"), "in",
     "in/JPEGImages/000003.jpg",
     "--manifest 'm.csv' would overwrite the input file "
     "'in/JPEGImages/000003.jpg'"),
    ("the --classes file", ["--to", "yolo", "--classes", "c.txt", "--list",
                            "./c.txt"], True, None, "in", "c.txt",
     "--list './c.txt' would overwrite the input file 'c.txt'"),
    ("a YOLO label", ["--from", "yolo", "--list", "yolo/labels/000001-0.txt"],
     False, None, "yolo", "yolo/labels/000001-0.txt",
     "--list 'yolo/labels/000001-0.txt' would overwrite the input file "
     "'yolo/labels/000001-0.txt'"),
    ("a YOLO input's data.yaml", ["--from", "yolo", "--manifest",
                                  "yolo/data.yaml"],
     False, None, "yolo", "yolo/data.yaml",
     "--manifest 'yolo/data.yaml' would overwrite the input file "
     "'yolo/data.yaml'"),
    ("the COCO dataset file", ["--from", "coco", "--manifest", "m.csv"],
     False, _link("m.csv", "coco/annotations.json"), "coco",
     "coco/annotations.json",
     "--manifest 'm.csv' would overwrite the input file "
     "'coco/annotations.json'"),
    ("the list and the manifest", ["--list", "l.txt", "--manifest", "m.csv"],
     True, lambda t: ((t / "l.txt").write_text("earlier\n"),
                      _link("m.csv", "l.txt")(t)), "in", "l.txt",
     "--list 'l.txt' and --manifest 'm.csv' are the same file"),
]


@pytest.mark.parametrize("case, options, with_names, links, source, lost, "
                         "message", ALIASES, ids=[c[0] for c in ALIASES])
def test_records_that_are_input_files_are_usage_errors(
        run_morvell, dataset, tmp_path, monkeypatch, case, options,
        with_names, links, source, lost, message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "names.txt").write_text("000001.xml\n000002.xml\n000003.xml\n")
    (tmp_path / "c.txt").write_text("\n".join(
        sorted({n for f in os.listdir("in/Annotations")
                for n in re.findall(r"<name>(.*?)</name>",
                                    open("in/Annotations/" + f).read())})) +
        "\n")
    if source != "in":
        r = run_morvell("--quiet", "--to", source, "in", source, "1")
        assert r.returncode == 0, r.stderr
    if links:
        links(tmp_path)
    before = (tmp_path / lost).read_bytes()
    args = [o.format(tmp=tmp_path) for o in options] + [source, "out", "2"]
    r = run_morvell(*args, *(["names.txt"] if with_names else []))
    assert r.returncode == 2, r.stderr
    assert r.stdout == ""
    assert r.stderr == "morvell: %s\n" % message.format(tmp=tmp_path)
    assert (tmp_path / lost).read_bytes() == before
    assert not (tmp_path / "out").exists()


def test_records_of_an_earlier_run_are_rewritten(run_morvell, dataset,
                                                 tmp_path):
    # Existing files that no input is: the usual run into the same place.
    names = tmp_path / "names.txt"
    names.write_text("000001.xml\n")
    for f in ("l.txt", "m.csv"):
        (tmp_path / f).write_text("earlier\n")
    r = run_morvell("--list", tmp_path / "l.txt", "--manifest",
                    tmp_path / "m.csv", dataset, tmp_path / "out", "2", names)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "l.txt").read_text().split() == sorted(
        f[:-4] for f in os.listdir(str(tmp_path / "out/Annotations")))
    assert (tmp_path / "m.csv").read_text().startswith("# morvell ")


# (case, options, the files the run writes, the exit status, the last line on
# stderr). Paths are relative to the test's directory, the working
# directory, where the dataset is "in" and a regular file "afile" stands.
RECORD_FOLDERS = [
    ("the list where VOC readers look",
     ["--list", "out/ImageSets/Main/train.txt"],
     ["out/ImageSets/Main/train.txt"], 0, None),
    ("the manifest two folders down",
     ["--manifest", "records/run-1/m.csv"], ["records/run-1/m.csv"], 0, None),
    ("both in one new folder, by an absolute path",
     ["--list", "{tmp}/rec/l.txt", "--manifest", "{tmp}/rec/m.csv"],
     ["rec/l.txt", "rec/m.csv"], 0, None),
    ("a shard's list", ["--shard", "1/2", "--list", "shards/l.txt"],
     ["shards/l.1.txt"], 0, None),
    ("a folder past an existing one left by '..'",
     ["--list", "in/../new/l.txt"], ["new/l.txt"], 0, None),
    ("a folder under a regular file", ["--list", "afile/sub/l.txt"], [], 1,
     "NotADirectoryError: [Errno 20] Not a directory: 'afile/sub'"),
    ("a folder where none can be made",
     ["--manifest", "/proc/morvell-none/m.csv"], [], 1,
     "FileNotFoundError: [Errno 2] No such file or directory: "
     "'/proc/morvell-none'"),
    ("a missing folder left by '..' onto an input",
     ["--list", "none/../in/Annotations/000002.xml"], [], 2,
     "morvell: --list 'none/../in/Annotations/000002.xml' leads out of "
     "'none', a folder that does not exist, by '..'"),
    ("a shard's manifest in a missing folder left by '..'",
     ["--shard", "0/2", "--manifest", "a/none/../../m.csv"], [], 2,
     "morvell: --manifest 'a/none/../../m.0.csv' leads out of 'a', a folder "
     "that does not exist, by '..'"),
]


@pytest.mark.parametrize("case, options, written, status, last_line",
                         RECORD_FOLDERS, ids=[c[0] for c in RECORD_FOLDERS])
def test_the_records_folders_are_made(run_morvell, dataset, tmp_path,
                                      monkeypatch, case, options, written,
                                      status, last_line):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "afile").write_text("not a folder\n")
    before = {f: (tmp_path / "in" / f).read_bytes()
              for f in tree_files(tmp_path / "in")}
    r = run_morvell(*[o.format(tmp=tmp_path) for o in options],
                    "in", "out", "2")
    assert r.returncode == status, r.stderr
    if status == 2:
        assert r.stderr == last_line + "\n"
        assert not (tmp_path / "out").exists()
    elif status == 1:
        assert r.last_error_line == last_line
    assert {f: (tmp_path / "in" / f).read_bytes()
            for f in tree_files(tmp_path / "in")} == before
    assert (tmp_path / "afile").read_text() == "not a folder\n"
    tiles = sorted(f[:-4] for f in os.listdir("out/Annotations")) \
        if status == 0 else []
    assert bool(tiles) == (status == 0)
    for f in written:
        if f.endswith(".csv"):
            rows = (tmp_path / f).read_text().splitlines()
            assert rows[0].startswith("# morvell ")
            names = [row.split(",")[0] for row in rows
                     if not row.startswith("#")][1:]
        else:
            names = (tmp_path / f).read_text().split()
        assert sorted(names) == tiles
    if status != 0:
        for f in ["rec", "records", "shards", "new", "none", "a"]:
            assert not (tmp_path / f).exists(), f


# (case, the input format, the entry with a line end, the error, whether the
# output directory is made before it)
LINE_ENDS = [
    ("a VOC annotation", "voc", "Annotations/a\nb.xml",
     "ValueError: '{in}/Annotations/a\\nb.xml': a sample name cannot hold a "
     "line end (the list and the manifest give one name a line)", True),
    ("a YOLO picture", "yolo", "images/a\rb.jpg",
     "ValueError: '{in}/images/a\\rb.jpg': a sample name cannot hold a line "
     "end (the list and the manifest give one name a line)", False),
    ("a COCO file_name", "coco", "images/a\nb.jpg",
     "ValueError: {in}/annotations.json: $.images[3].file_name: 'a\\nb.jpg' "
     "holds a line end, which a sample name cannot hold (the list and the "
     "manifest give one name a line)", False),
]


@pytest.mark.parametrize("case, fmt, entry, last_line, makes_out", LINE_ENDS,
                         ids=[c[0] for c in LINE_ENDS])
def test_sample_names_with_a_line_end_are_refused_at_set_up(
        run_morvell, dataset, tmp_path, case, fmt, entry, last_line,
        makes_out):
    src = dataset
    if fmt != "voc":
        src = tmp_path / fmt
        r = run_morvell("--quiet", "--to", fmt, dataset, src, "1")
        assert r.returncode == 0, r.stderr
    listed = {"voc": "Annotations/000001.xml", "yolo": "images/000001-0.jpg",
              "coco": "images/000001-0.jpg"}[fmt]
    shutil.copy(str(src / listed), str(src / entry))
    if fmt == "coco":
        d = json.load(open(str(src / "annotations.json")))
        d["images"].append(dict(d["images"][0], id=99,
                                file_name=entry[len("images/"):]))
        json.dump(d, open(str(src / "annotations.json"), "w"))
    r = run_morvell("--from", fmt, "--list", tmp_path / "l.txt", src,
                    tmp_path / "out", "2")
    assert r.returncode == 1
    assert r.last_error_line == last_line.format(**{"in": src})
    assert (tmp_path / "out").exists() == makes_out
    assert tree_files(tmp_path / "out") == []
    assert not (tmp_path / "l.txt").exists()
