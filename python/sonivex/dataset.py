"""Many A-scans pooled for learning: :class:`Dataset`, its splits and batches."""

from __future__ import annotations

import math
from collections.abc import Sequence
from pathlib import Path
from typing import Any, Literal, Self, overload

import numpy as np
import numpy.typing as npt

import _sonivex

from ._arrays import callback, flag, integer, optional_flag, pad_value as checked_pad_value
from ._physics import Physics, stored_problem
from ._warnings import keyword_only
from ._files import (
    DATASET_FILE,
    ProgressCallback,
    StrPath,
    check_dataset_layout,
    layout_errors,
    dataset_output,
)
from ._object_store import located, writes_to
from .labels import Labels
from .preprocessing import Pipeline, Steps
from .scan import Scan
from ._wrapper import NativeWrapper
from ._training import (
    RowSubset,
    Subset,
    Training,
    check_poolable,
    checked_rows,
    steps_pipeline,
    summary,
)

__all__ = ["Dataset", "RowSubset", "Subset"]


class Dataset(Training, NativeWrapper[_sonivex.SAMDataset]):
    """A-scans of one or more scans ("cubes") pooled into one float32 matrix for learning.

    Row ``i`` of :attr:`X` is one A-scan, cubes one after another in grid
    order, padded on the right with :attr:`pad_value` to the longest scan.
    The dataset keeps each cube's grid shape, resolution and scan length, the
    merged labels (None when unsupervised), optional feature matrices ``Z``
    and ``V``, and the train/test index sets that :meth:`split` fills and
    :meth:`batches` reads.

    ``Dataset`` is a thin, typed layer over a native :class:`_sonivex.SAMDataset`
    (reachable as :attr:`native`).

    Parameters
    ----------
    scans : sequence of Scan
        The cubes, in order; lazy scans are loaded (and stay loaded).
    pad_value : float, optional
        Value of the padded samples (stored as float32). Default 0.0. Must be
        finite in float32 (ValueError otherwise: it would pad with inf).
    unsupervised : bool or None, optional
        True drops the labels; False requires every scan to carry labels;
        None (default) is supervised exactly when every scan has a label
        other than -1.

    Warns
    -----
    UserWarning
        When the scans differ in sample rate, ``tzero`` or downsample factor.

    Raises
    ------
    ValueError
        If ``scans`` is empty, or a scan is unlabeled in a supervised dataset.
    """

    __slots__ = ("_path", "_physics", "_split")
    _NATIVE = _sonivex.SAMDataset
    _native: _sonivex.SAMDataset
    _path: Path | None
    _physics: Physics | None
    _split: bool

    @keyword_only("pad_value", "unsupervised")
    def __init__(
        self, scans: Sequence[Scan], *, pad_value: float = 0.0, unsupervised: bool | None = None
    ) -> None:
        pad = checked_pad_value(pad_value)
        resolved = optional_flag("unsupervised", unsupervised)
        scans = list(scans)
        for k, scan in enumerate(scans):
            if not isinstance(scan, Scan):
                raise TypeError(f"scans[{k}] is a {type(scan).__name__}, not a sonivex.Scan")
        named = [
            (repr(str(s.path)) if s.path else f"scan {k}", s.header) for k, s in enumerate(scans)
        ]
        if scans:
            check_poolable(named)
        self._native = _sonivex.SAMDataset([s.native for s in scans], pad, resolved)
        self._path = None
        self._physics = Physics.from_headers([s.header for s in scans])
        self._split = False

    @classmethod
    def from_native(
        cls,
        native: _sonivex.SAMDataset,
        *,
        path: StrPath | None = None,
        sample_rate_mhz: float | None = None,
        physics: Physics | None = None,
        split: bool = False,
    ) -> Self:
        """Wrap a native dataset without copying it.

        ``path`` (the file it came from) and ``sample_rate_mhz`` (the rate of
        all its A-scans, the default ``fs_hz`` of :meth:`preprocess`) are
        recorded when known; ``split`` says whether its index sets were chosen
        (by :meth:`split` or assignment) rather than left as loading made them.
        """
        dataset = cls._wrap(native)
        dataset._path = None if path is None else Path(path)
        n_cubes = len(native.cube_shapes)
        if physics is None and sample_rate_mhz is not None:
            physics = Physics(
                (float(sample_rate_mhz),) * n_cubes, (math.nan,) * n_cubes, ("",) * n_cubes
            )
        dataset._physics = physics if physics is not None and physics.n_cubes == n_cubes else None
        dataset._split = bool(split)
        return dataset

    @property
    def path(self) -> Path | str | None:
        """The file the dataset was opened from (its URL, a ``str``, for an object on a
        store), or None."""
        return None if self._path is None else located(str(self._path))

    # Signals and features.
    def __len__(self) -> int:
        """Number of A-scans (rows of :attr:`X`)."""
        return self._native.num_samples

    @property
    def X(self) -> npt.NDArray[np.float32]:
        """Signal matrix, float32 of shape (n_samples, maxlen): a writable view.

        The samples are the scans' int8 values as floats (not divided by 128).
        A view taken before :meth:`preprocess` keeps the values it had.
        """
        return self._native.X

    @property
    def maxlen(self) -> int:
        """Samples per row of :attr:`X` (the longest scan length, after :meth:`preprocess`)."""
        return self._native.maxlen

    @property
    def pad_value(self) -> float:
        """Value of the padded samples (0.0 after opening a file, which does not record it)."""
        return self._native.pad_value

    @property
    def Z(self) -> npt.NDArray[np.float32] | None:
        """Feature matrix, float32 (n_samples, n_features), a writable view; or None.

        Assigning copies a 2-D array in (None removes it).
        """
        return self._native.Z

    @Z.setter
    def Z(self, value: npt.ArrayLike | None) -> None:
        self._native.Z = None if value is None else np.ascontiguousarray(value, np.float32)

    @property
    def V(self) -> npt.NDArray[np.float32] | None:
        """Extra per-sample vectors (e.g. 2-D embeddings), float32, a writable view; or None.

        Assigning copies a 2-D array in (None removes it).
        """
        return self._native.V

    @V.setter
    def V(self, value: npt.ArrayLike | None) -> None:
        self._native.V = None if value is None else np.ascontiguousarray(value, np.float32)

    # Labels.
    @property
    def labels(self) -> Labels | None:
        """The merged labels (a live view), or None for an unsupervised dataset."""
        native = self._native.labels
        return None if native is None else Labels.from_native(native)

    @property
    def unsupervised(self) -> bool:
        """Whether the dataset carries no labels."""
        return self._native.unsupervised

    def label_values(self) -> npt.NDArray[np.int8]:
        """A copy of the label values, int8 (n_samples,); all -1 when unsupervised."""
        labels = self._native.labels
        if labels is None:
            return np.full(len(self), -1, np.int8)
        return labels.labels.copy()

    # Cubes.
    @property
    def n_cubes(self) -> int:
        """Number of pooled scans."""
        return len(self._native.cube_shapes)

    @property
    def cube_shapes(self) -> list[tuple[int, int]]:
        """Grid shape ``(nlines, cols)`` of each cube."""
        return self._native.cube_shapes

    @property
    def cube_resolutions_um(self) -> list[float]:
        """Lateral resolution of each cube in um per pixel."""
        return self._native.cube_resolutions

    @property
    def scan_lengths(self) -> list[int]:
        """Samples per A-scan of each cube before padding."""
        return self._native.scanlens

    @property
    def cube_ids(self) -> npt.NDArray[np.int32]:
        """Cube of every row, int32 (n_samples,)."""
        return self._native.handler_ids

    @property
    def spatial(self) -> np.recarray[Any, Any]:
        """Provenance of every row: record array with ``idx`` (cube, int32), ``x`` and ``y``
        (position of the A-scan in its cube in mm, column and line, float32)."""
        return self._native.spatial

    def cube_X(self, k: int) -> npt.NDArray[np.float32]:
        """Rows of cube ``k`` of :attr:`X` in grid shape, a new float32 (nlines, cols, maxlen)."""
        return self._native.get_cube_X(integer("k", k))

    def cube_Z(self, k: int) -> npt.NDArray[np.float32]:  # noqa: N802
        """Rows of cube ``k`` of :attr:`Z` in grid shape, new float32 (nlines, cols, n_features)."""
        return self._native.get_cube_Z(integer("k", k))

    def cube_V(self, k: int) -> npt.NDArray[np.float32]:  # noqa: N802
        """Rows of cube ``k`` of :attr:`V` in grid shape, new float32 (nlines, cols, width)."""
        return self._native.get_cube_V(integer("k", k))

    def cube_labels(self, k: int) -> npt.NDArray[np.int8]:
        """Labels of cube ``k`` in grid shape, a new int8 (nlines, cols); needs labels."""
        return self._native.get_cube_labels(integer("k", k))

    # Preprocessing.
    @overload
    def preprocess(
        self,
        strategy: str | None = ...,
        *,
        steps: Steps | Pipeline | None = ...,
        inplace: Literal[False] = ...,
        **params: Any,
    ) -> Dataset: ...
    @overload
    def preprocess(
        self,
        strategy: str | None = ...,
        *,
        steps: Steps | Pipeline | None = ...,
        inplace: Literal[True],
        **params: Any,
    ) -> None: ...
    @overload
    def preprocess(
        self,
        strategy: str | None = ...,
        *,
        steps: Steps | Pipeline | None = ...,
        inplace: bool,
        **params: Any,
    ) -> Dataset | None: ...

    def preprocess(
        self,
        strategy: str | None = None,
        *,
        steps: Steps | Pipeline | None = None,
        inplace: bool = False,
        **params: Any,
    ) -> Dataset | None:
        """Apply functions of :mod:`sonivex.preprocessing` to every row of :attr:`X`.

        ``ds.preprocess(name, **params)`` gives :attr:`X` equal to
        ``sonivex.preprocessing.<name>(ds.X, **params)``; ``steps=[...]`` runs
        several in turn, with the result of running them one after another.
        The index sets and everything else are kept; a gate moves the cubes'
        time origins (:attr:`cube_tzeros_ns`).

        Parameters
        ----------
        strategy : str, optional
            ``'lowpass'``, ``'bandpass'``, ``'normalize'``, ``'savgol'``,
            ``'medfilt'``, ``'gate'``, ``'detrend'``, ``'envelope'`` or
            ``'moving_average'``; or give ``steps``.
        steps : sequence of (str, mapping), or Pipeline, optional
            Strategies and their parameters, run in order, e.g.
            ``[("bandpass", {"low_hz": 20e6, "high_hz": 60e6}), ("envelope", {})]``.
        inplace : bool, optional
            Replace this dataset's :attr:`X` and return None. Default False:
            return a processed copy of the dataset (which holds both matrices
            while it works; ``inplace=True`` needs one matrix less).
        **params
            The strategy's parameters, e.g. ``low_hz``, ``high_hz`` for
            ``'bandpass'`` (in Hz). ``fs_hz`` defaults to the A-scans' sample
            rate when the dataset knows it (:attr:`sample_rate_mhz`).

        Warns
        -----
        UserWarning
            When a filter runs over cubes sampled at different rates.

        Raises
        ------
        ValueError
            For an unknown strategy (the message lists them) or a bad value.
        TypeError
            For a parameter the strategy does not take, or a missing one.

        See Also
        --------
        sonivex.preprocess_file : the same from file to file, a few chunks at a time.

        Examples
        --------
        >>> ds = sx.open_dataset(sx.examples.dataset(), lazy=False)                # records 500 MHz
        >>> bp = ds.preprocess("bandpass", low_hz=20e6, high_hz=80e6)
        >>> env = ds.preprocess(steps=[("bandpass", {"low_hz": 20e6, "high_hz": 80e6}),
        ...                            ("envelope", {})])
        >>> bool((env.X >= 0).all())
        True

        A gate keeps samples 32 to 159 and moves the cubes' time origins by
        32 samples of 2 ns:

        >>> gated = ds.preprocess("gate", start=32, end=160)
        >>> gated.X.shape, gated.cube_tzeros_ns
        ((6144, 128), [1264.0, 1264.0, 1264.0, 1264.0])
        """
        inplace = flag("inplace", inplace)
        pipeline = self._steps_of(strategy, steps, params)
        target = self if inplace else self.copy()
        for name, arguments in pipeline.native_steps:
            target._native._preprocess(name, **arguments)
        if target._physics is not None:
            target._physics = target._physics.shifted(pipeline.gate_offset)
        return None if inplace else target

    def _steps_of(
        self, strategy: str | None, steps: Steps | Pipeline | None, params: dict[str, Any]
    ) -> Pipeline:
        return steps_pipeline(strategy, steps, params, self._physics, "preprocess")

    # Splits and batches.
    @property
    def train_indices(self) -> npt.NDArray[np.int64]:
        """Rows used for training, a new int64 array. Assign any 1-D integer sequence."""
        return self._native.train_indices

    @train_indices.setter
    def train_indices(self, value: npt.ArrayLike) -> None:
        self._native.train_indices = self._rows(value, "train_indices")
        self._split = True

    @property
    def test_indices(self) -> npt.NDArray[np.int64]:
        """Rows used for testing, a new int64 array. Assign any 1-D integer sequence."""
        return self._native.test_indices

    @test_indices.setter
    def test_indices(self, value: npt.ArrayLike) -> None:
        self._native.test_indices = self._rows(value, "test_indices")
        self._split = True

    @property
    def shuffled(self) -> bool:
        """Whether the last :meth:`split` shuffled the rows."""
        return self._native.shuffled

    @property
    def is_split(self) -> bool:
        """Whether the index sets were chosen (:meth:`split` or assignment); batches of
        'train' or 'test' need it."""
        return self._split

    def _rows(self, value: npt.ArrayLike, name: str) -> npt.NDArray[np.int64]:
        return checked_rows(value, len(self), name)

    def _index_sets(self) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], bool]:
        return self._native.train_indices, self._native.test_indices, self._split

    def _set_index_sets(
        self, train: npt.NDArray[np.int64], test: npt.NDArray[np.int64], shuffled: bool
    ) -> None:
        self._native.train_indices = train
        self._native.test_indices = test
        self._native.shuffled = shuffled
        self._split = True

    def _take_rows(self, rows: npt.NDArray[np.int64]) -> npt.NDArray[np.float32]:
        X: npt.NDArray[np.float32] = self._native.X[rows]
        return X

    def _block_rows(self) -> int:
        # The rows of one stored chunk of X, as a file of this dataset would hold them:
        # block shuffles of a dataset and of its file agree.
        return int(_sonivex.io._h5samd_chunk_rows(len(self), self.maxlen))

    def _default_shuffle(self) -> Literal["block", "full"]:
        return "full"

    # Copies and files.
    def copy(self) -> Dataset:
        """An independent copy (matrices, labels, index sets and all)."""
        return Dataset.from_native(
            self._native.copy(), path=self._path, physics=self._physics, split=self._split
        )

    @writes_to("path")
    def save(self, path: StrPath, *, progress: ProgressCallback | None = None) -> None:
        """Write the dataset to a ``.h5samd`` file.

        The file holds :attr:`X`, labels, cube bookkeeping, ``unsupervised``,
        ``Z`` and ``V``; not :attr:`pad_value`, the index sets or
        :attr:`shuffled`. It is written under a temporary name and renamed
        over ``path`` when complete.

        Parameters
        ----------
        path : str or os.PathLike
            The file to write.
        progress : callable, optional
            Called as ``progress(done, total)`` with the bytes of ``X``, ``Z``
            and ``V`` compressed and written so far and in all, on the calling
            thread: first ``(0, total)``, last ``(total, total)``.

        Raises
        ------
        ValueError
            If ``path`` does not end in ``.h5samd`` (lower case), or the
            dataset holds what its readers refuse: a cube's resolution below
            0 or infinite, a sample rate of 0 or below or infinite.
        IsADirectoryError, FileNotFoundError
            If ``path`` is a directory or its directory does not exist.
        KeyboardInterrupt
            On Ctrl-C: the save stops within a fraction of a second, an
            existing file at ``path`` is left as it was and no temporary file
            remains.
        """
        callback("progress", progress)
        problem = stored_problem(self._physics, self._native.cube_resolutions)
        if problem is not None:  # its own readers would refuse the file
            raise ValueError(f"cannot save the dataset: {problem}")
        physics = None if self._physics is None else self._physics.native()
        self._native._save(dataset_output(path), physics, progress=progress)

    def __repr__(self) -> str:
        n = self._native
        source = repr(str(self._path)) if self._path else "(in memory)"
        common = self.sample_rate_mhz
        rate = f", {common:g} MHz" if common is not None else ""
        return summary(
            [
                f"<sonivex.Dataset {source}>",
                f"X:        {n.num_samples} A-scans x {n.maxlen} samples (float32{rate}), "
                f"padded with {n.pad_value:g}",
            ],
            self.cube_shapes,
            n.scanlens,
            n.labels,
            self.unsupervised,
            (len(n.train_indices), len(n.test_indices), n.shuffled) if self._split else None,
            None if n.Z is None else n.Z.shape,
            None if n.V is None else n.V.shape,
        )


def _read_dataset(text: str, progress: ProgressCallback | None = None) -> Dataset:
    """The ``.h5samd`` file ``text`` (a checked input path) read into memory, its parts
    checked to fit together."""
    with layout_errors(text, DATASET_FILE):
        native = _sonivex.SAMDataset.load(text, progress=progress)
    labels = native.labels
    check_dataset_layout(
        text,
        native.cube_shapes,
        native.cube_resolutions,
        native.scanlens,
        native.num_samples,
        None if labels is None else len(labels),
        None if native.Z is None else native.Z.shape[0],
        None if native.V is None else native.V.shape[0],
    )
    with layout_errors(text, DATASET_FILE):
        stored = _sonivex.io._read_h5samd_layout(text)["physics"]
    return Dataset.from_native(
        native, path=text, physics=Physics.from_native(stored, len(native.cube_shapes), text)
    )
