"""Datasets larger than memory: :class:`LazyDataset`, whose matrices stay on disk as
:class:`LazyMatrix` objects read by rows on demand."""

from __future__ import annotations

from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any, Literal, cast

import numpy as np
import numpy.typing as npt

import _sonivex

from ._arrays import RowSelection, block_rows, integer, resolve_rows
from ._files import (
    DATASET_FILE,
    FileIdentity,
    ProgressCallback,
    StrPath,
    check_stored_layout,
    dataset_input,
    file_identity,
    layout_errors,
    require_same_file,
)
from ._object_store import (
    MirroredMatrix,
    OpenedObject,
    adopt,
    ensure_whole,
    identity_at,
    identity_of,
    located,
    matrix_file,
    opened_object,
    origin,
)
from ._physics import Physics
from ._datafiles import preprocess_file
from ._training import Training, checked_rows, summary
from ._loader import _NoStreaming, _Streaming
from .dataset import Dataset, _read_dataset
from .labels import Labels
from .preprocessing import Pipeline, Steps
from ._wrapper import Closing

__all__ = ["LazyDataset", "LazyMatrix"]


class LazyMatrix(Closing):
    """A 2-D matrix of an HDF5 file, read by rows when asked.

    Rows are read from the stored chunks (about 1 MiB of whole rows each) that
    hold them, several chunks inflated at once on every core; the file stays
    open until :meth:`close` (or until the object is dropped; ``with`` closes it
    on leaving the block). Indexing gives
    new NumPy arrays: ``m[i]`` one row, ``m[a:b]``, ``m[indices]`` or
    ``m[mask]`` rows (any order, repeats allowed), ``m[rows, cols]`` those rows
    then NumPy's indexing of the columns; ``numpy.asarray(m)`` reads everything.

    Obtained from :attr:`LazyDataset.X` (``Z``, ``V``) or
    :func:`sonivex.dask.read_dataset`; the constructor takes the file path, the
    dataset name and the element type (``"float32"`` or ``"int8"``).
    """

    __slots__ = ("_file",)
    _file: _sonivex.io._MatrixFile

    def __init__(self, path: StrPath, name: str = "X", dtype: str = "float32") -> None:
        # A path that is a URL (or an object's local mirror) reads through the mirror.
        self._file = matrix_file(path if isinstance(path, str) else str(path), name, dtype)

    @property
    def path(self) -> Path | str:
        """The file (its URL, a ``str``, for an object on a store)."""
        return located(self._file.path)

    @property
    def name(self) -> str:
        """The dataset's name in the file (``"X"``, ``"Z"``, ``"V"`` or ``"data"``)."""
        return self._file.name

    @property
    def shape(self) -> tuple[int, int]:
        """(rows, columns)."""
        return self._file.shape

    @property
    def dtype(self) -> np.dtype[Any]:
        """Element type of the arrays read (float32, or int8 for scan samples)."""
        return np.dtype(self._file.dtype)

    @property
    def ndim(self) -> int:
        return 2

    @property
    def chunk_rows(self) -> int:
        """Rows per stored chunk; 0 when the file does not store the matrix in whole-row
        chunks (reads then go through HDF5's own path)."""
        return self._file.chunk_rows

    def __len__(self) -> int:
        return self._file.shape[0]

    def read_rows(self, rows: RowSelection) -> npt.NDArray[Any]:
        """A new array of the given rows: shape (cols,) for an int, else (count, cols)."""
        selection = resolve_rows(rows, len(self))
        if isinstance(selection, int):
            row: npt.NDArray[Any] = self._file.read(selection, selection + 1)[0]
            return row
        if isinstance(selection, tuple):
            return self._file.read(*selection)
        return self._file.take(selection)

    def __getitem__(self, key: RowSelection | tuple[RowSelection, Any]) -> npt.NDArray[Any]:
        if isinstance(key, tuple):
            if len(key) != 2:
                raise IndexError(f"a matrix takes (rows, cols), got {len(key)} indices")
            rows, cols = key
            selected = self.read_rows(rows)
            return selected[cols] if selected.ndim == 1 else selected[:, cols]
        return self.read_rows(key)

    def blocks(
        self,
        rows_per_block: int | None = None,
    ) -> Iterator[tuple[int, npt.NDArray[Any]]]:
        """Iterate over all rows in consecutive blocks: ``(first_row, block)``, each a new array.

        The default block is whole stored chunks of about 16 MiB together, so
        every chunk is read once and memory holds one block.
        """
        step = block_rows(rows_per_block, self.chunk_rows, self.shape[1] * self.dtype.itemsize)
        return self._blocks(step)

    def _blocks(self, step: int) -> Iterator[tuple[int, npt.NDArray[Any]]]:
        n = len(self)
        for first in range(0, n, step):
            yield first, self._file.read(first, min(n, first + step))

    def __array__(
        self, dtype: npt.DTypeLike | None = None, copy: bool | None = None
    ) -> npt.NDArray[Any]:
        whole = self._file.read(0, len(self))
        return whole if dtype is None else whole.astype(dtype, copy=False)

    def close(self) -> None:
        """Close the file; later reads raise RuntimeError."""
        self._file.close()

    def __reduce__(self) -> tuple[Callable[..., LazyMatrix], tuple[str, str, str]]:
        # The file is reopened by path where the object is unpickled.
        return LazyMatrix, (origin(self._file.path), self._file.name, self._file.dtype)

    def __repr__(self) -> str:
        rows, cols = self.shape
        return (
            f"<sonivex.LazyMatrix {self._file.path!r}/{self.name}: {rows} x {cols} "
            f"{self.dtype}, {self.chunk_rows or 'not'} rows per chunk, on disk>"
        )


class LazyDataset(Training, Closing):
    """A ``.h5samd`` dataset whose matrices stay on disk, for datasets larger than memory.

    Everything but the matrices is read when the file is opened (labels, cube
    bookkeeping); :attr:`X`, :attr:`Z` and :attr:`V` are :class:`LazyMatrix`
    objects that read rows on demand. ``len``, the labels, the cube
    bookkeeping, :meth:`split` and the index sets never read ``X``;
    :meth:`batches` and row selections read only the stored chunks holding
    their rows, so memory holds one batch and a few chunks whatever the size
    of ``X``. :meth:`preprocess` writes a processed copy to a new file, chunk
    by chunk. Open one with ``sonivex.open_dataset(path, lazy=True)``.

    It offers the reading side of :class:`Dataset`, with the same names and
    results (``ds.batches(...)`` of both yield equal batches); :meth:`load`
    gives the in-memory :class:`Dataset`. Like a dataset opened from a file it
    has :attr:`pad_value` 0.0 and every row in :attr:`train_indices` (and
    needs :meth:`split` before batches of 'train' or 'test'). Shuffled batches
    default to block shuffling, which reads at nearly the speed of row order.
    The file stays open until :meth:`close`; ``with`` closes it on leaving the block.
    """

    __slots__ = (
        "_path",
        "_x",
        "_features",
        "_layout",
        "_train",
        "_test",
        "_shuffled",
        "_split",
        "_physics",
    )
    _path: Path
    _x: LazyMatrix
    _features: dict[str, LazyMatrix]
    _layout: dict[str, Any]
    _train: npt.NDArray[np.int64]
    _test: npt.NDArray[np.int64]
    _shuffled: bool
    _split: bool

    def __init__(self, path: StrPath) -> None:
        text = str(path)
        layout = _sonivex.io._read_h5samd_layout(text)
        labels = layout["labels"]
        check_stored_layout(text, layout, None if labels is None else len(labels))
        self._path = Path(text)
        self._layout = layout
        self._physics = Physics.from_native(layout.get("physics"), len(layout["cube_shapes"]), text)
        self._x = self._matrix("X")
        self._features = {}
        self._train = np.arange(layout["shape"][0], dtype=np.int64)
        self._test = np.empty(0, np.int64)
        self._shuffled = False
        self._split = False

    @property
    def path(self) -> Path | str:
        """The file (its URL, a ``str``, for an object on a store)."""
        return located(str(self._path))

    def __len__(self) -> int:
        """Number of A-scans (rows of :attr:`X`); never reads ``X``."""
        return int(self._layout["shape"][0])

    # Matrices.
    @property
    def X(self) -> LazyMatrix:
        """Signal matrix on disk, float32 (n_samples, maxlen); index it for arrays."""
        return self._x

    @property
    def maxlen(self) -> int:
        """Samples per row of :attr:`X`."""
        return int(self._layout["shape"][1])

    @property
    def pad_value(self) -> float:
        """0.0: a ``.h5samd`` file does not record the value its padded samples got."""
        return 0.0

    def _feature(self, name: str) -> LazyMatrix | None:
        if self._layout[f"{name.lower()}_shape"] is None:
            return None
        if name not in self._features:
            self._features[name] = self._matrix(name)
        return self._features[name]

    def _matrix(self, name: str) -> LazyMatrix:
        # A matrix opened after the layout was read must come from the same file.
        matrix = LazyMatrix(self._path, name)
        try:
            require_same_file(
                f"read_h5samd({self._path})", identity_of(matrix._file), self._identity
            )
        except BaseException:
            matrix.close()
            raise
        return matrix

    def _current_identity(self) -> FileIdentity:
        path = str(self._path)
        return identity_at(path, file_identity(path))

    @property
    def _identity(self) -> FileIdentity:
        # An object's version, the same in every process that reads it.
        return identity_at(str(self._path), self._layout["identity"])

    @property
    def Z(self) -> LazyMatrix | None:
        """Feature matrix on disk, float32 (n_samples, n_features), or None."""
        return self._feature("Z")

    @property
    def V(self) -> LazyMatrix | None:
        """Extra per-sample vectors on disk, float32, or None."""
        return self._feature("V")

    # Labels.
    @property
    def labels(self) -> Labels | None:
        """The labels as loading the file gives them (None when unsupervised).

        Read when the file was opened; changes to them stay in this object.
        """
        native = self._layout["labels"]
        return None if native is None else Labels.from_native(native)

    @property
    def unsupervised(self) -> bool:
        """Whether the dataset carries no labels."""
        return bool(self._layout["unsupervised"])

    def label_values(self) -> npt.NDArray[np.int8]:
        """A copy of the label values, int8 (n_samples,); all -1 when unsupervised."""
        native = self._layout["labels"]
        if native is None:
            return np.full(len(self), -1, np.int8)
        values: npt.NDArray[np.int8] = native.labels.copy()
        return values

    # Cubes.
    @property
    def n_cubes(self) -> int:
        """Number of pooled scans."""
        return len(self._layout["cube_shapes"])

    @property
    def cube_shapes(self) -> list[tuple[int, int]]:
        """Grid shape ``(nlines, cols)`` of each cube."""
        return list(self._layout["cube_shapes"])

    @property
    def cube_resolutions_um(self) -> list[float]:
        """Lateral resolution of each cube in um per pixel."""
        return list(self._layout["cube_resolutions"])

    @property
    def scan_lengths(self) -> list[int]:
        """Samples per A-scan of each cube before padding."""
        return list(self._layout["scanlens"])

    def _cube_range(self, k: int) -> tuple[int, int, tuple[int, int]]:
        k = integer("k", k)
        shapes = self._layout["cube_shapes"]
        if not 0 <= k < len(shapes):
            raise IndexError("cube index out of range")
        start = sum(a * b for a, b in shapes[:k])
        nlines, cols = shapes[k]
        return start, start + nlines * cols, (nlines, cols)

    @property
    def cube_ids(self) -> npt.NDArray[np.int32]:
        """Cube of every row, int32 (n_samples,)."""
        counts = [a * b for a, b in self._layout["cube_shapes"]]
        return np.repeat(np.arange(len(counts), dtype=np.int32), counts)

    @property
    def spatial(self) -> np.recarray[Any, Any]:
        """Provenance of every row: record array with ``idx`` (cube, int32), ``x`` and ``y``
        (position of the A-scan in its cube in mm, column and line, float32)."""
        ids, xs, ys = [], [], []
        for k, ((nlines, cols), resolution) in enumerate(
            zip(self._layout["cube_shapes"], self._layout["cube_resolutions"], strict=True)
        ):
            j = np.arange(nlines * cols, dtype=np.int64)
            step = resolution * 0.001
            ids.append(np.full(j.size, k, np.int32))
            xs.append(((j % cols).astype(np.float64) * step).astype(np.float32))
            ys.append(((j // cols).astype(np.float64) * step).astype(np.float32))
        out = np.rec.fromarrays(
            [
                np.concatenate(ids or [np.empty(0, np.int32)]),
                np.concatenate(xs or [np.empty(0, np.float32)]),
                np.concatenate(ys or [np.empty(0, np.float32)]),
            ],
            dtype=[("idx", "<i4"), ("x", "<f4"), ("y", "<f4")],
        )
        return out

    def _cube_rows(self, matrix: LazyMatrix | None, name: str, k: int) -> npt.NDArray[np.float32]:
        if matrix is None:
            raise RuntimeError(f"this dataset has no {name}")
        start, stop, (nlines, cols) = self._cube_range(k)
        block: npt.NDArray[np.float32] = matrix.read_rows(slice(start, stop))
        return block.reshape(nlines, cols, matrix.shape[1])

    def cube_X(self, k: int) -> npt.NDArray[np.float32]:
        """Rows of cube ``k`` of :attr:`X` in grid shape, a new float32 (nlines, cols, maxlen);
        reads only that cube's rows."""
        return self._cube_rows(self._x, "X", k)

    def cube_Z(self, k: int) -> npt.NDArray[np.float32]:  # noqa: N802
        """Rows of cube ``k`` of :attr:`Z` in grid shape, new float32 (nlines, cols, n_features)."""
        return self._cube_rows(self.Z, "Z", k)

    def cube_V(self, k: int) -> npt.NDArray[np.float32]:  # noqa: N802
        """Rows of cube ``k`` of :attr:`V` in grid shape, new float32 (nlines, cols, width)."""
        return self._cube_rows(self.V, "V", k)

    def cube_labels(self, k: int) -> npt.NDArray[np.int8]:
        """Labels of cube ``k`` in grid shape, a new int8 (nlines, cols); needs labels."""
        native = self._layout["labels"]
        if native is None:
            raise RuntimeError("This dataset is unsupervised. Labels are not available.")
        start, stop, shape = self._cube_range(k)
        values: npt.NDArray[np.int8] = native.labels[start:stop].reshape(shape).copy()
        return values

    # Splits and batches.
    @property
    def train_indices(self) -> npt.NDArray[np.int64]:
        """Rows used for training, a new int64 array. Assign any 1-D integer sequence."""
        return self._train.copy()

    @train_indices.setter
    def train_indices(self, value: npt.ArrayLike) -> None:
        self._train = checked_rows(value, len(self), "train_indices").copy()
        self._split = True

    @property
    def test_indices(self) -> npt.NDArray[np.int64]:
        """Rows used for testing, a new int64 array. Assign any 1-D integer sequence."""
        return self._test.copy()

    @test_indices.setter
    def test_indices(self, value: npt.ArrayLike) -> None:
        self._test = checked_rows(value, len(self), "test_indices").copy()
        self._split = True

    @property
    def shuffled(self) -> bool:
        """Whether the last :meth:`split` shuffled the rows."""
        return self._shuffled

    @property
    def is_split(self) -> bool:
        """Whether the index sets were chosen (:meth:`split` or assignment)."""
        return self._split

    def _index_sets(self) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], bool]:
        return self._train, self._test, self._split

    def _set_index_sets(
        self, train: npt.NDArray[np.int64], test: npt.NDArray[np.int64], shuffled: bool
    ) -> None:
        self._train, self._test, self._shuffled, self._split = train, test, shuffled, True

    def _carry_split(self, other: LazyDataset | Dataset) -> None:
        """Give ``other`` (the same rows, processed or loaded) this dataset's index sets."""
        if isinstance(other, LazyDataset):
            other._train, other._test = self._train.copy(), self._test.copy()
            other._shuffled, other._split = self._shuffled, self._split
        else:
            other.native.train_indices = self._train
            other.native.test_indices = self._test
            other.native.shuffled = self._shuffled
            other._split = self._split

    def _take_rows(self, rows: npt.NDArray[np.int64]) -> npt.NDArray[np.float32]:
        return cast(npt.NDArray[np.float32], self._x._file.take(rows))

    def _streaming(self, groups: list[npt.NDArray[np.int64]]) -> _Streaming:
        # A file on object storage: its chunks fetched ahead of the loader's reads.
        if isinstance(self._x._file, MirroredMatrix):
            return self._x._file.stream(groups)
        return _NoStreaming()

    def _block_rows(self) -> int:
        return self._x.chunk_rows or int(_sonivex.io._h5samd_chunk_rows(len(self), self.maxlen))

    def _default_shuffle(self) -> Literal["block", "full"]:
        return "block"

    # Processing and loading.
    def preprocess(
        self,
        strategy: str | None = None,
        *,
        output: StrPath,
        steps: Steps | Pipeline | None = None,
        progress: ProgressCallback | None = None,
        **params: Any,
    ) -> LazyDataset:
        """Write the dataset with functions of :mod:`sonivex.preprocessing` applied to every
        row of ``X`` to a new ``.h5samd`` file, and open that one lazily, with this
        dataset's index sets.

        The same as :func:`sonivex.preprocess_file` from this dataset's file
        (one strategy with its parameters, or ``steps=[...]`` all applied in
        one pass): block by block, bit-identical to loading, preprocessing and
        saving. ``fs_hz`` defaults to the file's sample rate.
        """
        preprocess_file(self._path, output, strategy, steps=steps, progress=progress, **params)
        processed = LazyDataset(output)
        self._carry_split(processed)
        return processed

    def load(self) -> Dataset:
        """The whole dataset in memory (:func:`sonivex.open_dataset` with ``lazy=False``),
        with this object's index sets."""
        context = f"read_h5samd({self._path})"
        ensure_whole(str(self._path))
        require_same_file(context, self._current_identity(), self._identity)
        dataset = _read_dataset(str(self._path))
        require_same_file(context, self._current_identity(), self._identity)
        self._carry_split(dataset)
        return dataset

    @classmethod
    def _opened(cls, text: str) -> LazyDataset:
        """The file ``text`` (a checked input path), its layout errors as FileFormatError."""
        with layout_errors(text, DATASET_FILE):
            return cls(text)

    def close(self) -> None:
        """Close the file (reads of the matrices raise RuntimeError afterwards)."""
        self._x.close()
        for matrix in self._features.values():
            matrix.close()

    def __reduce__(self) -> tuple[Any, ...]:
        # Pickles as its path, row count and index sets; the file is reopened
        # where it is unpickled, and must still hold those rows.
        return (
            _reopen,
            (
                origin(str(self._path)),
                self._train,
                self._test,
                self._shuffled,
                len(self),
                self._split,
                # An object's index and metadata, which the other process need not read.
                opened_object(str(self._path)),
            ),
        )

    def __repr__(self) -> str:
        rows, maxlen = self._layout["shape"]
        z, v = self._layout["z_shape"], self._layout["v_shape"]
        return summary(
            [
                f"<sonivex.LazyDataset {str(self._path)!r}, matrices on disk>",
                f"X:        {rows} A-scans x {maxlen} samples (float32), "
                f"{self._x.chunk_rows or 'not'} rows per chunk",
            ],
            self.cube_shapes,
            self._layout["scanlens"],
            self._layout["labels"],
            self.unsupervised,
            (len(self._train), len(self._test), self._shuffled) if self._split else None,
            None if z is None else tuple(z),
            None if v is None else tuple(v),
        )


def _reopen(
    path: str,
    train: npt.NDArray[np.int64],
    test: npt.NDArray[np.int64],
    shuffled: bool,
    rows: int | None = None,
    split: bool = True,
    opened: OpenedObject | None = None,
) -> LazyDataset:
    adopt(opened)
    dataset = LazyDataset._opened(dataset_input(path, whole=False))
    n = len(dataset)
    if rows is not None and n != rows:
        raise RuntimeError(
            f"LazyDataset: {path!r} holds {n} A-scans now, {rows} when the dataset was pickled"
        )
    for name, indices in (("train_indices", train), ("test_indices", test)):
        indices = np.asarray(indices)
        if indices.size and (indices.min() < 0 or indices.max() >= n):
            raise RuntimeError(
                f"LazyDataset: {path!r} holds {n} A-scans, fewer than the "
                f"pickled {name} refer to (up to row {int(indices.max())})"
            )
    dataset._set_index_sets(
        checked_rows(train, n, "train_indices"), checked_rows(test, n, "test_indices"), shuffled
    )
    dataset._split = split
    return dataset
