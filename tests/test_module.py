"""The morvell extension module: start-up, split_img's attributes, argument
binding, the tiler on numpy arrays, and errors with their frames."""
import builtins
import ctypes
import gc
import os
import subprocess
import sys
import traceback

import numpy as np
import pytest

import morvell
from conftest import build_dir

split_img = morvell.split_img
A = np.arange(480 * 640 * 3, dtype=np.uint32).reshape(480, 640, 3)


def frames(excinfo):
    return [f.name for f in traceback.extract_tb(excinfo.value.__traceback__)
            if f.filename == "morvell"]


def test_globals_after_an_ordinary_import():
    names = {k for k in vars(morvell)
             if k not in ("__name__", "__doc__", "__package__", "__loader__",
                          "__spec__", "__file__")}
    assert names == {"__builtins__", "cv2", "math", "np", "os", "sys", "ET",
                     "split_img", "__test__", "tile_rects", "slice", "clip",
                     "merge", "predict_sliced"}
    import xml.etree.ElementTree
    assert morvell.ET is xml.etree.ElementTree
    assert morvell.np is np and morvell.__builtins__ is builtins
    assert morvell.__test__ == {}
    assert morvell.__name__ == "morvell"


def test_split_img_looks_like_a_function():
    f = split_img
    assert f.__name__ == f.__qualname__ == "split_img"
    assert f.__module__ == "morvell"
    assert f.__doc__ is None and f.__defaults__ is None
    for code in (f.__code__, f.func_code):
        assert code.co_argcount == 2
        assert code.co_varnames[:2] == ("img", "splits")
        assert code.co_name == "split_img" and code.co_filename == "morvell"
    assert f.__globals__ is vars(morvell) and f.func_globals is vars(morvell)


def count_error(n):
    return "split_img() takes exactly 2 positional arguments (%d given)" % n


@pytest.mark.parametrize("args, kwargs, message", [
    ((A, 2), {}, None),
    ((A,), {"splits": 2}, None),
    ((), {"img": A, "splits": 2}, None),
    ((), {"splits": 2, "img": A}, None),
    ((), {}, count_error(0)),
    ((A,), {}, count_error(1)),
    ((A, 2, 3), {}, count_error(3)),
    ((A, 2, 3), {"img": A}, count_error(3)),
    ((), {"splits": 2}, count_error(0)),
    ((), {"img": A}, count_error(1)),
    ((A,), {"img": A}, count_error(1)),
    ((A, 2), {"img": A},
     "split_img() got multiple values for keyword argument 'img'"),
    ((A, 2), {"other": 1},
     "split_img() got an unexpected keyword argument 'other'"),
    ((), {"img": A, "splits": 2, "other": 1},
     "split_img() got an unexpected keyword argument 'other'"),
    ((A,), {"other": 1}, count_error(1)),
])
def test_argument_binding(args, kwargs, message):
    if message is None:
        imgs, poses = split_img(*args, **kwargs)
        assert poses[3] == (320, 240, 640, 480)
        return
    with pytest.raises(TypeError) as e:
        split_img(*args, **kwargs)
    assert str(e.value) == message
    assert frames(e) == ["morvell.split_img"]


def call_raw(args, kwargs):
    """Calls split_img through the C API, with a keyword dict the language
    itself would refuse to pass."""
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object] * 3
    return call(split_img, args, kwargs)


class Name(str):
    pass


def test_keyword_names_and_non_string_keys():
    imgs, poses = call_raw((), {Name("img"): A, "splits": 2})
    assert len(poses) == 4
    for key in (1, b"other"):
        with pytest.raises(TypeError, match=r"^split_img\(\) keywords must "
                                            r"be strings$"):
            call_raw((A, 2), {key: 2})
    # Bytes are no keyword names: "img" is then missing.
    with pytest.raises(TypeError, match=r"\(0 given\)"):
        call_raw((), {b"img": A, "splits": 2})
    with pytest.raises(TypeError, match=r"takes exactly 2 positional "
                                        r"arguments \(1 given\)"):
        call_raw((A,), {1: 2})


def test_tiles_are_views_that_share_the_picture():
    pic = np.zeros((480, 640, 3), np.uint8)
    imgs, poses = split_img(pic, 2)
    assert list(imgs) == list(poses) == [0, 1, 2, 3]
    for idx, (x1, y1, x2, y2) in poses.items():
        assert np.shares_memory(imgs[idx], pic)
        assert imgs[idx].shape == (y2 - y1, x2 - x1, 3)
        assert all(type(v) is int for v in (x1, y1, x2, y2))
    imgs[3][0, 0] = (1, 2, 3)
    assert tuple(pic[240, 320]) == (1, 2, 3)
    pic[479, 639] = 7
    assert tuple(imgs[3][239, 319]) == (7, 7, 7)


@pytest.mark.parametrize("shape, splits, expected", [
    ((750, 1000, 3), 3, {2: (666, 0, 999, 250), 3: (0, 250, 333, 500),
                         8: (666, 500, 999, 750)}),
    ((9, 17, 1), 1, {0: (0, 0, 17, 9)}),
    ((480, 640, 4), True, {0: (0, 0, 640, 480)}),
    ((480, 640, 3), np.int64(2), {1: (320, 0, 640, 240)}),
    ((4, 5, 3), 7, {k: (0, 0, 0, 0) for k in range(49)}),
])
def test_positions(shape, splits, expected):
    pic = np.zeros(shape, np.uint8)
    imgs, poses = split_img(pic, splits)
    n = int(splits)
    assert list(poses) == list(range(n * n))
    for idx, pos in expected.items():
        assert poses[idx] == pos
        assert imgs[idx].shape[2] == shape[2]


@pytest.mark.parametrize("img, splits, error, message", [
    (None, 2, ValueError, "need more than 0 values to unpack"),
    (np.zeros((4, 5), np.uint8), 2, ValueError,
     "need more than 2 values to unpack"),
    (np.zeros((4, 5), np.uint8), 0, ValueError,
     "need more than 2 values to unpack"),
    (np.zeros(4, np.uint8), 2, ValueError, "need more than 1 value to unpack"),
    (np.zeros((2, 3, 4, 5), np.uint8), 2, ValueError,
     "too many values to unpack (expected 3)"),
    (np.zeros((4, 5, 3), np.uint8), 0, ZeroDivisionError,
     "integer division or modulo by zero"),
    (np.zeros((4, 5, 3), np.uint8), 2.0, TypeError, None),
    ([[[1, 2, 3]]], 1, TypeError, None),
    (np.zeros((4, 5, 3), np.uint8), 10 ** 30, OverflowError, None),
    (np.zeros((4, 5, 3), np.uint8), 10 ** 9, MemoryError, None),
])
def test_tiler_errors(img, splits, error, message):
    with pytest.raises(error) as e:
        split_img(img, splits)
    if message is not None:
        assert str(e.value) == message
    assert frames(e) == ["morvell.split_img"]


def test_negative_count_and_shapes_walked_as_iterables():
    assert split_img(A, -2) == ({}, {})
    assert split_img(A, -10 ** 30) == ({}, {})

    class Shaped:
        """An object whose shape is a generator, walked as an iterable."""
        def __init__(self, entries):
            self.entries = entries
            self.drawn = 0

        @property
        def shape(self):
            def gen():
                for e in self.entries:
                    self.drawn += 1
                    yield e
            return gen()

    many = Shaped([4, 5, 3, 1, 1, 1])
    with pytest.raises(ValueError, match=r"too many values to unpack "
                                         r"\(expected 3\)"):
        split_img(many, 2)
    assert many.drawn == 4
    with pytest.raises(ValueError, match="need more than 2 values"):
        split_img(Shaped([4, 5]), 2)


def test_rebinding_range_changes_nothing(monkeypatch):
    monkeypatch.setattr(builtins, "range", lambda *a: [])
    assert len(split_img(A, 2)[1]) == 4


def test_np_is_looked_up_at_each_call(monkeypatch):
    monkeypatch.delitem(vars(morvell), "np")
    with pytest.raises(NameError, match="name 'np' is not defined"):
        split_img(A, 2)


def test_reference_counts_stay_flat():
    pic = np.zeros((30, 40, 3), np.uint8)

    def many(n):
        for _ in range(n):
            split_img(pic, 3)
            split_img(img=pic, splits=2)
            for bad in ((None, 2), (pic, 0), (pic,)):
                try:
                    split_img(*bad)
                except (ValueError, ZeroDivisionError, TypeError):
                    pass

    many(2000)
    gc.collect()
    objects = len(gc.get_objects())
    blocks = sys.getallocatedblocks()
    refs = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0
    many(60000)
    gc.collect()
    assert len(gc.get_objects()) - objects < 100
    assert sys.getallocatedblocks() - blocks < 1000
    if refs:
        assert sys.gettotalrefcount() - refs < 1000
    assert sys.getrefcount(pic) < 10


def run_python(code, env_extra=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.join(build_dir(), "python")
    env.update(env_extra or {})
    return subprocess.run(["/usr/bin/python3", "-c", code],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=env, timeout=60)


def test_import_without_cv2_fails_with_the_start_up_frame():
    r = run_python("import sys; sys.modules['cv2'] = None\n"
                   "import traceback\n"
                   "try:\n    import morvell\n"
                   "except ImportError as e:\n"
                   "    print([f.name for f in "
                   "traceback.extract_tb(e.__traceback__)])\n"
                   "    print('morvell' in sys.modules)\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().split("\n")[:2] == [
        "['<module>', 'init morvell']", "False"]


def test_ordinary_import_prints_nothing_and_touches_nothing(tmp_path):
    r = subprocess.run(["/usr/bin/python3", "-c", "import morvell"],
                       cwd=str(tmp_path), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE,
                       env=dict(os.environ, PYTHONPATH=os.path.join(
                           build_dir(), "python")), timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert os.listdir(str(tmp_path)) == []


# Each argument below, when the binding looks at it, clears every dict that
# holds the other argument, so that only the call itself still refers to it.
# Under PYTHONMALLOC=malloc a use after free shows as a crash or as garbage.
DROP_DURING_CALL = """
import gc, weakref, numpy as np, morvell

def drop(ref, key):
    obj = ref()
    for d in gc.get_referrers(obj):
        if isinstance(d, dict) and d.get(key) is obj:
            d.clear()

class DropsImg:
    ref = None
    def __index__(self):
        drop(DropsImg.ref, "img")
        return 2

class Two:
    def __index__(self):
        return 2

class DropsSplits:
    ref = None
    @property
    def shape(self):
        drop(DropsSplits.ref, "splits")
        return (6, 4, 3)
    def __getitem__(self, key):
        return tuple((k.start, k.stop) for k in key[:2])

def call(case):
    if case == "index drops img":
        kw = {"img": np.arange(6 * 4 * 3, dtype=np.uint8).reshape(6, 4, 3),
              "splits": DropsImg()}
        DropsImg.ref = weakref.ref(kw["img"])
    else:
        kw = {"img": DropsSplits(), "splits": Two()}
        DropsSplits.ref = weakref.ref(kw["splits"])
    imgs, poses = morvell.split_img(**kw)
    del kw
    gc.collect()
    junk = [bytes(64) for _ in range(10000)]
    return [(k, poses[k], getattr(imgs[k], "tolist", lambda: imgs[k])())
            for k in sorted(poses)]

print(repr(call(CASE)))
"""


@pytest.mark.parametrize("case", ["index drops img", "shape drops splits"])
def test_an_argument_that_drops_the_other_cannot_free_it(case):
    r = run_python("CASE = %r\n" % case + DROP_DURING_CALL,
                   {"PYTHONMALLOC": "malloc"})
    assert r.returncode == 0, r.stderr.decode()
    got = eval(r.stdout.decode())
    pic = np.arange(6 * 4 * 3, dtype=np.uint8).reshape(6, 4, 3)
    poses = [(0, 0, 2, 3), (2, 0, 4, 3), (0, 3, 2, 6), (2, 3, 4, 6)]
    if case == "index drops img":
        want = [(k, p, pic[p[1]:p[3], p[0]:p[2]].tolist())
                for k, p in enumerate(poses)]
    else:
        want = [(k, p, ((p[1], p[3]), (p[0], p[2])))
                for k, p in enumerate(poses)]
    assert got == want
