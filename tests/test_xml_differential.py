"""The annotation parser against the host's ElementTree, over a generated
corpus of documents and their mutations: both must accept or refuse each
document alike, build the same tree (the written annotation read back
equals what the host writes, read back) and raise the same error with the
same message and position.

The parser is reached through morvell_xml_probe, a test-only program that
parses many files in one run (tests/test_xml_rows.py covers the rows end to
end through the program)."""
import subprocess
import xml.etree.ElementTree as ET

import reference

VOC = (b'<annotation verified="no">\n\t<folder>VOC2007</folder>\n'
       b'\t<filename>000001.jpg</filename>\n'
       b'\t<size><width>353</width><height>500</height><depth>3</depth>'
       b'</size>\n\t<object>\n\t\t<name>dog</name>\n\t\t<pose>Left</pose>\n'
       b'\t\t<bndbox>\n\t\t\t<xmin>48</xmin>\n\t\t\t<ymin>240</ymin>\n'
       b'\t\t\t<xmax>195</xmax>\n\t\t\t<ymax>371</ymax>\n\t\t</bndbox>\n'
       b'\t</object>\n</annotation>\n')
NAMESPACES = (b'<annotation xmlns:x="urn:x" x:a="1" b="2"><x:object x:c="3"/>'
              b'<object xmlns="urn:d"><name>n</name><e xmlns=""/></object>'
              b'<f xml:lang="en"/></annotation>')
MIXED = (b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n'
         b'<!-- head --><?pi data?>\r\n<r a="x&#10;y\tz\r\nw" q=\'"\'>'
         b'<![CDATA[<raw> & ]]>t&#xE9;&#233;&lt;&gt;&amp;&quot;&apos;'
         b'<!-- c -->u<?p?>\r\n&#13;<e/>tail<e></e>\xc3\xa9\xe2\x82\xac'
         b'\xf0\x9f\x98\x80</r>\n<!-- after -->\n')
DOCTYPE = (b'<!DOCTYPE annotation [\n<!ENTITY n "10">\n'
           b'<!ENTITY m "<b>&n;</b>">\n<!ATTLIST object kind CDATA "box">\n'
           b']>\n<annotation><object><name>&n;</name><x a="&n;">&m;</x>'
           b'</object></annotation>')
BASES = [VOC, NAMESPACES, MIXED, DOCTYPE]

# Bytes and character references that XML does or does not allow.
BAD_BYTES = [b"\x00", b"\x01", b"\x0b", b"\x1f", b"\x7f", b"\x80", b"\xff\xfe",
             b"\xc3", b"\xc3(", b"\xed\xa0\x80", b"\xef\xbf\xbe",
             b"\xf4\x90\x80\x80", b"\xc0\xaf"]
CHAR_REFS = [b"&#0;", b"&#1;", b"&#x8;", b"&#9;", b"&#xD800;", b"&#xDFFF;",
             b"&#x110000;", b"&#xFFFE;", b"&#xFFFF;", b"&#x10FFFF;",
             b"&#x1F600;", b"&#65;", b"&#x;", b"&#;", b"&#-1;",
             b"&#99999999999999999999;", b"&#X41;"]


def documents():
    """(name, bytes) of the whole corpus."""
    docs = []
    add = lambda name, data: docs.append((name, data))  # noqa: E731
    for k, base in enumerate(BASES):
        add("base%d" % k, base)
        # Every truncation of the small bases; one in seven of the long one.
        step = 7 if len(base) > 400 else 1
        for n in range(0, len(base), step):
            add("base%d-cut%d" % (k, n), base[:n])
    for k, b in enumerate(BAD_BYTES + CHAR_REFS):
        add("text%d" % k, b"<a>dog" + b + b"cat</a>")
        add("coord%d" % k, b"<a><xmin>1" + b + b"50</xmin></a>")
        add("attr%d" % k, b'<a x="1' + b + b'2"/>')
        add("name%d" % k, b"<a" + b + b"/>")
        add("outside%d" % k, b"<a/>" + b)
    for k, data in enumerate([
            b'<a x="1" x="2"/>',
            b'<a xmlns:p="u" xmlns:q="u" p:x="1" q:x="2"/>',
            b'<a xmlns:p="u" p:x="1" x="2"/>',
            b"<x:y/>", b'<a x:y="1"/>', b'<a xmlns:x=""/>',
            b'<a xmlns:xml="urn:other"/>', b'<a xmlns:xmlns="u"/>',
            b'<a xmlns:x="http://www.w3.org/XML/1998/namespace"/>',
            b'<a xmlns="u"><b xmlns=""/></a>',
            b'<a xmlns:x="a}b"><x:b/></a>',
            b'<a xmlns="u" xmlns:p="u"><p:object/><object/></a>',
            b"<a><!-- a -- b --></a>", b"<a><!-- a ---></a>",
            b"<a><!----></a>", b"<a/><!-- x -- y -->",
            b'<?xml version="1.0"?><?xml version="1.0"?><a/>',
            b' <?xml version="1.0"?><a/>', b'<a><?xml version="1.0"?></a>',
            b'<?xml version="2.0"?><a/>', b'<?xml version="1.0" standalone="maybe"?><a/>',
            b"<a>x]]>y</a>", b"<a>x]]y</a>", b'<a x="]]>"/>',
            b"<a><![CDATA[x]]>]]></a>", b"<a><![CDATA[]]></a>",
            b'<annotation x="<!--"><f>&foo;</f><g y="-->"/></annotation>',
            b'<annotation x="&lt;!--"><f>&foo;</f><g y="--&gt;"/></annotation>',
            b"<a>&foo;</a>", b"<a>&amp</a>", b"<a>& b</a>", b"<a>&#65</a>",
            b'<a x="a<b"/>', b"<a>a<b</a>", b"<a></b>", b"<a><b></a></b>",
            b"<a/><b/>", b"<a/>junk", b"junk<a/>", b"", b"  \n ", b"<a",
            b"<a>", b"</a>", b"<a x=1/>", b"<a x='1\"/>", b"<1a/>",
            b"<a b:c:d='1'/>", b"<:a/>", b"<a:/>",
            b"\xef\xbb\xbf<a>bom</a>", b"\xef\xbb\xbf\xef\xbb\xbf<a/>",
            b"<a>" + b" " * 70000 + b"\x00</a>",
            b"<a>" + b"x" * 65533 + b"\xc3\xa9</a>",
            b"<a>" + b"y" * 65534 + b"&#0;</a>",
            b"<a>" + b"\n" * 70000 + b"<b></c></a>",
            # Start tags and texts over several of the growing pieces.
            b"<a" + b"".join(b' a%d="%d"\n' % (k, k) for k in range(60000)) +
            b' a7="dup"/>',
            b"<a" + b"".join(b' a%d="%d"' % (k, k) for k in range(60000)) +
            b"><b>" + b"t" * 300000 + b"</b>\x01</a>",
    ]):
        add("wf%d" % k, data)
    entities = [
        b'<!DOCTYPE a [<!ENTITY n "10">]><a><xmin>&n;</xmin></a>',
        b'<!DOCTYPE a [<!ENTITY n "10">]><a x="&n;"/>',
        b'<!DOCTYPE a [<!ENTITY n "&#60;b/>">]><a>&n;</a>',
        b'<!DOCTYPE a [<!ENTITY n "<b>">]><a>&n;</b></a>',
        b'<!DOCTYPE a [<!ENTITY n "&n;">]><a>&n;</a>',
        b'<!DOCTYPE a [<!ENTITY a "&b;"><!ENTITY b "&a;">'
        b'<!ENTITY l "&a;&a;&a;&a;">]><a>&l;</a>',
        b'<!DOCTYPE a [<!ENTITY e SYSTEM "file:///etc/passwd">]><a>&e;</a>',
        b'<!DOCTYPE a [<!ENTITY e SYSTEM "file:///etc/passwd">]><a x="&e;"/>',
        b'<!DOCTYPE a [<!ENTITY e PUBLIC "-//x//y" "http://example.com/e">]>'
        b'<a>&e;</a>',
        b'<!DOCTYPE a SYSTEM "a.dtd"><a>&foo;</a>',
        b'<!DOCTYPE a SYSTEM "a.dtd"><a x="&foo;"/>',
        b'<!DOCTYPE a [<!ENTITY % p SYSTEM "p.dtd"> %p;]><a>&foo;</a>',
        b'<!DOCTYPE a [<!ENTITY % p "<!ENTITY q \'1\'>"> %p;]><a>&q;</a>',
        b'<!DOCTYPE a [<!ENTITY e SYSTEM "x" NDATA gif>]><a>&e;</a>',
        b'<!DOCTYPE a SYSTEM "a.dtd"><a>&' + b"n" * 150 + b";</a>",
        b'<!DOCTYPE a [<!ATTLIST a x CDATA #FIXED "1">]><a x="2"/>',
        b'<!DOCTYPE a [<!ELEMENT a (b)>]><a><c/></a>',
        b"<!DOCTYPE a><!DOCTYPE a><a/>", b"<a/><!DOCTYPE a>",
    ]
    laughs = b'<!DOCTYPE lolz [<!ENTITY lol "lol">'
    for k in range(1, 10):
        laughs += b'<!ENTITY lol%d "%s">' % (
            k, b"".join(b"&lol%s;" % (b"" if k == 1 else b"%d" % (k - 1))
                        for _ in range(10)))
    entities.append(laughs + b"]><lolz>&lol9;</lolz>")
    entities.append(laughs + b"]><lolz>&lol4;</lolz>")
    entities.append(b'<!DOCTYPE a [<!ENTITY big "' + b"x" * 100000 +
                    b'">]><a>' + b"&big;" * 120 + b"</a>")
    for k, data in enumerate(entities):
        add("entity%d" % k, data)
    docs.extend(encoded_documents())
    return docs


ENCODINGS = ["windows-1252", "cp1252", "WINDOWS_1252", "latin-1", "latin_1",
             "Latin1", "L1", "iso-8859-1", "ISO8859-1", "iso_8859_1", "8859",
             "cp819", "iso-8859-15", "ISO-8859-15", "latin9", "iso-8859-2",
             "latin2", "koi8-r", "KOI8_R", "cp437", "IBM437", "437",
             "us-ascii", "ascii", "US_ASCII", "utf8", "UTF_8", "utf-8",
             "cp1250", "mac-latin2", "cp037", "cp1255", "cp1258", "tis-620",
             "mac-roman", "hz", "cp273", "foo",
             "shift_jis", "utf-32", "utf16", "hex", "rot13", "mbcs",
             "x.y", "iso8859.1"]


def encoded_documents():
    """Documents declaring an encoding: every high byte the host decodes in
    text and attribute, and each byte it does not on its own."""
    docs = []
    head = b'<?xml version="1.0" encoding="%s"?>\n'
    for name in ENCODINGS:
        enc = name.encode()
        try:
            decoded = bytes(range(128, 256)).decode(name, "replace")
        except (LookupError, ValueError):
            decoded = "\ufffd" * 128
        if len(decoded) != 128:
            decoded = "\ufffd" * 128
        good = bytes(b for b, c in zip(range(128, 256), decoded)
                     if c != "\ufffd")
        bad = [bytes([b]) for b, c in zip(range(128, 256), decoded)
               if c == "\ufffd"]
        docs.append(("enc-%s" % name, head % enc +
                     b'<annotation a="' + good + b'">caf' + good +
                     b"<object><name>\xe9</name></object></annotation>"))
        for b in bad[:6]:
            docs.append(("enc-%s-%02x" % (name, b[0]),
                         head % enc + b"<a>caf" + b + b"</a>"))
    for name, codec in (("utf-16", "utf-16"), ("UTF-16", "utf-16-le"),
                        ("utf-16", "utf-16-be"), ("utf-16le", "utf-16-le"),
                        ("UTF-16BE", "utf-16-be")):
        text = '<?xml version="1.0" encoding="%s"?><a b="\u00e9">caf\u00e9' \
               '\u20ac\U0001F600</a>' % name
        docs.append(("enc-%s-%s" % (name, codec), text.encode(codec)))
    docs.append(("utf16-no-declaration", "<a>\u00e9</a>".encode("utf-16")))
    docs.append(("utf16-lone-surrogate", b"\xff\xfe<\x00a\x00>\x00\x00\xd8"
                 b"<\x00/\x00a\x00>\x00"))
    docs.append(("utf16-odd-length", "<a>x</a>".encode("utf-16") + b"\x00"))
    docs.append(("latin1-declared-utf8-bytes",
                 b'<?xml version="1.0" encoding="latin1"?><a>\xc3\xa9</a>'))
    return docs


def host_outcome(path):
    """("ok", tree written by the host and read back) or the error."""
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError as e:
        return ("xml.etree.ElementTree.ParseError", str(e), e.position)
    except (LookupError, ValueError) as e:
        return (type(e).__name__, str(e), None)
    return ("ok", ET.fromstring(ET.tostring(root)))


def probe_outcome(path):
    with open(path + ".probe", "rb") as f:
        lines = f.read().split(b"\n", 3)
    if lines[0] == b"ok":
        written = b"\n".join(lines[1:])
        return ("ok", ET.fromstring(written))
    kind, position, message = (lines[1].decode(), lines[2].decode(),
                               lines[3].decode("utf-8", "surrogateescape"))
    prefix = path + ": "
    assert message.startswith(prefix), message
    message = message[len(prefix):]
    if position == "-":
        return (kind, message, None)
    return (kind, message, tuple(int(v) for v in position.split()))


def describe(outcome):
    if outcome[0] == "ok":
        return "ok " + ET.tostring(outcome[1]).decode("ascii")
    return repr(outcome)


def test_the_parser_agrees_with_the_host(xml_probe_bin, tmp_path):
    docs = documents()
    paths = []
    for k, (name, data) in enumerate(docs):
        p = str(tmp_path / ("%04d.xml" % k))
        with open(p, "wb") as f:
            f.write(data)
        paths.append(p)
    subprocess.run([xml_probe_bin] + paths, check=True, timeout=120)
    differ = []
    outcomes = {"ok": 0, "refused": 0}
    for (name, data), p in zip(docs, paths):
        host, ours = host_outcome(p), probe_outcome(p)
        outcomes["ok" if host[0] == "ok" else "refused"] += 1
        same = (host[0] == ours[0] == "ok" and
                reference.same_tree(host[1], ours[1])) or \
            (host[0] != "ok" and host == ours)
        if not same:
            differ.append("%s %r\n  host: %s\n  ours: %s" % (
                name, data[:120], describe(host), describe(ours)))
    assert not differ, "\n".join(differ[:30]) + "\n%d differ" % len(differ)
    # The corpus exercises both sides.
    assert outcomes["ok"] > 50 and outcomes["refused"] > 500, outcomes
