"""Set-up of the morvell program, end to end: arguments, names file and
output directories, with the error kind on stderr and exit status 1."""
import os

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
     "morvell: unknown option '--tile-fromat'"),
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
