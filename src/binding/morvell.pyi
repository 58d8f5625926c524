# Type stub of the extension module morvell, installed beside it. The
# functions' docstrings (help(morvell.merge)) say what each value means.
import os
import typing

import numpy
import numpy.typing

_Array = numpy.typing.NDArray[typing.Any]
_ArrayLike = numpy.typing.ArrayLike
_Overlap = typing.Union[float, int, str]
_TileSize = typing.Union[int, typing.Tuple[int, int]]
# One scale, a sequence of them, or the program's text ("0.5,1").
_Scales = typing.Union[float, typing.Sequence[float], str]
# (MIN, MAX), or the program's text ("MIN,MAX").
_Rescale = typing.Union[typing.Tuple[float, float], str]
_Detections = typing.Tuple[_ArrayLike, _ArrayLike, _ArrayLike]

def split_img(
    img: _Array, splits: int
) -> typing.Tuple[
    typing.Dict[int, _Array], typing.Dict[int, typing.Tuple[int, int, int, int]]
]: ...
def tile_rects(
    width: int,
    height: int,
    *,
    tile_size: typing.Optional[_TileSize] = None,
    splits: typing.Optional[int] = None,
    overlap: _Overlap = 0,
    edge: typing.Optional[str] = None,
    pad_value: typing.Optional[int] = None,
    scales: _Scales = 1,
) -> numpy.typing.NDArray[numpy.int64]: ...
def slice(
    img: _Array,
    *,
    tile_size: typing.Optional[_TileSize] = None,
    splits: typing.Optional[int] = None,
    overlap: _Overlap = 0,
    edge: typing.Optional[str] = None,
    pad_value: typing.Optional[int] = None,
    scales: _Scales = 1,
) -> typing.Tuple[typing.List[_Array], numpy.typing.NDArray[numpy.int64]]: ...
def clip(
    boxes: _ArrayLike,
    rect: _ArrayLike,
    *,
    min_visibility: typing.Optional[float] = None,
    cut_boxes: str = "drop",
    image_size: typing.Optional[typing.Tuple[int, int]] = None,
    polygons: typing.Optional[
        typing.Sequence[typing.Optional[typing.Sequence[_ArrayLike]]]
    ] = None,
) -> typing.Tuple[typing.Any, ...]: ...
def merge(
    boxes: _ArrayLike,
    scores: _ArrayLike,
    classes: _ArrayLike,
    *,
    tile_rects: _ArrayLike,
    tile_index: _ArrayLike,
    image_size: typing.Tuple[int, int],
    method: str = "seam",
    metric: str = "iou",
    threshold: float = 0.5,
    class_agnostic: bool = False,
) -> typing.Tuple[
    numpy.typing.NDArray[numpy.float64],
    numpy.typing.NDArray[numpy.float64],
    numpy.typing.NDArray[numpy.int64],
]: ...
def predict_sliced(
    img: _Array,
    detect: typing.Callable[[typing.List[_Array]], typing.Sequence[_Detections]],
    *,
    tile_size: typing.Optional[_TileSize] = None,
    splits: typing.Optional[int] = None,
    overlap: _Overlap = 0,
    edge: typing.Optional[str] = None,
    pad_value: typing.Optional[int] = None,
    batch: int = 8,
    merge: str = "seam",
    metric: str = "iou",
    threshold: float = 0.5,
    class_agnostic: bool = False,
) -> typing.Tuple[
    numpy.typing.NDArray[numpy.float64],
    numpy.typing.NDArray[numpy.float64],
    numpy.typing.NDArray[numpy.int64],
]: ...

class _TileOfOneScale(typing.TypedDict):
    image: numpy.typing.NDArray[numpy.uint8]
    boxes: numpy.typing.NDArray[numpy.float32]
    labels: numpy.typing.NDArray[numpy.int64]
    difficult: numpy.typing.NDArray[numpy.bool_]
    tile: str
    sample: str
    rect: numpy.typing.NDArray[numpy.int64]

class _Tile(_TileOfOneScale, total=False):
    scale: float  # with scales other than 1

class Dataset:
    def __new__(
        cls,
        root: typing.Union[str, "os.PathLike[str]"],
        *,
        layout: str = "voc",
        tile_size: typing.Optional[_TileSize] = None,
        splits: typing.Optional[int] = None,
        overlap: _Overlap = 0,
        edge: typing.Optional[str] = None,
        pad_value: typing.Optional[int] = None,
        scales: _Scales = 1,
        rescale: typing.Optional[_Rescale] = None,
        min_visibility: typing.Optional[float] = None,
        cut_boxes: str = "drop",
        keep_empty: float = 0,
        seed: int = 0,
        classes: typing.Optional[typing.Union[str, "os.PathLike[str]"]] = None,
        rgb: bool = False,
    ) -> "Dataset": ...
    def __len__(self) -> int: ...
    def __getitem__(self, index: int) -> _Tile: ...
    @property
    def classes(self) -> typing.Tuple[str, ...]: ...
