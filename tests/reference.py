"""A direct Python rendering of morvell's tile pass with the host's own
libraries (cv2, numpy, xml.etree.ElementTree), used as the oracle that the
program's output is compared with."""
import os

import cv2
import numpy as np
import xml.etree.ElementTree as ET


def split_img(img, splits):
    imgs, poses = {}, {}
    img_h, img_w, _ = np.shape(img)
    box_w = img_w // splits
    box_h = img_h // splits
    idx = 0
    for row_idx in range(splits):
        for col_idx in range(splits):
            x1, y1 = col_idx * box_w, row_idx * box_h
            x2, y2 = (col_idx + 1) * box_w, (row_idx + 1) * box_h
            imgs[idx] = img[y1:y2, x1:x2, :]
            poses[idx] = (x1, y1, x2, y2)
            idx += 1
    return imgs, poses


def clip_boxes(tree, pos):
    x1, y1, x2, y2 = pos
    root = tree.getroot()
    for obj in tree.findall("object"):
        box = obj.find("bndbox")
        xmin = float(box.find("xmin").text)
        ymin = float(box.find("ymin").text)
        xmax = float(box.find("xmax").text)
        ymax = float(box.find("ymax").text)
        xmin, xmax = np.minimum(xmin, xmax), np.maximum(xmin, xmax)
        ymin, ymax = np.minimum(ymin, ymax), np.maximum(ymin, ymax)
        ixmin = np.maximum(xmin, x1)
        iymin = np.maximum(ymin, y1)
        ixmax = np.minimum(xmax, x2)
        iymax = np.minimum(ymax, y2)
        iw = np.maximum(ixmax - ixmin + 1.0, 0.0)
        ih = np.maximum(iymax - iymin + 1.0, 0.0)
        if iw <= 0 or ih <= 0:
            root.remove(obj)
            continue
        if iw / ih > 4 or ih / iw > 4:
            root.remove(obj)
            continue
        xmin = int(ixmin - x1)
        ymin = int(iymin - y1)
        xmax = int(ixmax - x1)
        ymax = int(iymax - y1)
        if xmax - xmin <= 0 or ymax - ymin <= 0:
            root.remove(obj)
            continue
        for tag, value in (("xmin", xmin), ("ymin", ymin), ("xmax", xmax),
                           ("ymax", ymax)):
            box.find(tag).text = str(value)
        box.set("updated", "yes")


def set_tile_fields(root, width, height, filename):
    """A tile's annotation describes the tile: <size>/<width>, <height> and
    <filename>, where the annotation has them."""
    size = root.find("size")
    if size is not None:
        for tag, value in (("width", width), ("height", height)):
            el = size.find(tag)
            if el is not None:
                el.text = str(value)
    el = root.find("filename")
    if el is not None:
        el.text = filename


def tiles(in_dir, name, splits):
    """The sample's tiles that keep an object, in index order, as the pass
    makes them: (tile name, clipped tree, tile picture)."""
    im = cv2.imread(os.path.join(in_dir, "JPEGImages", name + ".jpg"))
    imgs, poses = split_img(im, splits)
    for idx in sorted(imgs):
        tree = ET.parse(os.path.join(in_dir, "Annotations", name + ".xml"))
        clip_boxes(tree, poses[idx])
        if len(tree.findall("object")) <= 0:
            continue
        new_name = "{}-{}".format(name, idx)
        x1, y1, x2, y2 = poses[idx]
        set_tile_fields(tree.getroot(), x2 - x1, y2 - y1, new_name + ".jpg")
        yield new_name, tree, imgs[idx]


def progress(i, num, name, count):
    return "{}/{} {:40} split to {} images".format(i + 1, num, name, count)


def run(in_dir, out_dir, splits):
    """Tiles every sample listed in in_dir/Annotations (sorted) into
    out_dir; returns {relative path: bytes or ET tree} and the lines."""
    files, lines = {}, []
    names = sorted(os.listdir(os.path.join(in_dir, "Annotations")))
    for i, entry in enumerate(names):
        name, _ = os.path.splitext(entry)
        count = 0
        for new_name, tree, tile in tiles(in_dir, name, splits):
            files["Annotations/" + new_name + ".xml"] = tree.getroot()
            ok, jpeg = cv2.imencode(".jpg", tile)
            assert ok
            files["JPEGImages/" + new_name + ".jpg"] = jpeg.tobytes()
            count += 1
        lines.append(progress(i, len(names), name, count))
    return files, lines


def same_tree(a, b):
    """True when two elements have the same tag, attributes, text, tail and
    children, recursively."""
    if (a.tag, a.attrib, a.text, a.tail) != (b.tag, b.attrib, b.text, b.tail):
        return False
    return len(a) == len(b) and all(same_tree(x, y) for x, y in zip(a, b))


def main(argv):
    """The same pass writing its files, as the host's own program would:
    reference.py IN_DIR OUT_DIR SPLITS [NAMES_FILE]."""
    in_dir, out_dir, splits = argv[1], argv[2], int(argv[3])
    jpg_out_dir = os.path.join(out_dir, "JPEGImages")
    xml_out_dir = os.path.join(out_dir, "Annotations")
    for d in (jpg_out_dir, xml_out_dir):
        if not os.path.exists(d):
            os.makedirs(d)
    if len(argv) > 4:
        with open(argv[4]) as f:
            names = f.readlines()
    else:
        names = os.listdir(os.path.join(in_dir, "Annotations"))
    for i, entry in enumerate(names):
        name, _ = os.path.splitext(entry)
        count = 0
        for new_name, tree, tile in tiles(in_dir, name, splits):
            tree.write(os.path.join(xml_out_dir, new_name + ".xml"))
            cv2.imwrite(os.path.join(jpg_out_dir, new_name + ".jpg"), tile)
            count += 1
        print(progress(i, len(names), name, count))


if __name__ == "__main__":
    import sys
    main(sys.argv)
