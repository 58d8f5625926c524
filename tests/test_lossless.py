"""--lossless end to end on pictures a tile holds whole (copied from their
coded data) and on progressive pictures cut into tiles (cut from their
coefficients): the tiles' pixels against the source's, their segments, and
the summary's count of each kind."""
import os
import random

import cv2
import numpy as np

import make_sample_dataset

TILE = ["--tile-size", "512", "--edge", "partial", "--keep-empty", "1"]


def segments(jpeg):
    """The markers of a JPEG's segments, scans' coded data skipped, to its
    EOI."""
    markers, k = [], 2
    while k + 1 < len(jpeg):
        if jpeg[k] != 0xFF or jpeg[k + 1] in (0x00, 0xFF) or \
                0xD0 <= jpeg[k + 1] <= 0xD7:
            k += 1
            continue
        marker = jpeg[k + 1]
        if marker == 0xD9:
            break
        markers.append(marker)
        k += 2 + int.from_bytes(jpeg[k + 2:k + 4], "big")
    return markers


def is_metadata(marker):
    return 0xE0 <= marker <= 0xEF or marker == 0xFE


def with_metadata(jpeg):
    """`jpeg` with an EXIF APP1 of orientation 1 (big-endian TIFF, one IFD
    entry) and a comment after SOI."""
    tiff = (b"MM\x00\x2a\x00\x00\x00\x08\x00\x01" +
            b"\x01\x12\x00\x03\x00\x00\x00\x01\x00\x01\x00\x00" +
            b"\x00\x00\x00\x00")
    app1 = b"Exif\x00\x00" + tiff
    com = b"made by a camera"
    return (jpeg[:2] + b"\xff\xe1" + (len(app1) + 2).to_bytes(2, "big") +
            app1 + b"\xff\xfe" + (len(com) + 2).to_bytes(2, "big") + com +
            jpeg[2:])


def write_sample(root, name, width, height, encode, seed):
    rng = random.Random(seed)
    picture, objects = make_sample_dataset.make_picture(rng, width, height, 3)
    data = encode(picture)
    (root / "JPEGImages").mkdir(parents=True, exist_ok=True)
    (root / "Annotations").mkdir(parents=True, exist_ok=True)
    (root / "JPEGImages" / (name + ".jpg")).write_bytes(data)
    (root / "Annotations" / (name + ".xml")).write_text(
        make_sample_dataset.annotation_xml(name + ".jpg", width, height,
                                           objects))
    return data


def jpg(params=(), grey=False):
    def encode(picture):
        if grey:
            picture = cv2.cvtColor(picture, cv2.COLOR_BGR2GRAY)
        return cv2.imencode(".jpg", picture, list(params))[1].tobytes()
    return encode


def decode(data):
    return cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED)


WHOLE = (
    ("baseline", 300, 200, jpg()),
    ("progressive", 333, 251, jpg((cv2.IMWRITE_JPEG_PROGRESSIVE, 1))),
    ("restarts", 512, 97, jpg((cv2.IMWRITE_JPEG_RST_INTERVAL, 2))),
    ("grey", 201, 480, jpg(grey=True)),
    ("metadata", 256, 256,
     lambda p: with_metadata(cv2.imencode(".jpg", p)[1].tobytes())),
)


def test_whole_picture_tiles_are_the_sources_coded_data(run_morvell,
                                                         tmp_path):
    """A picture no larger than a tile is written from its coded data:
    baseline, progressive, restart markers, grey and a picture with EXIF
    and a comment decode to the source's pixels exactly, with the source's
    segments less every APPn and COM one; without --lossless the same
    tiles are re-encoded."""
    in_dir = tmp_path / "in"
    sources = {name: write_sample(in_dir, name, w, h, encode, k)
               for k, (name, w, h, encode) in enumerate(WHOLE)}
    cut = run_morvell("--lossless", *TILE, in_dir, tmp_path / "cut")
    plain = run_morvell(*TILE, in_dir, tmp_path / "plain")
    assert cut.returncode == plain.returncode == 0, cut.stderr
    assert cut.errors == ""
    for name, source in sources.items():
        got = (tmp_path / "cut" / "JPEGImages" / (name + "-0.jpg")).read_bytes()
        assert np.array_equal(decode(got), decode(source)), name
        assert segments(got) == [m for m in segments(source)
                                 if not is_metadata(m)], name
        assert not any(is_metadata(m) for m in segments(got)), name
        reencoded = (tmp_path / "plain" / "JPEGImages" /
                     (name + "-0.jpg")).read_bytes()
        assert reencoded != got
    assert (cut.summary["copied_tiles"], cut.summary["lossless_tiles"],
            cut.summary["reencoded_tiles"]) == (len(WHOLE), 0, 0)
    assert cut.summary["lossless"] == len(WHOLE)
    assert "copied_tiles" not in plain.summary


def test_progressive_tiles_are_cut_from_the_coefficients(run_morvell,
                                                         tmp_path):
    """A progressive picture larger than a tile has its tiles cut from its
    coefficients (its quantisation tables, its pixels but for upsampling at
    the tiles' inner edges); a truncated one is re-encoded."""
    in_dir = tmp_path / "in"
    progressive = jpg((cv2.IMWRITE_JPEG_PROGRESSIVE, 1))
    source = write_sample(in_dir, "p", 1100, 700, progressive, 3)
    data = write_sample(in_dir, "t", 600, 300, progressive, 4)
    (in_dir / "JPEGImages" / "t.jpg").write_bytes(data[:len(data) * 2 // 3])
    cut = run_morvell("--lossless", *TILE, in_dir, tmp_path / "cut")
    assert cut.returncode == 0, cut.stderr
    whole = decode(source)
    tiles = sorted(os.listdir(tmp_path / "cut" / "JPEGImages"))
    assert tiles == ["p-%d.jpg" % k for k in range(6)] + ["t-0.jpg", "t-1.jpg"]
    for k in range(6):
        got = (tmp_path / "cut" / "JPEGImages" / ("p-%d.jpg" % k)).read_bytes()
        x, y = 512 * (k % 3), 512 * (k // 3)
        pixels = decode(got)
        h, w = pixels.shape[:2]
        assert (w, h) == (min(512, 1100 - x), min(512, 700 - y))
        assert segments(got)[:1] == [0xE0]  # libjpeg's JFIF header
        inner = np.abs(pixels[8:-8, 8:-8].astype(int) -
                       whole[y + 8:y + h - 8, x + 8:x + w - 8].astype(int))
        assert inner.max() == 0, k
    assert (cut.summary["copied_tiles"], cut.summary["lossless_tiles"],
            cut.summary["reencoded_tiles"]) == (0, 6, 2)
    assert (cut.summary["lossless"], cut.summary["streamed"]) == (1, 1)
