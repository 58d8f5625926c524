"""What morvell writes loads in the readers people train with: Debian's
torchvision reads a VOC output through its own VOCDetection dataset, with
the list morvell wrote as the image set, and every tile comes back with
the size and the boxes of its annotation."""
import os
import xml.etree.ElementTree as ET

import pytest

torchvision = pytest.importorskip("torchvision")
torch = pytest.importorskip("torch")

from torchvision.datasets import VOCDetection  # noqa: E402

import make_sample_dataset  # noqa: E402


def annotation(path):
    """(width, height, [(name, difficult, (xmin, ymin, xmax, ymax))])."""
    root = ET.parse(path).getroot()
    size = root.find("size")
    objects = []
    for o in root.iter("object"):
        b = o.find("bndbox")
        objects.append((o.findtext("name"), o.findtext("difficult"),
                        tuple(b.findtext(k) for k in
                              ("xmin", "ymin", "xmax", "ymax"))))
    return int(size.findtext("width")), int(size.findtext("height")), objects


def read_back(target):
    """The objects of a VOCDetection target, in the form annotation()
    gives."""
    objects = target["annotation"].get("object", [])
    if isinstance(objects, dict):  # one object
        objects = [objects]
    return [(o["name"], o["difficult"],
             tuple(o["bndbox"][k] for k in ("xmin", "ymin", "xmax", "ymax")))
            for o in objects]


@pytest.mark.parametrize("recipe", [
    ("2",),
    ("--tile-size", "256", "--overlap", "0.2", "--edge", "pad"),
    ("--tile-size", "300x200", "--min-visibility", "0.6", "--cut-boxes",
     "difficult", "--keep-empty", "1"),
], ids=["grid", "size-pad", "difficult-and-empty"])
def test_voc_output_loads_in_torchvision(tmp_path, run_morvell, recipe):
    src = tmp_path / "in"
    make_sample_dataset.make_dataset(str(src), count=4, seed=11)
    voc = tmp_path / "VOCdevkit" / "VOC2012"
    listing = voc / "ImageSets" / "Main" / "train.txt"
    os.makedirs(listing.parent)
    grid = recipe[0].isdigit()
    args = (list(recipe[1:]) if grid else list(recipe)) + [
        "--list", listing, "--", src, voc] + ([recipe[0]] if grid else [])
    r = run_morvell(*args)
    assert r.returncode == 0, r.stderr
    names = listing.read_text().split()
    assert names

    ds = VOCDetection(str(tmp_path), year="2012", image_set="train")
    assert len(ds) == len(names)
    flags = set()
    for k, name in enumerate(names):
        image, target = ds[k]
        width, height, objects = annotation(voc / "Annotations" /
                                            (name + ".xml"))
        assert image.size == (width, height), name
        assert read_back(target) == objects, name
        flags |= {difficult for _, difficult, _ in objects}
    # The recipe that marks boxes difficult wrote some, and they read back.
    assert ("1" in flags) == ("difficult" in recipe)

    # Through a DataLoader with workers, each tile once.
    loader = torch.utils.data.DataLoader(
        ds, batch_size=2, num_workers=2,
        collate_fn=lambda batch: [t["annotation"]["filename"]
                                  for _, t in batch])
    seen = [f for batch in loader for f in batch]
    assert sorted(seen) == sorted(n + ".jpg" for n in names)
