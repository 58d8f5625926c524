"""Test support for morvell-merge: a stand-in for morvell's size-mode tiling
(tile rectangles, the --min-visibility keep rule, the manifest) and for a
detector (each tile's kept boxes), the three detection formats, and the
figures that say how near tiling-then-merging comes to the identity.

The tiling follows the size-mode rule: tiles of W x H at stride
W - floor(R * W), the last column and row shifted inward so that every tile
is whole; a box is kept when its clipped area is at least V of its area,
clipped to the tile and moved into tile coordinates.
"""
import json
import math
import os
import random

MANIFEST_HEADER = ("tile,sample,x1,y1,x2,y2,width,height,source_width,"
                   "source_height,boxes,empty")
CLASSES = ("car", "person", "boat")


def starts(size, tile, stride):
    """Tile origins along one axis of `size` pixels, and the tile's side."""
    if size <= tile:
        return [0], size
    n = 1 + math.ceil((size - tile) / stride)
    xs = [k * stride for k in range(n)]
    xs[-1] = size - tile
    return xs, tile


def tile_rects(width, height, tile=320, overlap=0.25):
    """The tiles of a picture, row by row, as (x1, y1, x2, y2)."""
    stride = tile - int(math.floor(overlap * tile))
    xs, tw = starts(width, tile, stride)
    ys, th = starts(height, tile, stride)
    return [(x, y, x + tw, y + th) for y in ys for x in xs]


def clip_keep(box, rect, visibility):
    """The box clipped into tile coordinates, or None when not kept."""
    x1, y1, x2, y2 = box
    area = (x2 - x1) * (y2 - y1)
    if area <= 0:
        return None
    cx1, cy1 = max(x1, rect[0]), max(y1, rect[1])
    cx2, cy2 = min(x2, rect[2]), min(y2, rect[3])
    if cx2 <= cx1 or cy2 <= cy1:
        return None
    if (cx2 - cx1) * (cy2 - cy1) < visibility * area:
        return None
    return (cx1 - rect[0], cy1 - rect[1], cx2 - rect[0], cy2 - rect[1])


def iou(a, b):
    ix = min(a[2], b[2]) - max(a[0], b[0])
    iy = min(a[3], b[3]) - max(a[1], b[1])
    if ix <= 0 or iy <= 0:
        return 0.0
    inter = ix * iy
    union = ((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1])
             - inter)
    return inter / union


def make_scenes(seed=5, count=60):
    """Pictures of mixed sizes, each a list of (class, box). About a third
    are dense: clusters of overlapping objects, often across tile seams.
    Objects of one class overlap at IoU below 0.4 (distinct objects, not
    duplicates)."""
    rng = random.Random(seed)
    scenes = []
    for k in range(count):
        width = rng.randint(300, 1500)
        height = rng.randint(250, 1100)
        dense = k % 3 == 0
        objects = []
        wanted = rng.randint(25, 45) if dense else rng.randint(4, 14)
        tries = 0
        while len(objects) < wanted and tries < 2000:
            tries += 1
            big = rng.random() < 0.3
            w = rng.randint(40, 260) if big else rng.randint(8, 70)
            h = rng.randint(40, 260) if big else rng.randint(8, 70)
            w, h = min(w, width - 1), min(h, height - 1)
            if dense and objects and rng.random() < 0.7:
                # Beside an earlier object, overlapping it.
                _, near = rng.choice(objects)
                x = near[0] + rng.randint(-w + 4, near[2] - near[0] - 4)
                y = near[1] + rng.randint(-h + 4, near[3] - near[1] - 4)
                x = min(max(x, 0), width - w)
                y = min(max(y, 0), height - h)
            else:
                x = rng.randint(0, width - w)
                y = rng.randint(0, height - h)
            box = (x, y, x + w, y + h)
            name = rng.choice(CLASSES)
            if any(n == name and iou(b, box) >= 0.4 for n, b in objects):
                continue
            objects.append((name, box))
        scenes.append(("scene%03d" % k, width, height, objects))
    return scenes


class Tiling:
    """The tiles written for a set of scenes: manifest rows in write order
    and each tile's kept boxes (the stand-in detector's detections)."""

    def __init__(self, scenes, tile=320, overlap=0.25, visibility=0.2):
        self.scenes = scenes
        self.tiles = []  # (tile, sample, rect, (w, h), kept boxes)
        for name, width, height, objects in scenes:
            for idx, rect in enumerate(tile_rects(width, height, tile,
                                                  overlap)):
                kept = []
                for cls, box in objects:
                    c = clip_keep(box, rect, visibility)
                    if c is not None:
                        kept.append((cls, c))
                if kept:  # tiles without a box are not written
                    self.tiles.append(("%s-%d" % (name, idx), name, rect,
                                       (width, height), kept))

    def write_manifest(self, path, version="0.1.0"):
        lines = ["# morvell %s" % version,
                 "# recipe: --tile-size 320 --overlap 0.25 "
                 "--min-visibility 0.2",
                 MANIFEST_HEADER]
        for tile, sample, r, (w, h), kept in self.tiles:
            lines.append("%s,%s,%d,%d,%d,%d,%d,%d,%d,%d,%d,0" % (
                tile, sample, r[0], r[1], r[2], r[3], r[2] - r[0],
                r[3] - r[1], w, h, len(kept)))
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")

    def write_voc(self, directory):
        os.makedirs(directory, exist_ok=True)
        for tile, _, _, _, kept in self.tiles:
            objs = "".join(
                "<object><name>%s</name><bndbox><xmin>%d</xmin>"
                "<ymin>%d</ymin><xmax>%d</xmax><ymax>%d</ymax></bndbox>"
                "</object>" % ((cls,) + b) for cls, b in kept)
            with open(os.path.join(directory, tile + ".xml"), "w") as f:
                f.write("<annotation>%s</annotation>\n" % objs)

    def write_yolo(self, directory):
        os.makedirs(directory, exist_ok=True)
        for tile, _, r, _, kept in self.tiles:
            tw, th = r[2] - r[0], r[3] - r[1]
            with open(os.path.join(directory, tile + ".txt"), "w") as f:
                for cls, b in kept:
                    f.write("%d %.9f %.9f %.9f %.9f\n" % (
                        CLASSES.index(cls), (b[0] + b[2]) / 2 / tw,
                        (b[1] + b[3]) / 2 / th, (b[2] - b[0]) / tw,
                        (b[3] - b[1]) / th))

    def write_coco(self, path, by="image_id"):
        records = []
        for k, (tile, _, _, _, kept) in enumerate(self.tiles):
            for cls, b in kept:
                rec = {"category_id": CLASSES.index(cls) + 1,
                       "bbox": [b[0], b[1], b[2] - b[0], b[3] - b[1]],
                       "score": 1.0}
                if by == "image_id":
                    rec["image_id"] = k + 1
                else:
                    rec["file_name"] = tile + ".jpg"
                records.append(rec)
        with open(path, "w") as f:
            json.dump(records, f)


def write_classes(path):
    with open(path, "w") as f:
        f.write("\n".join(CLASSES) + "\n")


def read_merged_voc(directory, samples):
    """{sample: [(class, box)]} from merged VOC files."""
    import xml.etree.ElementTree as ET
    out = {}
    for s in samples:
        root = ET.parse(os.path.join(directory, s + ".xml")).getroot()
        boxes = []
        for obj in root.findall("object"):
            b = obj.find("bndbox")
            boxes.append((obj.find("name").text, tuple(
                float(b.find(t).text) for t in ("xmin", "ymin", "xmax",
                                                "ymax"))))
        out[s] = boxes
    return out


def read_merged_yolo(directory, scenes):
    out = {}
    for name, width, height, _ in scenes:
        boxes = []
        with open(os.path.join(directory, name + ".txt")) as f:
            for line in f:
                c, cx, cy, w, h, _conf = line.split()
                cx, w = float(cx) * width, float(w) * width
                cy, h = float(cy) * height, float(h) * height
                boxes.append((CLASSES[int(c)], (cx - w / 2, cy - h / 2,
                                                cx + w / 2, cy + h / 2)))
        out[name] = boxes
    return out


def read_merged_coco(path, scenes):
    out = {name: [] for name, _, _, _ in scenes}
    with open(path) as f:
        for r in json.load(f):
            x, y, w, h = r["bbox"]
            out[r["file_name"][:-len(".jpg")]].append(
                (CLASSES[r["category_id"] - 1], (x, y, x + w, y + h)))
    return out


def seen_whole(box, rects):
    return any(r[0] <= box[0] and r[1] <= box[1] and box[2] <= r[2]
               and box[3] <= r[3] for r in rects)


def identity_figures(scenes, merged, tile=320, overlap=0.25,
                     visibility=0.2, matched_iou=0.9, slack=0):
    """How near the merged boxes come to the source boxes.

    Source and merged boxes of a class are paired one to one, best IoU
    first, at IoU >= matched_iou. A merged box left unpaired that lies for
    0.9 of its area inside a source box (grown by `slack` px on every side,
    for noisy detections) is a fragment of it. Returns a dict:
    whole (source boxes seen whole in some tile), whole_back (those paired),
    cut (boxes some tile kept but none whole), cut_one (cut boxes paired
    with no fragment beside them), sources, merged (counts).
    """
    f = dict(whole=0, whole_back=0, cut=0, cut_one=0, sources=0, merged=0)
    for name, width, height, objects in scenes:
        rects = tile_rects(width, height, tile, overlap)
        boxes = merged.get(name, [])
        f["sources"] += len(objects)
        f["merged"] += len(boxes)
        pairs = []
        for i, (cls, box) in enumerate(objects):
            for j, (mcls, mbox) in enumerate(boxes):
                if mcls == cls:
                    v = iou(box, mbox)
                    if v >= matched_iou:
                        pairs.append((-v, i, j))
        pairs.sort()
        src_of, merged_of = {}, {}
        for _, i, j in pairs:
            if i not in src_of and j not in merged_of:
                src_of[i], merged_of[j] = j, i
        fragments = set()
        for j, (mcls, mbox) in enumerate(boxes):
            if j in merged_of:
                continue
            area = (mbox[2] - mbox[0]) * (mbox[3] - mbox[1])
            for i, (cls, box) in enumerate(objects):
                ix = (min(box[2] + slack, mbox[2])
                      - max(box[0] - slack, mbox[0]))
                iy = (min(box[3] + slack, mbox[3])
                      - max(box[1] - slack, mbox[1]))
                if (cls == mcls and ix > 0 and iy > 0
                        and ix * iy >= 0.9 * area):
                    fragments.add(i)
        for i, (cls, box) in enumerate(objects):
            if seen_whole(box, rects):
                f["whole"] += 1
                f["whole_back"] += i in src_of
            elif any(clip_keep(box, r, visibility) for r in rects):
                f["cut"] += 1
                f["cut_one"] += i in src_of and i not in fragments
    return f


def seam_bands(size, tile, overlap):
    """The bands along one axis that a box must cross to be cut by the
    tiles on both sides: (start of the next tile, end of the previous)."""
    stride = tile - int(math.floor(overlap * tile))
    xs, side = starts(size, tile, stride)
    return [(xs[k + 1], xs[k] + side) for k in range(len(xs) - 1)]


def make_crowded_scenes(seed=11, count=40, tile=320, overlap=0.25):
    """Crowded pictures, each a list of (class, box): pairs of objects of one
    class that overlap (IoU 0.1 to 0.45) and that a seam cuts both, some
    pairs across two seams (a corner of four tiles), beside single cut
    objects and small whole ones. No two objects of a class overlap at IoU
    0.45 or more: they are distinct objects."""
    rng = random.Random(seed)
    scenes = []
    for k in range(count):
        width = rng.randint(2 * tile - 40, 4 * tile)
        height = rng.randint(2 * tile - 40, 3 * tile)
        vbands = seam_bands(width, tile, overlap)
        hbands = seam_bands(height, tile, overlap)
        objects = []

        def fits(name, box):
            return (box[0] >= 0 and box[1] >= 0 and box[2] <= width
                    and box[3] <= height and box[2] - box[0] >= 8
                    and box[3] - box[1] >= 8
                    and all(n != name or iou(b, box) < 0.45
                            for n, b in objects))

        def across(band, lo_limit, hi_limit):
            """An extent that crosses the band, within the picture."""
            a, b = band
            length = rng.randint(b - a + 16, b - a + 220)
            lo = rng.randint(b - length + 6, a - 6)
            return max(lo, lo_limit), min(lo + length, hi_limit)

        def cut_box(vband, hband):
            if vband is not None:
                x1, x2 = across(vband, 0, width)
            else:
                w = rng.randint(24, 200)
                x1 = rng.randint(0, width - w)
                x2 = x1 + w
            if hband is not None:
                y1, y2 = across(hband, 0, height)
            else:
                h = rng.randint(24, 200)
                y1 = rng.randint(0, height - h)
                y2 = y1 + h
            return (x1, y1, x2, y2)

        def cuts(box, vband, hband):
            return ((vband is None or (box[0] < vband[0]
                                       and box[2] > vband[1]))
                    and (hband is None or (box[1] < hband[0]
                                           and box[3] > hband[1])))

        for _ in range(rng.randint(6, 14)):
            name = rng.choice(CLASSES)
            kind = rng.random()
            vband = rng.choice(vbands) if kind < 0.75 else None
            hband = rng.choice(hbands) if kind > 0.45 or vband is None \
                else None
            first = cut_box(vband, hband)
            if not fits(name, first):
                continue
            w, h = first[2] - first[0], first[3] - first[1]
            for _ in range(200):
                dx = rng.randint(-w // 2, w // 2)
                dy = rng.randint(-h // 2, h // 2)
                gw = int(w * rng.uniform(0.7, 1.3))
                gh = int(h * rng.uniform(0.7, 1.3))
                second = (first[0] + dx, first[1] + dy,
                          first[0] + dx + gw, first[1] + dy + gh)
                if (0.1 <= iou(first, second) < 0.45
                        and cuts(second, vband, hband)
                        and fits(name, second)):
                    objects += [(name, first), (name, second)]
                    break
        for _ in range(rng.randint(4, 10)):
            name = rng.choice(CLASSES)
            vband = rng.choice(vbands) if rng.random() < 0.5 else None
            hband = rng.choice(hbands) if vband is None or \
                rng.random() < 0.3 else None
            box = cut_box(vband, hband)
            if fits(name, box):
                objects.append((name, box))
        for _ in range(rng.randint(6, 16)):
            name = rng.choice(CLASSES)
            w, h = rng.randint(10, 70), rng.randint(10, 70)
            x, y = rng.randint(0, width - w), rng.randint(0, height - h)
            if fits(name, (x, y, x + w, y + h)):
                objects.append((name, (x, y, x + w, y + h)))
        scenes.append(("crowd%03d" % k, width, height, objects))
    return scenes


def crowd_figures(scenes, merged, tile=320, overlap=0.25, matched_iou=0.9):
    """How the merged boxes of crowded scenes match the source boxes one to
    one. Source and merged boxes of a class are paired best IoU first, at
    IoU >= matched_iou. Returns a dict: sources, merged, paired (counts),
    recall (paired / sources), precision (paired / merged), count_error
    ((merged - sources) / sources), fused (merged boxes that hold 0.9 of two
    or more source boxes of their class and are paired with none), pairs
    (sources of one class that overlap at IoU 0.1 or more and that no tile
    holds whole) and pairs_back (those whose two boxes are both paired)."""
    f = dict(sources=0, merged=0, paired=0, fused=0, pairs=0, pairs_back=0)
    for name, width, height, objects in scenes:
        rects = tile_rects(width, height, tile, overlap)
        boxes = merged.get(name, [])
        f["sources"] += len(objects)
        f["merged"] += len(boxes)
        candidates = sorted(
            (-iou(box, mbox), i, j)
            for i, (cls, box) in enumerate(objects)
            for j, (mcls, mbox) in enumerate(boxes)
            if mcls == cls and iou(box, mbox) >= matched_iou)
        src_of, merged_of = {}, {}
        for _, i, j in candidates:
            if i not in src_of and j not in merged_of:
                src_of[i], merged_of[j] = j, i
        f["paired"] += len(src_of)
        for j, (mcls, mbox) in enumerate(boxes):
            if j in merged_of:
                continue
            held = 0
            for cls, box in objects:
                ix = min(box[2], mbox[2]) - max(box[0], mbox[0])
                iy = min(box[3], mbox[3]) - max(box[1], mbox[1])
                area = (box[2] - box[0]) * (box[3] - box[1])
                held += (cls == mcls and ix > 0 and iy > 0
                         and ix * iy >= 0.9 * area)
            f["fused"] += held >= 2
        for i, (ci, bi) in enumerate(objects):
            for k in range(i + 1, len(objects)):
                ck, bk = objects[k]
                if (ci == ck and iou(bi, bk) >= 0.1
                        and not seen_whole(bi, rects)
                        and not seen_whole(bk, rects)):
                    f["pairs"] += 1
                    f["pairs_back"] += i in src_of and k in src_of
    f["recall"] = f["paired"] / f["sources"]
    f["precision"] = f["paired"] / max(f["merged"], 1)
    f["count_error"] = (f["merged"] - f["sources"]) / f["sources"]
    return f


def make_dense_scenes(seed=17, count=40, tile=320, overlap=0.25):
    """Dense pictures, each a list of (class, box): many objects, most of
    them larger than the tiles' overlap (so that seams cut them), some
    overlapping each other; no two objects of a class overlap at IoU 0.4 or
    more (distinct objects, not duplicates)."""
    rng = random.Random(seed)
    least = int(math.floor(overlap * tile)) + 8
    scenes = []
    for k in range(count):
        width = rng.randint(2 * tile, 4 * tile + 100)
        height = rng.randint(2 * tile - 60, 3 * tile + 100)
        objects = []
        wanted = rng.randint(18, 32)
        for _ in range(2000):
            if len(objects) >= wanted:
                break
            small = rng.random() < 0.25
            w = rng.randint(12, 60) if small else rng.randint(least, 280)
            h = rng.randint(12, 60) if small else rng.randint(least, 240)
            x = rng.randint(0, width - w)
            y = rng.randint(0, height - h)
            box = (x, y, x + w, y + h)
            name = rng.choice(CLASSES)
            if any(n == name and iou(b, box) >= 0.4 for n, b in objects):
                continue
            objects.append((name, box))
        scenes.append(("dense%03d" % k, width, height, objects))
    return scenes


def jittered(tiling, jitter, seed=23):
    """A noisy stand-in detector: each tile's kept boxes with every edge
    moved by a whole number of pixels in [-jitter, jitter], kept within the
    tile (a box left without area is not detected), and a random score in
    (0, 1]. Returns [(tile, [(class, box, score)])] in the tiling's order."""
    rng = random.Random(seed)
    out = []
    for tile, _, r, _, kept in tiling.tiles:
        tw, th = r[2] - r[0], r[3] - r[1]
        boxes = []
        for cls, b in kept:
            x1, y1, x2, y2 = (v + rng.randint(-jitter, jitter) for v in b)
            x1, y1 = max(x1, 0), max(y1, 0)
            x2, y2 = min(x2, tw), min(y2, th)
            score = 1.0 - rng.random()
            if x2 > x1 and y2 > y1:
                boxes.append((cls, (x1, y1, x2, y2), score))
        out.append((tile, boxes))
    return out


def write_scored_voc(directory, detections):
    """VOC detection files with <score>, from jittered()'s list."""
    os.makedirs(directory, exist_ok=True)
    for tile, boxes in detections:
        objs = "".join(
            "<object><name>%s</name><score>%.6f</score><bndbox><xmin>%d"
            "</xmin><ymin>%d</ymin><xmax>%d</xmax><ymax>%d</ymax></bndbox>"
            "</object>" % ((cls, score) + b) for cls, b, score in boxes)
        with open(os.path.join(directory, tile + ".xml"), "w") as f:
            f.write("<annotation>%s</annotation>\n" % objs)


def read_scored_voc(directory, samples):
    """{sample: [(class, box, score)]} from merged VOC files."""
    import xml.etree.ElementTree as ET
    out = {}
    for s in samples:
        root = ET.parse(os.path.join(directory, s + ".xml")).getroot()
        boxes = []
        for obj in root.findall("object"):
            b = obj.find("bndbox")
            boxes.append((obj.find("name").text, tuple(
                float(b.find(t).text) for t in ("xmin", "ymin", "xmax",
                                                "ymax")),
                float(obj.find("score").text)))
        out[s] = boxes
    return out


def voc_ap50(scenes, merged):
    """The VOC-style average precision at IoU 0.5, the mean over classes.

    Per class, the merged boxes of every picture in descending score order
    are each matched to the unmatched source box of its picture and class
    with the largest IoU, a true positive when that IoU is at least 0.5
    (a second box on a source already matched is a false positive). AP is
    the area under the precision-recall curve with precision made
    monotonic (every point, as VOC 2010 and later)."""
    aps = []
    for cls in CLASSES:
        truth = {name: [b for c, b in objects if c == cls]
                 for name, _, _, objects in scenes}
        count = sum(len(v) for v in truth.values())
        if count == 0:
            continue
        found = sorted(((-score, name, box)
                        for name, boxes in merged.items()
                        for c, box, score in boxes if c == cls),
                       key=lambda d: d[0])
        taken = {name: [False] * len(v) for name, v in truth.items()}
        tp = []
        for _, name, box in found:
            best, at = 0.0, -1
            for k, t in enumerate(truth.get(name, [])):
                v = iou(box, t)
                if v > best:
                    best, at = v, k
            hit = best >= 0.5 and not taken[name][at]
            if hit:
                taken[name][at] = True
            tp.append(hit)
        recall, precision, hits = [0.0], [1.0], 0
        for k, hit in enumerate(tp):
            hits += hit
            recall.append(hits / count)
            precision.append(hits / (k + 1))
        for k in range(len(precision) - 2, -1, -1):
            precision[k] = max(precision[k], precision[k + 1])
        aps.append(sum((recall[k] - recall[k - 1]) * precision[k]
                       for k in range(1, len(recall))))
    return sum(aps) / len(aps)
