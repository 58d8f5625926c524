"""Annotations as the host parses them, end to end through the program:
declared 8-bit encodings and internal entities decoded, malformed XML
refused with the host's message, and an endless annotation failing at once
under a memory limit."""
import os
import resource
import subprocess
import xml.etree.ElementTree as ET

import pytest

import reference
from conftest import tree_files
from test_tile_pass import write_sample

OBJECT = (b"<object><name>%s</name><bndbox><xmin>10</xmin><ymin>10</ymin>"
          b"<xmax>60</xmax><ymax>60</ymax></bndbox></object>")


def declared(encoding, text):
    """An annotation in `encoding` whose one object is named `text`."""
    return (b'<?xml version="1.0" encoding="%s"?>\n<annotation>'
            % encoding.encode() + OBJECT % text.encode(encoding) +
            b"</annotation>")


ACCEPTED = [
    ("cp1252", declared("windows-1252", "caf\u00e9 \u20ac")),
    ("latin-1", declared("latin-1", "caf\u00e9")),
    ("l1", declared("L1", "\u00fc\u00df")),
    ("iso8859-15", declared("iso-8859-15", "\u20ac\u0153")),
    ("iso8859-2", declared("iso-8859-2", "\u0142\u0105")),
    ("koi8-r", declared("koi8-r", "\u043a\u043e\u0442")),
    ("cp437", declared("cp437", "\u00e9\u2591")),
    ("utf-16", '<?xml version="1.0" encoding="utf-16"?><annotation>'
     '<object><name>\u00e9</name><bndbox><xmin>10</xmin><ymin>10</ymin>'
     '<xmax>60</xmax><ymax>60</ymax></bndbox></object></annotation>'
     .encode("utf-16")),
    ("entities", b'<!DOCTYPE annotation [<!ENTITY n "10"><!ENTITY s "60">]>'
     b"<annotation>" + OBJECT.replace(b"10", b"&n;").replace(b"60", b"&s;")
     % b"dog" + b"</annotation>"),
]


def test_declared_encodings_and_entities_give_the_hosts_annotations(
        run_morvell, tmp_path):
    in_dir = tmp_path / "in"
    for name, xml in ACCEPTED:
        write_sample(str(in_dir), name, [], size=(200, 200))
        (in_dir / "Annotations" / (name + ".xml")).write_bytes(xml)
    out = tmp_path / "out"
    names = tmp_path / "names.txt"
    names.write_text("".join(sorted(n + ".xml\n" for n, _ in ACCEPTED)))
    r = run_morvell(in_dir, out, 2, names)
    assert r.returncode == 0, r.stderr
    expected, lines = reference.run(str(in_dir), str(out), 2)
    assert r.stdout.splitlines() == lines
    assert tree_files(out) == sorted(expected)
    for rel, want in expected.items():
        if rel.endswith(".xml"):
            # What the host writes, read back, equals ours read back.
            host = ET.fromstring(ET.tostring(want))
            assert reference.same_tree(ET.parse(str(out / rel)).getroot(),
                                       host), rel


REFUSED = [
    ("nul reference", b"<annotation><name>dog&#0;cat</name></annotation>"),
    ("nul in a coordinate", b"<annotation>" + (OBJECT % b"o").replace(
        b"<xmin>10", b"<xmin>1&#0;50") + b"</annotation>"),
    ("raw vertical tab", b"<annotation>\x0b</annotation>"),
    ("raw ff fe", b"<annotation>\xff\xfe</annotation>"),
    ("surrogate reference", b"<annotation>&#xD800;</annotation>"),
    ("reference past unicode", b"<annotation>&#x110000;</annotation>"),
    ("noncharacter reference", b"<annotation>&#xFFFE;</annotation>"),
    ("control reference", b"<annotation>&#1;</annotation>"),
    ("duplicate attributes", b'<annotation a="1" a="2"/>'),
    ("unbound prefix", b"<annotation><x:y/></annotation>"),
    ("double hyphen in a comment", b"<annotation><!-- a -- b --></annotation>"),
    ("second declaration",
     b'<?xml version="1.0"?>\n<?xml version="1.0"?><annotation/>'),
    ("stray cdata end", b"<annotation>]]></annotation>"),
    ("entity guard bypass",
     b'<annotation x="<!--"><f>&foo;</f><g y="-->"/></annotation>'),
    ("external entity",
     b'<!DOCTYPE a [<!ENTITY e SYSTEM "file:///etc/passwd">]>'
     b"<annotation>&e;</annotation>"),
    ("billion laughs", b'<!DOCTYPE a [<!ENTITY a "' + b"x" * 64 + b'">' +
     b"".join(b'<!ENTITY %s "%s">' % (bytes([98 + k]), (b"&%s;" % bytes(
         [97 + k])) * 16) for k in range(6)) + b"]><annotation>&g;"
     b"</annotation>"),
    ("undeclared 8-bit byte", b'<?xml version="1.0" encoding="us-ascii"?>'
     b"<annotation>\xe9</annotation>"),
]


@pytest.mark.parametrize("case, xml", REFUSED, ids=[c[0] for c in REFUSED])
def test_malformed_annotations_fail_as_the_host_fails(run_morvell, tmp_path,
                                                      case, xml):
    in_dir = tmp_path / "in"
    write_sample(str(in_dir), "a", [], size=(64, 64))
    path = in_dir / "Annotations" / "a.xml"
    path.write_bytes(xml)
    with pytest.raises(ET.ParseError) as host:
        ET.parse(str(path))
    r = run_morvell(in_dir, tmp_path / "out", 2, timeout=60)
    assert r.returncode == 1
    assert r.last_error_line == "xml.etree.ElementTree.ParseError: %s: %s" % (
        path, host.value), r.stderr
    assert tree_files(tmp_path / "out") == []


LIMIT = 3 << 30  # far below what reading /dev/zero whole takes


def limit_memory():
    # AddressSanitizer reserves terabytes of address space for its shadow,
    # so a sanitized build runs without the limit; the peak resident size
    # below bounds it then.
    if "ASAN_OPTIONS" not in os.environ:
        resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))


def test_an_annotation_linked_to_dev_zero_fails_at_once(morvell_bin,
                                                        tmp_path):
    in_dir = tmp_path / "in"
    write_sample(str(in_dir), "a", [], size=(64, 64))
    path = in_dir / "Annotations" / "a.xml"
    os.remove(str(path))
    os.symlink("/dev/zero", str(path))
    with pytest.raises(ET.ParseError) as host:
        ET.parse(str(path))
    with open(str(tmp_path / "stderr"), "w+b") as err:
        proc = subprocess.Popen([morvell_bin, str(in_dir),
                                 str(tmp_path / "out"), "2"],
                                stdout=subprocess.DEVNULL, stderr=err,
                                stdin=subprocess.DEVNULL,
                                preexec_fn=limit_memory)
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise
        err.seek(0)
        last = err.read().decode().splitlines()[-1]
    assert proc.returncode == 1
    assert last == "xml.etree.ElementTree.ParseError: %s: %s" % (
        path, host.value)
    assert str(host.value) == \
        "not well-formed (invalid token): line 1, column 0"


# Runs a command from a small interpreter of its own and prints the exit
# status and the child's peak resident size (KiB), as wait4 reports them. A
# child forked from this test process would count this process's pages
# too, and pytest's grow over a session.
PEAK_OF_CHILD = """
import os, subprocess, sys
p = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, status, usage = os.wait4(p.pid, 0)
print(os.waitstatus_to_exitcode(status), usage.ru_maxrss)
"""


def test_a_run_on_an_annotation_linked_to_dev_zero_stays_small(
        morvell_bin, tmp_path):
    """Peak resident size of a run on /dev/zero: the size of a run, not of
    the endless file."""
    in_dir = tmp_path / "in"
    write_sample(str(in_dir), "a", [], size=(64, 64))
    path = in_dir / "Annotations" / "a.xml"
    os.remove(str(path))
    os.symlink("/dev/zero", str(path))
    r = subprocess.run(["/usr/bin/python3", "-c", PEAK_OF_CHILD, morvell_bin,
                        str(in_dir), str(tmp_path / "out"), "2"],
                       stdout=subprocess.PIPE, timeout=120, check=True)
    code, peak_kib = (int(v) for v in r.stdout.split())
    assert code == 1
    assert peak_kib * 1024 < LIMIT // 3


ENCODING_REFUSED = [("foo", LookupError), ("hex", LookupError),
                    ("shift_jis", ValueError)]


@pytest.mark.parametrize("encoding, kind", ENCODING_REFUSED,
                         ids=[c[0] for c in ENCODING_REFUSED])
def test_encodings_the_host_refuses_fail_with_its_error(run_morvell,
                                                        tmp_path, encoding,
                                                        kind):
    in_dir = tmp_path / "in"
    write_sample(str(in_dir), "a", [], size=(64, 64))
    path = in_dir / "Annotations" / "a.xml"
    path.write_bytes(b'<?xml version="1.0" encoding="%s"?><annotation/>'
                     % encoding.encode())
    with pytest.raises(kind) as host:
        ET.parse(str(path))
    r = run_morvell(in_dir, tmp_path / "out", 2, timeout=60)
    assert r.returncode == 1
    assert r.last_error_line == "%s: %s: %s" % (kind.__name__, path,
                                                host.value), r.stderr
