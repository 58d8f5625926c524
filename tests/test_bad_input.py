"""Bad input, end to end: every failure ends with its kind on the
traceback's last line, exit status 1, and exactly the files written before
it; hostile input is refused or handled in bounded time."""
import os
import time

import numpy as np
import pytest

from conftest import tree_files
from test_tile_pass import write_sample

GOOD = [("o", (10, 10, 60, 60)), ("o", (400, 10, 460, 60))]  # tiles 0 and 1


def make(in_dir):
    """Samples a (tile 0 kept) and b (tiles 0 and 1 kept), 640x480."""
    write_sample(str(in_dir), "a", GOOD[:1])
    write_sample(str(in_dir), "b", GOOD)


def b_xml(text):
    def setup(t):
        (t.in_dir / "Annotations/b.xml").write_text(text)
    return setup


def b_xml_with(coords):
    return b_xml("<annotation><object><name>b</name><bndbox>%s</bndbox>"
                 "</object></annotation>" % coords)


def b_picture(data):
    def setup(t):
        p = t.in_dir / "JPEGImages/b.jpg"
        if data is None:
            p.unlink()
        elif data == "dir":
            p.unlink()
            p.mkdir()
        else:
            full = p.read_bytes()
            p.write_bytes(full[:int(len(full) * data)])
    return setup


def names(content):
    def setup(t):
        t.names.write_bytes(content)
    return setup


def out_file(rel, directory=False):
    def setup(t):
        p = t.out / rel
        os.makedirs(str(p.parent), exist_ok=True)
        if directory:
            p.mkdir()
        else:
            p.write_text("")
    return setup


def nested(depth):
    return b_xml("<annotation><object><name>b</name><bndbox><xmin>10</xmin>"
                 "<ymin>10</ymin><xmax>60</xmax><ymax>60</ymax></bndbox>"
                 "</object>" + "<d>" * depth + "x" + "</d>" * depth +
                 "</annotation>")


class T:
    def __init__(self, tmp_path):
        self.in_dir = tmp_path / "in"
        self.out = tmp_path / "out"
        self.names = tmp_path / "names.txt"
        self.names.write_text("a.xml\nb.xml\n")


A0 = ["a-0"]
ALL = ["a-0", "b-0", "b-1"]

# (case, setup, SPLITS, last line (prefix), exit status, tiles left, the
# output directories exist). Progress lines: one per sample finished.
CASES = [
    # The command line and the names file.
    ("splits not a number", None, "3.5",
     "ValueError: invalid literal for int() with base 10: '3.5'", 1, None,
     False),
    ("splits beyond 64 bits", None, "1" + "0" * 30, "OverflowError", 1, None,
     False),
    ("splits far beyond the picture", None, "1000000", None, 0, [], True),
    ("names file missing", lambda t: t.names.unlink(), "2",
     "FileNotFoundError", 1, None, False),
    ("names file with a NUL byte", names(b"a.xml\nb\x00.xml\n"), "2",
     "ValueError: names file line 2: entry 'b\\x00.xml' holds a NUL byte", 1,
     None, False),
    ("names that leave the dataset", names(b"a.xml\n../../etc/passwd\n"), "2",
     "ValueError: names file line 2: entry '../../etc/passwd' has a '..' "
     "component and leaves the dataset", 1, None, False),
    ("absolute name", names(b"/etc/passwd\n"), "2",
     "ValueError: names file line 1: entry '/etc/passwd' is an absolute path",
     1, None, False),
    # Pictures.
    ("picture missing", b_picture(None), "2",
     "ValueError: need more than 0 values to unpack", 1, A0, True),
    ("zero-byte picture", b_picture(0.0), "2",
     "ValueError: need more than 0 values to unpack", 1, A0, True),
    ("directory as picture", b_picture("dir"), "2",
     "ValueError: need more than 0 values to unpack", 1, A0, True),
    ("truncated picture", b_picture(0.6), "2", None, 0, ALL, True),
    ("zero splits", None, "0",
     "ZeroDivisionError: integer division or modulo by zero", 1, [], True),
    # Annotations and objects.
    ("annotation missing", lambda t: (t.in_dir / "Annotations/b.xml").unlink(),
     "2", "FileNotFoundError", 1, A0, True),
    ("annotation malformed", b_xml("<annotation><object>"), "2",
     "xml.etree.ElementTree.ParseError", 1, A0, True),
    ("external entity", b_xml(
        '<!DOCTYPE a [<!ENTITY e SYSTEM "file:///etc/passwd">]>'
        "<annotation>&e;</annotation>"), "2",
     "xml.etree.ElementTree.ParseError", 1, A0, True),
    ("recursive entities", b_xml(
        '<!DOCTYPE a [<!ENTITY a "&b;"><!ENTITY b "&a;">'
        '<!ENTITY l "&a;&a;&a;&a;">]><annotation>&l;</annotation>'), "2",
     "xml.etree.ElementTree.ParseError", 1, A0, True),
    ("annotation nested a million deep", nested(10 ** 6), "2", None, 0,
     ["a-0", "b-0"], True),
    ("object without bndbox", b_xml(
        "<annotation><object><name>b</name></object></annotation>"), "2",
     'AttributeError: {in}/Annotations/b.xml: object 1 ("b"): no <bndbox>',
     1, A0, True),
    ("coordinate without text", b_xml_with(
        "<xmin/><ymin>1</ymin><xmax>5</xmax><ymax>5</ymax>"), "2",
     'TypeError: {in}/Annotations/b.xml: object 1 ("b"): <xmin> has no text',
     1, A0, True),
    ("NaN reaching truncation at a later tile", b_xml(
        "<annotation><object><name>a</name><bndbox><xmin>10</xmin><ymin>10"
        "</ymin><xmax>60</xmax><ymax>60</ymax></bndbox></object><object>"
        "<name>n</name><bndbox><xmin>nan</xmin><ymin>300</ymin><xmax>60"
        "</xmax><ymax>360</ymax></bndbox></object></annotation>"), "2",
     'ValueError: {in}/Annotations/b.xml: object 2 ("n"): cannot convert '
     "float NaN to integer for <xmin>", 1, ["a-0", "b-0"], True),
    ("coordinate not a number", b_xml_with(
        "<xmin>1</xmin><ymin>1</ymin><xmax>5px</xmax><ymax>5</ymax>"), "2",
     'ValueError: {in}/Annotations/b.xml: object 1 ("b"): <xmax> is not a '
     "number: '5px'", 1, A0, True),
    # Output directories.
    ("annotations output is a file", out_file("Annotations"), "2",
     "NotADirectoryError", 1, [], True),
    ("pictures output is a file", out_file("JPEGImages"), "2",
     "NotADirectoryError", 1, [], True),
    ("a directory where an annotation goes",
     out_file("Annotations/b-1.xml", directory=True), "2",
     "IsADirectoryError", 1, ["a-0", "b-0"], True),
    ("a directory where a picture goes",
     out_file("JPEGImages/b-0.jpg", directory=True), "2",
     "IsADirectoryError", 1, A0, True),
]


@pytest.mark.parametrize("case, setup, splits, last, status, tiles, made",
                         CASES, ids=[c[0] for c in CASES])
def test_bad_input(run_morvell, tmp_path, case, setup, splits, last, status,
                   tiles, made):
    t = T(tmp_path)
    make(t.in_dir)
    if setup:
        setup(t)
    started = time.monotonic()
    r = run_morvell(t.in_dir, t.out, splits, t.names, timeout=60)
    assert time.monotonic() - started < 30
    assert r.returncode == status, r.stderr
    if last is not None:
        assert r.last_error_line.startswith(
            last.format(**{"in": t.in_dir})), r.stderr
    assert t.out.is_dir() == made
    finished = 2 if status == 0 else (1 if tiles and "a-0" in tiles else 0)
    assert len(r.stdout.splitlines()) == finished
    if tiles is not None:
        # Everything but the files the case put in place of directories.
        left = [f for f in tree_files(t.out)
                if f not in ("Annotations", "JPEGImages")]
        assert left == sorted(["Annotations/%s.xml" % n for n in tiles] +
                              ["JPEGImages/%s.jpg" % n for n in tiles])
