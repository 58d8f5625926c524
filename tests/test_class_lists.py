"""A --classes file is read alike by morvell and morvell-merge: a name's
line is its id, so a blank line before a name ends the run naming the file
and the line (skipping it would shift every later id), and blank lines at
the end are no names."""
import os
import subprocess

import cv2
import numpy as np
import pytest

import make_sample_dataset
import merge_support as ms

# (class file, the line refused or None): "boat" is id 1 where it is read.
CLASS_FILES = [
    ("car\nboat\n", None),
    ("car\nboat", None),
    ("car\nboat\n\n \n\t\n", None),
    ("car\r\nboat\r\n\r\n", None),
    ("car\n\nboat\n", 2),
    ("car\n \t\nboat\n", 2),
    ("\ncar\nboat\n", 1),
    ("car\r\n\r\nboat\r\n", 2),
    ("car\nboat\n\nbird\n\n", 3),
]


def write_classes(tmp_path, text):
    path = tmp_path / "c.txt"
    path.write_bytes(text.encode())
    return path


@pytest.mark.parametrize("text,line", CLASS_FILES)
def test_morvell_refuses_a_blank_line_before_a_name(run_morvell, tmp_path,
                                                     text, line):
    src = tmp_path / "in"
    os.makedirs(str(src / "JPEGImages"))
    os.makedirs(str(src / "Annotations"))
    picture = np.random.RandomState(3).randint(0, 256, (100, 100, 3),
                                               dtype=np.uint8)
    cv2.imwrite(str(src / "JPEGImages/a.jpg"), picture)
    (src / "Annotations/a.xml").write_text(make_sample_dataset.annotation_xml(
        "a.jpg", 100, 100, [("boat", (10, 10, 60, 60))]))
    classes = write_classes(tmp_path, text)
    r = run_morvell("--to", "yolo", "--classes", classes, src,
                    tmp_path / "out", "1")
    if line is None:
        assert r.returncode == 0, r.stderr
        label = (tmp_path / "out/labels/a-0.txt").read_text()
        assert label.split()[0] == "1"
    else:
        assert r.returncode == 1
        assert r.last_error_line == (
            "ValueError: %s:%d: an empty class name" % (classes, line))
        assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("text,line", CLASS_FILES)
def test_merge_refuses_a_blank_line_before_a_name(merge_bin, tmp_path, text,
                                                   line):
    manifest = tmp_path / "m.csv"
    manifest.write_text("# morvell 0.1.0\n" + ms.MANIFEST_HEADER + "\n"
                        "a-0,a,0,0,100,100,100,100,100,100,1,0\n")
    (tmp_path / "det").mkdir()
    (tmp_path / "det/a-0.txt").write_text("1 0.5 0.5 0.2 0.2\n")
    classes = write_classes(tmp_path, text)
    proc = subprocess.run(
        [merge_bin, "--manifest", str(manifest), "--from", "yolo",
         "--classes", str(classes), str(tmp_path / "det"),
         str(tmp_path / "out")],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        stdin=subprocess.DEVNULL, timeout=60)
    stderr = proc.stderr.decode()
    if line is None:
        assert (proc.returncode, stderr) == (0, "")
        assert (tmp_path / "out/a.txt").read_text().split()[0] == "1"
    else:
        assert proc.returncode == 1
        assert stderr == "ValueError: %s:%d: an empty class name\n" % (
            classes, line)
        assert not (tmp_path / "out").exists()
