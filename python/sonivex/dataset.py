"""Many A-scans pooled for learning: :class:`Dataset`, its splits and batches."""

from __future__ import annotations

import math
import warnings
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path
from typing import Any, Literal, TypeAlias, overload

import numpy as np
import numpy.typing as npt

import _sonivex

from ._arrays import (callback, choice, count, flag, integer, optional_flag,
                      pad_value as checked_pad_value)
from ._files import ProgressCallback, StrPath, output_file
from .header import Header
from .labels import Labels
from .preprocessing import strategy_arguments
from .scan import Scan

Subset: TypeAlias = Literal["train", "test", "all"]
SUBSETS = ("train", "test", "all")


def check_poolable(named_headers: Sequence[tuple[str, Header]]) -> float | None:
    """Warns about scans that should not share one matrix; returns their common sample rate.

    Pooled A-scans are compared sample by sample, so scans sampled at
    different rates, starting at different times or downsampled by different
    factors do not line up. One UserWarning per differing quantity names the
    scans and their values. The common sample rate in MHz is returned, or None
    when the rates differ.
    """
    quantities: list[tuple[str, str, Callable[[Header], float]]] = [
        ("sample rates", "MHz", lambda h: h.sample_rate_mhz),
        ("scan-time origins (tzero)", "ns", lambda h: h.tzero_ns),
        ("downsample factors", "x", lambda h: h.downsample_factor),
    ]
    rates = {h.sample_rate_mhz for _, h in named_headers}
    for what, unit, value in quantities:
        groups: dict[float, list[str]] = {}
        for name, header in named_headers:
            groups.setdefault(value(header), []).append(name)
        if len(groups) > 1:
            parts = []
            for v, names in groups.items():
                shown = ", ".join(names[:5])
                if len(names) > 5:
                    shown += f" and {len(names) - 5} more"
                parts.append(f"{v:g} {unit}: {shown}" if unit != "x" else f"x{v:g}: {shown}")
            warnings.warn(f"pooling scans with different {what}: " + "; ".join(parts),
                          UserWarning, stacklevel=3)
    return rates.pop() if len(rates) == 1 else None


def _test_count(test_size: float | int, n: int) -> int:
    if isinstance(test_size, bool):
        raise TypeError("test_size must be a fraction (float) or a number of samples (int)")
    if isinstance(test_size, int | np.integer):
        n_test = int(test_size)
    elif isinstance(test_size, float | np.floating):
        if not 0.0 < test_size < 1.0:
            raise ValueError(f"a fractional test_size must lie in (0, 1), got {test_size}")
        n_test = math.ceil(float(test_size) * n)
    else:
        raise TypeError("test_size must be a fraction (float) or a number of samples (int)")
    if not 0 < n_test < n:
        raise ValueError(f"test_size={test_size} leaves {n_test} test and {n - n_test} training "
                         f"samples of {n}; both must be at least 1")
    return n_test


def _stratified_split(groups: npt.NDArray[Any], n_test: int, rng: np.random.Generator,
                      ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """Test rows drawn per group in proportion to its size (largest remainders get the rest)."""
    classes, inverse = np.unique(groups, return_inverse=True)
    members = [np.flatnonzero(inverse == k) for k in range(len(classes))]
    exact = np.array([len(m) for m in members], dtype=np.float64) * n_test / len(groups)
    take = np.floor(exact).astype(np.int64)
    remainder_order = np.argsort(-(exact - take), kind="stable")
    take[remainder_order[: n_test - int(take.sum())]] += 1
    train_parts, test_parts = [], []
    for rows, k in zip(members, take, strict=True):
        rows = rng.permutation(rows)
        test_parts.append(rows[:k])
        train_parts.append(rows[k:])
    train = rng.permutation(np.concatenate(train_parts)).astype(np.int64)
    test = rng.permutation(np.concatenate(test_parts)).astype(np.int64)
    return train, test


def checked_rows(value: npt.ArrayLike, n: int, name: str) -> npt.NDArray[np.int64]:
    """A 1-D set of row indices into ``n`` rows, as int64 (TypeError, IndexError otherwise)."""
    rows = np.asarray(value)
    if rows.ndim != 1 or (rows.size and not np.issubdtype(rows.dtype, np.integer)):
        raise TypeError(f"{name} must be a 1-D sequence of integers")
    if rows.size and (rows.min() < 0 or rows.max() >= n):
        raise IndexError(f"{name} must lie in 0..{n - 1}")
    return np.ascontiguousarray(rows, dtype=np.int64)


def split_rows(n: int, label_values: Callable[[], npt.NDArray[np.int8]],
               test_size: float | int, shuffle: bool, seed: int | None,
               stratify: bool | npt.ArrayLike,
               ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """Training and test rows of :meth:`Dataset.split` (``label_values`` called when stratifying)."""
    shuffle = flag("shuffle", shuffle)
    n_test = _test_count(test_size, n)
    rng = np.random.default_rng(seed)
    if stratify is not False and stratify is not None:
        if not shuffle:
            raise ValueError("a stratified split needs shuffle=True")
        groups = label_values() if stratify is True else np.asarray(stratify)
        if groups.shape != (n,):
            raise ValueError(f"stratify needs one group per row ({n}), got shape {groups.shape}")
        return _stratified_split(groups, n_test, rng)
    if shuffle:
        order = rng.permutation(n).astype(np.int64)
        return order[n_test:], order[:n_test]
    order = np.arange(n, dtype=np.int64)
    return order[: n - n_test], order[n - n_test:]


def subset_rows(subset: Subset, n: int, train: npt.ArrayLike, test: npt.ArrayLike,
                shuffle: bool, seed: int | None) -> npt.NDArray[np.int64]:
    """The rows :meth:`Dataset.batches` visits, in visiting order."""
    choice("subset", subset, SUBSETS)
    shuffle = flag("shuffle", shuffle)
    if subset == "all":
        rows = np.arange(n, dtype=np.int64)
    else:
        rows = checked_rows(train if subset == "train" else test, n, f"{subset}_indices")
    if shuffle:
        rows = np.random.default_rng(seed).permutation(rows)
    return rows


def iter_batches(rows: npt.NDArray[np.int64], batch_size: int, drop_last: bool,
                 take: Callable[[npt.NDArray[np.int64]], npt.NDArray[np.float32]],
                 labels: npt.NDArray[np.int8],
                 ) -> Iterator[tuple[npt.NDArray[np.float32], npt.NDArray[np.int8]]]:
    """``(X, y)`` batches of ``rows``, ``X`` from ``take(batch_rows)``; the arguments are
    checked now, not at the first batch."""
    batch_size = count("batch_size", batch_size, 1)
    drop_last = flag("drop_last", drop_last)
    stop = len(rows) - len(rows) % batch_size if drop_last else len(rows)
    return _batches(rows, batch_size, stop, take, labels)


def _batches(rows: npt.NDArray[np.int64], batch_size: int, stop: int,
             take: Callable[[npt.NDArray[np.int64]], npt.NDArray[np.float32]],
             labels: npt.NDArray[np.int8],
             ) -> Iterator[tuple[npt.NDArray[np.float32], npt.NDArray[np.int8]]]:
    for start in range(0, stop, batch_size):
        chunk = rows[start:start + batch_size]
        yield take(chunk), labels[chunk]


class Dataset:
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
        The cubes, in order; deferred scans are loaded (and stay loaded).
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

    __slots__ = ("_native", "_path", "_sample_rate_mhz")
    _native: _sonivex.SAMDataset
    _path: Path | None
    _sample_rate_mhz: float | None

    def __init__(self, scans: Sequence[Scan], pad_value: float = 0.0,
                 unsupervised: bool | None = None) -> None:
        pad = checked_pad_value(pad_value)
        resolved = optional_flag("unsupervised", unsupervised)
        scans = list(scans)
        for k, scan in enumerate(scans):
            if not isinstance(scan, Scan):
                raise TypeError(f"scans[{k}] is a {type(scan).__name__}, not a sonivex.Scan")
        named = [(repr(str(s.path)) if s.path else f"scan {k}", s.header)
                 for k, s in enumerate(scans)]
        rate = check_poolable(named) if scans else None
        self._native = _sonivex.SAMDataset([s.native for s in scans], pad, resolved)
        self._path = None
        self._sample_rate_mhz = rate

    @classmethod
    def from_native(cls, native: _sonivex.SAMDataset, *, path: StrPath | None = None,
                    sample_rate_mhz: float | None = None) -> Dataset:
        """Wrap a native dataset without copying it.

        ``path`` (the file it came from) and ``sample_rate_mhz`` (the rate of
        its A-scans, the default ``fs_hz`` of :meth:`preprocess`) are recorded
        when known.
        """
        if not isinstance(native, _sonivex.SAMDataset):
            raise TypeError(f"expected a _sonivex.SAMDataset, got {type(native).__name__}")
        dataset = cls.__new__(cls)
        dataset._native = native
        dataset._path = None if path is None else Path(path)
        dataset._sample_rate_mhz = sample_rate_mhz
        return dataset

    @property
    def native(self) -> _sonivex.SAMDataset:
        """The native :class:`_sonivex.SAMDataset` this dataset wraps."""
        return self._native

    @property
    def path(self) -> Path | None:
        """The file the dataset was opened from, or None."""
        return self._path

    @property
    def sample_rate_mhz(self) -> float | None:
        """Sampling rate of the A-scans in MHz when known (built from scans sharing one rate).

        ``.h5samd`` files do not record it, so a dataset opened from a file has None.
        """
        return self._sample_rate_mhz

    # Signals and features.
    def __len__(self) -> int:
        """Number of A-scans (rows of :attr:`X`)."""
        return self._native.num_samples

    @property
    def X(self) -> npt.NDArray[np.float32]:  # noqa: N802 (the usual name of a sample matrix)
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
    def Z(self) -> npt.NDArray[np.float32] | None:  # noqa: N802
        """Feature matrix, float32 (n_samples, n_features), a writable view; or None.

        Assigning copies a 2-D array in (None removes it).
        """
        return self._native.Z

    @Z.setter
    def Z(self, value: npt.ArrayLike | None) -> None:  # noqa: N802
        self._native.Z = None if value is None else np.ascontiguousarray(value, np.float32)

    @property
    def V(self) -> npt.NDArray[np.float32] | None:  # noqa: N802
        """Extra per-sample vectors (e.g. 2-D embeddings), float32, a writable view; or None.

        Assigning copies a 2-D array in (None removes it).
        """
        return self._native.V

    @V.setter
    def V(self, value: npt.ArrayLike | None) -> None:  # noqa: N802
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

    def cube_X(self, k: int) -> npt.NDArray[np.float32]:  # noqa: N802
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
    def preprocess(self, strategy: str, *, inplace: Literal[False] = ...,
                   **params: Any) -> Dataset: ...
    @overload
    def preprocess(self, strategy: str, *, inplace: Literal[True], **params: Any) -> None: ...
    @overload
    def preprocess(self, strategy: str, *, inplace: bool, **params: Any) -> Dataset | None: ...

    def preprocess(self, strategy: str, *, inplace: bool = False,
                   **params: Any) -> Dataset | None:
        """Apply a function of :mod:`sonivex.preprocessing` to every row of :attr:`X`.

        ``ds.preprocess(name, **params)`` gives :attr:`X` equal to
        ``sonivex.preprocessing.<name>(ds.X, **params)``; nothing else changes.

        Parameters
        ----------
        strategy : str
            ``'lowpass'``, ``'bandpass'``, ``'normalize'``, ``'savgol'``,
            ``'medfilt'``, ``'gate'``, ``'detrend'``, ``'envelope'`` or
            ``'moving_average'``.
        inplace : bool, optional
            Replace this dataset's :attr:`X` and return None. Default False:
            return a processed copy of the dataset (which holds both matrices
            while it works; ``inplace=True`` needs one matrix less).
        **params
            The function's parameters, e.g. ``low_hz``, ``high_hz`` for
            ``'bandpass'`` (in Hz). ``fs_hz`` defaults to the scans' sample rate
            when the dataset knows it (:attr:`sample_rate_mhz`).

        Raises
        ------
        ValueError
            For an unknown strategy (the message lists them) or a bad value.
        TypeError
            For a parameter the strategy does not take, or a missing one.
        """
        inplace = flag("inplace", inplace)
        if "fs_hz" not in params and strategy in ("lowpass", "bandpass"):
            if self._sample_rate_mhz is None:
                raise TypeError(f"strategy {strategy!r} needs fs_hz: this dataset does not know "
                                "the sample rate of its A-scans (it was opened from a file, or "
                                "its scans differ)")
            params["fs_hz"] = self._sample_rate_mhz * 1e6
        native_name, arguments = strategy_arguments(strategy, params)
        target = self if inplace else self.copy()
        target._native._preprocess(native_name, **arguments)
        return None if inplace else target

    # Splits and batches.
    @property
    def train_indices(self) -> npt.NDArray[np.int64]:
        """Rows used for training, a new int64 array. Assign any 1-D integer sequence."""
        return self._native.train_indices

    @train_indices.setter
    def train_indices(self, value: npt.ArrayLike) -> None:
        self._native.train_indices = self._rows(value, "train_indices")

    @property
    def test_indices(self) -> npt.NDArray[np.int64]:
        """Rows used for testing, a new int64 array. Assign any 1-D integer sequence."""
        return self._native.test_indices

    @test_indices.setter
    def test_indices(self, value: npt.ArrayLike) -> None:
        self._native.test_indices = self._rows(value, "test_indices")

    @property
    def shuffled(self) -> bool:
        """Whether the last :meth:`split` shuffled the rows."""
        return self._native.shuffled

    def _rows(self, value: npt.ArrayLike, name: str) -> npt.NDArray[np.int64]:
        return checked_rows(value, len(self), name)

    def split(self, test_size: float | int = 0.25, *, shuffle: bool = True,
              seed: int | None = None, stratify: bool | npt.ArrayLike = False) -> None:
        """Divide the rows into :attr:`train_indices` and :attr:`test_indices`.

        Parameters
        ----------
        test_size : float or int, optional
            Fraction of the rows in (0, 1) (rounded up), or a number of rows.
            Default 0.25. Both sets get at least one row.
        shuffle : bool, optional
            Draw the rows at random (default). False keeps the order: the test
            rows are the last ones.
        seed : int or None, optional
            Seed of the random generator (``numpy.random.default_rng``), for a
            reproducible split. Default None: fresh entropy.
        stratify : bool or array_like, optional
            True: keep each class's share in both sets (by label value, the
            unlabeled rows as one more group); an array of one group per row
            does the same for those groups. Needs ``shuffle``. Default False.

        Raises
        ------
        ValueError
            If a set would be empty, or ``stratify`` without ``shuffle`` or
            with groups of the wrong length.
        """
        train, test = split_rows(len(self), self.label_values, test_size, shuffle, seed, stratify)
        self._native.train_indices = train
        self._native.test_indices = test
        self._native.shuffled = bool(shuffle)

    def batches(self, batch_size: int, subset: Subset = "train", *, shuffle: bool = False,
                seed: int | None = None, drop_last: bool = False,
                ) -> Iterator[tuple[npt.NDArray[np.float32], npt.NDArray[np.int8]]]:
        """Yield ``(X, y)`` batches of a subset of the rows.

        Parameters
        ----------
        batch_size : int
            Rows per batch (the last one may be smaller).
        subset : {'train', 'test', 'all'}, optional
            The rows of :attr:`train_indices` (default), of :attr:`test_indices`
            (empty before :meth:`split`), or every row in order.
        shuffle : bool, optional
            Visit the subset in a new random order. Default False: in order.
        seed : int or None, optional
            Seed of that order. Default None.
        drop_last : bool, optional
            Skip a last batch smaller than ``batch_size``. Default False.

        Yields
        ------
        X : ndarray of float32, shape (batch, maxlen)
            The rows, a new array.
        y : ndarray of int8, shape (batch,)
            Their label values, a new array (-1 = unlabeled; all -1 when the
            dataset is unsupervised).
        """
        batch_size = count("batch_size", batch_size, 1)
        rows = subset_rows(subset, len(self), self._native.train_indices,
                           self._native.test_indices, shuffle, seed)
        X = self._native.X  # noqa: N806
        return iter_batches(rows, batch_size, drop_last, X.__getitem__, self.label_values())

    # Copies and files.
    def copy(self) -> Dataset:
        """An independent copy (matrices, labels, index sets and all)."""
        return Dataset.from_native(self._native.copy(), path=self._path,
                                   sample_rate_mhz=self._sample_rate_mhz)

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
            If ``path`` does not end in ``.h5samd`` (lower case).
        IsADirectoryError, FileNotFoundError
            If ``path`` is a directory or its directory does not exist.
        KeyboardInterrupt
            On Ctrl-C: the save stops within a fraction of a second, an
            existing file at ``path`` is left as it was and no temporary file
            remains.
        """
        callback("progress", progress)
        self._native.save(output_file(path), progress=progress)

    def __eq__(self, other: object) -> bool:
        """Datasets are equal when they wrap the same native dataset."""
        if not isinstance(other, Dataset):
            return NotImplemented
        return self._native is other._native

    def __hash__(self) -> int:
        return id(self._native)

    def __repr__(self) -> str:
        n = self._native
        source = repr(str(self._path)) if self._path else "(in memory)"
        rate = (f", {self._sample_rate_mhz:g} MHz" if self._sample_rate_mhz is not None else "")
        shapes = list(zip(n.cube_shapes, n.scanlens, strict=False))
        cubes = "; ".join(f"{k}: {a} x {b} x {length}" for k, ((a, b), length) in
                          enumerate(shapes[:4])) + ("; ..." if len(shapes) > 4 else "")
        if n.labels is None:
            labels = "none (unsupervised)" if n.unsupervised else "none"
        else:
            counts = n.labels.class_distribution()
            labels = ", ".join(f"{k} {v}" for k, v in list(counts.items())[:8])
            if len(counts) > 8:
                labels += f", ... ({len(counts)} classes)"
        z, v = n.Z, n.V
        return "\n".join([
            f"<sonivex.Dataset {source}>",
            f"X:        {n.num_samples} A-scans x {n.maxlen} samples (float32{rate}), "
            f"padded with {n.pad_value:g}",
            f"cubes:    {len(n.cube_shapes)} (lines x columns x samples) {cubes}",
            f"labels:   {labels}",
            f"split:    {len(n.train_indices)} train, {len(n.test_indices)} test"
            + (", shuffled" if n.shuffled else ""),
            f"features: Z {'none' if z is None else z.shape}, V {'none' if v is None else v.shape}",
        ])

