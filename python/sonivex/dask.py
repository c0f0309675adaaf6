"""Dask arrays over scan and dataset files, and the streaming operations of sonivex on Dask.

Needs the ``dask`` extra: ``python -m pip install "sonivex[dask]"`` (Dask's
arrays and ``dask.distributed``).

- :func:`read_scan` and :func:`read_dataset` give :class:`dask.array.Array`
  objects whose blocks are whole stored chunks of a file. Their task graphs
  hold only the path, the dataset's name and row ranges: each process opens
  the file by path when it first reads a block (and keeps it open for the
  next ones), so the arrays work on any scheduler, ``dask.distributed``
  included, and pickle as plain data.
- :func:`map_rows` applies a row-wise kernel of :mod:`sonivex.preprocessing`
  or :mod:`sonivex.analysis` block by block; the kernels release the
  interpreter lock, so the threaded scheduler runs them in parallel.
- :func:`to_h5samd` writes a Dask array (plus labels and cube bookkeeping) to
  a ``.h5samd`` file: blocks are computed wherever the scheduler runs them and
  written in order, in this process, through the parallel chunk writer, with a
  bounded number of blocks in flight and an atomic save.
- :func:`convert` is :func:`sonivex.convert` with the per-file work (reading,
  widening, optional preprocessing and chunk compression) spread over the
  workers: the file it writes holds the same bytes.
- :func:`cscans`, :func:`cscan`, :func:`slices` and :func:`frequency_cscan`
  give the gated C-scans of :class:`sonivex.Scan` from a :func:`read_scan`
  array, as lazy Dask arrays (one measuring task per block).
"""

from __future__ import annotations

import collections
import concurrent.futures
import importlib
import inspect
import os
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from typing import Any, Protocol

import numpy as np
import numpy.typing as npt

try:
    import dask
    import dask.array as da
    import dask.utils
    from dask.base import tokenize
except ImportError as e:  # pragma: no cover - shown to users without the extra
    raise ImportError('sonivex.dask needs Dask: python -m pip install "sonivex[dask]"') from e

import _sonivex

from . import _object_store
from . import preprocessing as _preprocessing
from ._arrays import (
    callback,
    count,
    flag,
    integer,
    optional_flag,
    pad_value as checked_pad_value,
    real,
)
from ._files import (
    FileFormatError,
    FileIdentity,
    ProgressCallback,
    StrPath,
    dataset_layout_problem,
    input_file,
    dataset_output,
    layout_errors,
    require_not_an_input,
    require_same_file,
    warn_unless_int8,
)
from .dataset import Dataset
from ._datafiles import conversion_inputs
from ._dask_arrays import from_array, require_known_chunks, whole_rows
from ._dask_gates import cscan, cscans, frequency_cscan, slices
from .io import open_dataset
from ._open_files import read_block as _read_block
from ._strategies import NATIVE_ROW_KERNELS
from ._training import as_pipeline
from .labels import Labels
from .lazy import LazyDataset

__all__ = [
    "convert",
    "cscan",
    "cscans",
    "frequency_cscan",
    "map_rows",
    "read_dataset",
    "read_scan",
    "slices",
    "to_h5samd",
]


# ----------------------------------------------------------------- reading


def _file_array(path: str, name: str, dtype: str, chunks_per_block: int | None) -> da.Array:
    probe = _object_store.matrix_file(path, name, dtype)
    try:
        rows, cols = probe.shape
        chunk_rows = probe.chunk_rows
        identity = _object_store.identity_of(probe)
    finally:
        probe.close()
    itemsize = np.dtype(dtype).itemsize
    if chunks_per_block is None:
        target = dask.utils.parse_bytes(dask.config.get("array.chunk-size"))
        per_chunk = max(1, chunk_rows) * max(1, cols) * itemsize
        chunks_per_block = max(1, target // per_chunk)
    else:
        chunks_per_block = count("chunks_per_block", chunks_per_block, 1)
    step = max(1, chunk_rows or max(1, (1 << 20) // max(1, cols * itemsize))) * chunks_per_block
    starts = list(range(0, rows, step)) or [0]
    bounds = [(a, min(rows, a + step)) for a in starts]
    token = tokenize(path, name, dtype, identity, step)
    array_name = f"sonivex-{name.lower()}-{token}"
    graph = {
        (array_name, i, 0): (_read_block, path, name, dtype, identity, a, b)
        for i, (a, b) in enumerate(bounds)
    }
    block_rows = tuple(b - a for a, b in bounds)
    array: da.Array = da.Array(  # type: ignore[no-untyped-call]
        graph, array_name, chunks=(block_rows, (cols,)), dtype=np.dtype(dtype)
    )
    return array


def read_scan(
    path: StrPath,
    *,
    chunks_per_block: int | None = None,
    clip: bool = False,
    storage_options: Mapping[str, Any] | None = None,
    cache_dir: StrPath | None = None,
    cache_size: int | None = None,
) -> da.Array:
    """The samples of a ``.h5sam`` scan file as a Dask array, int8 (n_ascans, scanlen).

    Parameters
    ----------
    path : str or os.PathLike
        The scan file.
    chunks_per_block : int, optional
        Stored chunks (about 1 MiB of whole A-scans each) per Dask block.
        Default: as many as make Dask's ``array.chunk-size`` (128 MiB unless
        configured). Blocks never split a stored chunk.
    clip : bool, optional
        As for :func:`sonivex.open_scan`: samples stored in another type than
        int8 are read the way HDF5 converts them (saturating), with a
        ``UserWarning`` naming the file unless ``clip=True``.
    storage_options, cache_dir, cache_size : optional
        For an ``s3://`` URL, as for :func:`sonivex.open_scan`; the graph then
        holds the URL and the options, and every worker fetches the chunks of
        its blocks from the store (no shared file system needed).

    Returns
    -------
    dask.array.Array
        Row ``line * cols + col`` is the A-scan at that grid position. The
        graph holds the path and row ranges; every process that computes a
        block opens the file by path (once, keeping it open).
    """
    text = _source(path, (".h5sam",), ".h5sam scan file", storage_options, cache_dir, cache_size)
    clipped = flag("clip", clip)
    with layout_errors(text, ".h5sam scan file"):
        array = _file_array(text, "data", "int8", chunks_per_block)
        warn_unless_int8(_object_store.local_view(text), clipped)
        return array


def _source(
    path: StrPath,
    extensions: tuple[str, ...],
    kind: str,
    storage_options: Mapping[str, Any] | None,
    cache_dir: StrPath | None,
    cache_size: int | None,
) -> str:
    """The checked local path, or for an ``s3://`` URL the URL with its options (which
    the graph carries to the workers)."""
    text = os.fspath(path)
    if _object_store.is_url(text) and _object_store.local_path_of(text) is None:
        url = _object_store.object_url(text, storage_options, cache_dir, cache_size)
        input_file(url, extensions, kind, whole=False)
        return url
    return input_file(text, extensions, kind)


def read_dataset(
    path: StrPath,
    name: str = "X",
    *,
    chunks_per_block: int | None = None,
    storage_options: Mapping[str, Any] | None = None,
    cache_dir: StrPath | None = None,
    cache_size: int | None = None,
) -> da.Array:
    """A matrix of a ``.h5samd`` dataset file as a float32 Dask array.

    Parameters
    ----------
    path : str or os.PathLike
        The dataset file.
    name : {'X', 'Z', 'V'}, optional
        The matrix. Default ``'X'``, the signals (n_samples, maxlen).
    chunks_per_block, storage_options, cache_dir, cache_size : optional
        As for :func:`read_scan`.

    Returns
    -------
    dask.array.Array
        float32, blocks of whole stored chunks; the graph holds the path and
        row ranges only.
    """
    if name not in ("X", "Z", "V"):
        raise ValueError(f"unknown dataset matrix {name!r}; valid: 'X', 'Z', 'V'")
    text = _source(
        path, (".h5samd",), ".h5samd dataset file", storage_options, cache_dir, cache_size
    )
    with layout_errors(text, ".h5samd dataset file"):
        return _file_array(text, name, "float32", chunks_per_block)


# ------------------------------------------------------------- row kernels


def _native_kernel(func: Callable[..., Any]) -> tuple[str, str, str] | None:
    """(module, name, rows parameter) when ``func`` is one of the native row-wise kernels."""
    for module, kernels in NATIVE_ROW_KERNELS.items():
        for name, argument in kernels.items():
            if func is getattr(importlib.import_module(module), name):
                return module, name, argument
    return None


def _row_argument(func: Callable[..., Any]) -> str | None:
    """The parameter that takes the signals: ``data`` or ``psd`` when the kernel has one."""
    native = _native_kernel(func)
    if native is not None:
        return native[2]
    try:
        names = inspect.signature(func).parameters
    except (TypeError, ValueError):
        return None
    for candidate in ("data", "psd"):
        if candidate in names:
            return candidate
    return None


class _ByName:
    """A function of an importable module that pickles as its module and name: the
    native functions of ``_sonivex`` cannot be pickled themselves."""

    __slots__ = ("module", "name")

    def __init__(self, module: str, name: str) -> None:
        self.module, self.name = module, name

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        return getattr(importlib.import_module(self.module), self.name)(*args, **kwargs)

    def __reduce__(self) -> tuple[type[_ByName], tuple[str, str]]:
        return _ByName, (self.module, self.name)


def _shippable(func: Callable[..., Any]) -> Callable[..., Any]:
    native = _native_kernel(func)
    return func if native is None else _ByName(native[0], native[1])


def _apply_rows(
    block: npt.NDArray[Any],
    func: Callable[..., Any],
    row_argument: str | None,
    params: Mapping[str, Any],
) -> npt.NDArray[Any]:
    if row_argument is None:
        return np.asarray(func(block, **params))
    return np.asarray(func(**{row_argument: block}, **params))


def map_rows(func: Callable[..., Any], array: da.Array, **params: Any) -> da.Array:
    """Apply a row-wise kernel to every block of rows of a 2-D Dask array.

    Parameters
    ----------
    func : callable
        A function of :mod:`sonivex.preprocessing` (``bandpass``, ``envelope``,
        ...) or :mod:`sonivex.analysis` (``kurtosis``, ``spectral_entropy``,
        ...), their native forms in ``_sonivex``, or any function that treats
        the rows of its input independently. The block is passed as the
        parameter named ``data`` (or ``psd``), else as the first argument.
    array : dask.array.Array
        (n_rows, n_samples); blocks split along the rows only (other
        blockings are rechunked to whole rows first).
    **params
        The kernel's other arguments (``low_hz=...``, ``freqs=...``).

    Returns
    -------
    dask.array.Array
        The kernel's result per block, concatenated: (n_rows, width) for
        kernels returning matrices, (n_rows,) for those returning one value
        per row, with the kernel's dtype. The kernel runs once here on an
        empty block, so bad parameters fail now, not at compute time.
        Computed blocks equal the kernel applied to the whole matrix in
        memory, bit for bit (every row is computed alone).

    Examples
    --------
    >>> import sonivex.dask as sxd
    >>> X = sxd.read_dataset(sx.examples.dataset())   # blocks of whole stored chunks
    >>> env = sxd.map_rows(sx.preprocessing.envelope, X)
    >>> env.shape, env.dtype
    ((6144, 384), dtype('float32'))
    >>> in_memory = sx.preprocessing.envelope(sx.open_dataset(sx.examples.dataset()).X)
    >>> np.array_equal(env.compute(), in_memory)
    True

    Kernels with parameters, and those giving one value per row:

    >>> bp = sxd.map_rows(sx.preprocessing.bandpass, X, low_hz=20e6, high_hz=80e6, fs_hz=500e6)
    >>> sxd.map_rows(sx.analysis.kurtosis, bp).shape
    (6144,)
    """
    if not isinstance(array, da.Array):
        raise TypeError(f"map_rows takes a dask.array.Array, got {type(array).__name__}")
    if array.ndim != 2:
        raise ValueError(f"map_rows needs a 2-D array (n_rows, n_samples), got {array.ndim}-D")
    require_known_chunks(array, "array")
    array = whole_rows(array)
    row_argument = _row_argument(func)
    empty = np.zeros((0, array.shape[1]), dtype=array.dtype)
    meta = _apply_rows(empty, func, row_argument, params)
    if meta.ndim not in (1, 2) or meta.shape[0] != 0:
        raise ValueError(
            f"{getattr(func, '__name__', func)!r} is not row-wise: an empty block "
            f"gave shape {meta.shape}"
        )
    name = f"sonivex-map-rows-{tokenize(func, array, params)}"
    shape: dict[str, Any] = (
        {"drop_axis": 1, "chunks": (array.chunks[0],)}
        if meta.ndim == 1
        else {"chunks": (array.chunks[0], (meta.shape[1],))}
    )
    mapped: da.Array = da.map_blocks(  # type: ignore[no-untyped-call]
        _apply_rows,
        array,
        _shippable(func),
        row_argument,
        params,
        dtype=meta.dtype,
        meta=meta,
        name=name,
        **shape,
    )
    return mapped


# ----------------------------------------------------------------- writing


class _Pending(Protocol):
    """A computation that was started and whose result is collected later."""

    def result(self) -> Any: ...
    def cancel(self) -> Any: ...


class _Runner:
    """Runs tasks on a ``dask.distributed`` client, or on threads of this process, and
    hands their results over in order with a bounded number in flight."""

    def __init__(self, client: Any) -> None:
        self.client = client if client is not None else _default_client()
        self._pool: concurrent.futures.ThreadPoolExecutor | None = None
        if self.client is None:
            self.slots = 2 * (os.cpu_count() or 1)
        else:
            self.slots = 2 * max(1, sum(self.client.nthreads().values()))

    def submit(self, func: Callable[..., Any], *args: Any) -> _Pending:
        if self.client is not None:
            future: _Pending = self.client.submit(func, *args, pure=False)
            return future
        if self._pool is None:
            self._pool = concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1)
        return self._pool.submit(func, *args)

    def in_order(self, starts: Iterable[Callable[[], _Pending]]) -> Iterator[Any]:
        """Results of the started computations in the order given, at most ``slots``
        running or waiting to be collected at once; the rest are cancelled on exit."""
        pending: collections.deque[_Pending] = collections.deque()
        try:
            for start in starts:
                pending.append(start())
                if len(pending) >= self.slots:
                    yield pending.popleft().result()
            while pending:
                yield pending.popleft().result()
        finally:
            for future in pending:
                future.cancel()

    def blocks(self, array: da.Array) -> Iterator[npt.NDArray[Any]]:
        """The blocks of rows of ``array`` in order: on the client's workers, or with
        Dask's configured scheduler a window of blocks at a time."""
        count = array.numblocks[0]
        if self.client is not None:
            compute: Callable[[da.Array], _Pending] = self.client.compute
            starts: list[Callable[[], _Pending]] = [
                (lambda i=i: compute(array.blocks[i]))  # type: ignore[misc]
                for i in range(count)
            ]
            yield from self.in_order(starts)
            return
        for first in range(0, count, self.slots):
            window = [array.blocks[i] for i in range(first, min(count, first + self.slots))]
            yield from dask.compute(*window)  # type: ignore[attr-defined, no-untyped-call]

    def close(self) -> None:
        if self._pool is not None:
            self._pool.shutdown(wait=True, cancel_futures=True)


def _default_client() -> Any:
    try:
        from distributed import default_client
    except ImportError:  # pragma: no cover - distributed is part of the extra
        return None
    try:
        return default_client()  # type: ignore[no-untyped-call]
    except ValueError:
        return None


def _label_values(labels: Labels | npt.ArrayLike) -> tuple[npt.NDArray[np.int8], list[str]]:
    """The int8 values and class names of ``labels``: a :class:`Labels`, or one integer
    class per row (-128..127; no names)."""
    if isinstance(labels, Labels):
        return np.ascontiguousarray(labels.values, np.int8), list(labels.names)
    array = np.asarray(labels)
    if array.ndim != 1 or (array.size and array.dtype.kind not in "iu"):
        raise TypeError(
            "labels must be a sonivex.Labels or a 1-D sequence of integers, got "
            f"{type(labels).__name__} of dtype {array.dtype} and shape {array.shape}"
        )
    if array.size and (int(array.min()) < -128 or int(array.max()) > 127):
        bad = array[(array < -128) | (array > 127)][0]
        raise ValueError(f"labels must fit int8 (-128..127), got {int(bad)}")
    return np.ascontiguousarray(array, np.int8), []


def _bookkeeping(
    target: str,
    rows: int,
    cols: int,
    like: Dataset | LazyDataset | StrPath | None,
    labels: Labels | npt.ArrayLike | None,
    cube_shapes: Sequence[tuple[int, int]] | None,
    cube_resolutions_um: Sequence[float] | None,
    scan_lengths: Sequence[int] | None,
    unsupervised: bool | None,
) -> dict[str, Any]:
    if like is not None and not isinstance(like, Dataset | LazyDataset):
        like = open_dataset(like, lazy=True)
    physics = None
    if like is not None:
        # The cubes' rates, time origins and headers come with like's cubes.
        physics = like._physics if cube_shapes is None else None
        labels = like.labels if labels is None else labels
        cube_shapes = like.cube_shapes if cube_shapes is None else cube_shapes
        cube_resolutions_um = (
            like.cube_resolutions_um if cube_resolutions_um is None else cube_resolutions_um
        )
        scan_lengths = like.scan_lengths if scan_lengths is None else scan_lengths
        unsupervised = like.unsupervised if unsupervised is None else unsupervised
    unsupervised = optional_flag("unsupervised", unsupervised)
    explicit_lengths = scan_lengths is not None
    shapes = [
        (integer("cube_shapes", a), integer("cube_shapes", b))
        for a, b in (cube_shapes if cube_shapes is not None else [(rows, 1)])
    ]
    given = cube_resolutions_um if cube_resolutions_um is not None else [0.0] * len(shapes)
    resolutions = [real("cube_resolutions_um", r) for r in given]
    lengths = [
        integer("scan_lengths", n)
        for n in (scan_lengths if scan_lengths is not None else [cols] * len(shapes))
    ]
    values: npt.NDArray[np.int8] | None = None
    names: list[str] = []
    if labels is not None:
        values, names = _label_values(labels)
    if unsupervised is None:
        unsupervised = labels is None
    if labels is None and not unsupervised:
        raise ValueError("a supervised dataset needs labels (or like=...)")
    # The rules every reader applies to the file; scan lengths given here must
    # also fit in X (those of `like` stay as they are: a gated dataset keeps
    # the lengths of its scans).
    problem = dataset_layout_problem(
        shapes,
        resolutions,
        lengths,
        rows,
        None if values is None else len(values),
        None,
        None,
        cols if explicit_lengths else None,
    )
    if problem is not None:
        raise FileFormatError(f"{target!r} would not be a valid .h5samd dataset file: {problem}")
    if unsupervised or values is None:
        values, names = np.full(rows, -1, np.int8), []
    return {
        "labels": values,
        "label_names": names,
        "cube_shapes": shapes,
        "cube_resolutions": resolutions,
        "scanlens": lengths,
        "unsupervised": bool(unsupervised),
        "physics": physics,
    }


# Element types whose every value float32 holds exactly; others are checked
# block by block as they are written.
_FLOAT32_EXACT = frozenset("?bBhHef")


def _storable(array: da.Array, name: str) -> da.Array:
    """``array`` checked for what a ``.h5samd`` matrix can store (real numbers, known
    block sizes), blocks of whole rows."""
    if array.dtype.kind not in "biuf":
        raise TypeError(
            f"{name} must hold real numbers (stored as float32), got dtype "
            f"{array.dtype}"
            + (
                ": keep the real part or the magnitude explicitly"
                if array.dtype.kind == "c"
                else ""
            )
        )
    require_known_chunks(array, name)
    return whole_rows(array)


def _as_float32(block: npt.NDArray[Any], name: str, first: int) -> npt.NDArray[np.float32]:
    """``block`` (rows ``first``...) as float32; ValueError at the first value float32 does
    not hold exactly (it would be stored rounded)."""
    with np.errstate(over="ignore"):  # values beyond float32 become inf: refused below
        out = np.ascontiguousarray(block, dtype=np.float32)
    if block.dtype.char in _FLOAT32_EXACT:
        return out
    wide = out.astype(np.float64)
    if block.dtype.kind in "iu":
        bits = 8 * block.dtype.itemsize
        low, high = (
            (0.0, 2.0**bits)
            if block.dtype.kind == "u"
            else (-(2.0 ** (bits - 1)), 2.0 ** (bits - 1))
        )
        inside = (wide >= low) & (wide < high)
        exact = inside & (np.where(inside, wide, 0).astype(block.dtype) == block)
    else:
        exact = (wide == block) | (np.isnan(block) & np.isnan(wide))
    if not exact.all():
        row, col = (int(i) for i in np.argwhere(~exact)[0])
        value = block[row, col].item()
        raise ValueError(
            f"{name}[{first + row}, {col}] = {value!r} ({block.dtype}) "
            "is not exact in float32, the type a .h5samd file stores; convert "
            f"{name} with .astype('float32') to store rounded values"
        )
    return out


def _as_dask(matrix: da.Array | npt.ArrayLike, rows: int, name: str) -> da.Array:
    array = matrix if isinstance(matrix, da.Array) else from_array(matrix)
    if array.ndim != 2 or array.shape[0] != rows:
        raise ValueError(f"{name} must be 2-D with {rows} rows, got shape {array.shape}")
    return _storable(array, name)


def _write_matrix(
    writer: _sonivex.io._DatasetWriter,
    runner: _Runner,
    name: str,
    array: da.Array,
    progress: Callable[[int], None],
) -> None:
    rows, cols = array.shape
    writer.begin_matrix(name, rows, cols)
    first = 0
    for block in runner.blocks(array):
        values = _as_float32(np.asarray(block), name, first)
        writer.append(values)
        first += values.shape[0]
        progress(values.shape[0] * cols * 4)
    writer.end_matrix()


def to_h5samd(
    X: da.Array | npt.ArrayLike,
    output: StrPath,
    *,
    like: Dataset | LazyDataset | StrPath | None = None,
    labels: Labels | npt.ArrayLike | None = None,
    cube_shapes: Sequence[tuple[int, int]] | None = None,
    cube_resolutions_um: Sequence[float] | None = None,
    scan_lengths: Sequence[int] | None = None,
    unsupervised: bool | None = None,
    Z: da.Array | npt.ArrayLike | None = None,
    V: da.Array | npt.ArrayLike | None = None,
    client: Any = None,
    progress: ProgressCallback | None = None,
) -> None:
    """Write a Dask array (with labels and cube bookkeeping) to a ``.h5samd`` dataset file.

    Blocks of rows are computed wherever the scheduler runs them (the workers
    of a ``dask.distributed`` client) and written here, in order, through the
    parallel chunk writer; at most two blocks per worker thread are in flight,
    so memory stays bounded whatever the size of ``X``. The file is written
    under a temporary name and renamed over ``output`` only when complete: any
    failure (a block that raises, a lost worker, Ctrl-C, ``progress``
    raising) removes it and leaves an existing ``output`` as it was.

    Parameters
    ----------
    X : dask.array.Array or array_like
        The signals, (n_samples, maxlen), real numbers; stored as float32.
        Values of other types (int32, int64, float64, ...) are checked block
        by block as they are written: one that float32 does not hold exactly
        stops the write with ValueError (convert with ``.astype('float32')``
        to store rounded values). Complex arrays are refused (TypeError), and
        so are arrays of unknown block sizes (ValueError: call
        ``compute_chunk_sizes()`` first).
    output : str or os.PathLike
        The file to write (name ending in ``.h5samd``).
    like : Dataset, LazyDataset or path, optional
        A dataset whose labels, cube shapes, resolutions, scan lengths and
        ``unsupervised`` flag the file gets (each overridden by the argument
        of the same name), and, unless ``cube_shapes`` is given, its cubes'
        sample rates, time origins and headers (as they are: a kernel that
        cuts samples off the front does not move them).
    labels : Labels or array_like of int, optional
        One label per row (plain integers must fit int8: -128..127); None
        writes an unsupervised dataset (unless ``like`` has labels).
    cube_shapes, cube_resolutions_um, scan_lengths : sequences, optional
        Per-cube bookkeeping, checked by the rules every reader applies: shapes
        of at least 0 whose sizes add up to the rows, resolutions in um finite
        and at least 0, scan lengths from 1 to ``maxlen``. Default: one cube of
        (n_samples, 1), resolution 0, scan length ``maxlen``.
    unsupervised : bool, optional
        Default: True exactly when there are no labels.
    Z, V : dask.array.Array or array_like, optional
        Feature matrices with one row per sample.
    client : distributed.Client, optional
        Where blocks are computed. Default: the active ``dask.distributed``
        client if there is one, else threads of this process.
    progress : callable, optional
        ``progress(done, total)`` in bytes of float32 written (X, Z and V).
    """
    target = dataset_output(output)
    callback("progress", progress)
    matrix = X if isinstance(X, da.Array) else from_array(X)
    if matrix.ndim != 2:
        raise ValueError(f"X must be 2-D (n_samples, maxlen), got shape {matrix.shape}")
    matrix = _storable(matrix, "X")
    rows, cols = (int(n) for n in matrix.shape)
    tail = _bookkeeping(
        target,
        rows,
        cols,
        like,
        labels,
        cube_shapes,
        cube_resolutions_um,
        scan_lengths,
        unsupervised,
    )
    features = [
        (name, _as_dask(m, rows, name)) for name, m in (("Z", Z), ("V", V)) if m is not None
    ]
    total = 4 * sum(int(np.prod(a.shape)) for a in [matrix] + [a for _, a in features])
    done = [0]

    def advance(amount: int) -> None:
        done[0] += amount
        if progress is not None:
            progress(done[0], total)

    runner = _Runner(client)
    writer = _sonivex.io._DatasetWriter(target)
    try:
        if progress is not None:
            progress(0, total)
        _write_matrix(writer, runner, "X", matrix, advance)
        writer.write_bookkeeping(
            tail["labels"],
            tail["label_names"],
            tail["cube_shapes"],
            tail["cube_resolutions"],
            tail["scanlens"],
            tail["unsupervised"],
        )
        for name, array in features:
            _write_matrix(writer, runner, name, array, advance)
        if tail["physics"] is not None:
            writer.write_physics(tail["physics"].native())
        writer.commit()
    finally:
        writer.abort()
        runner.close()


# --------------------------------------------------------------- converting


def _convert_part(
    path: str,
    identity: FileIdentity,
    first: int,
    rows: int,
    maxlen: int,
    pad_value: float,
    chunk_rows: int,
    level: int,
    last: bool,
    pipeline: _preprocessing.Pipeline | None,
) -> tuple[npt.NDArray[np.float32], Any, npt.NDArray[np.float32]]:
    """One input's rows of the output: those completing the chunk before them (head),
    the whole chunks they fill, compressed (with the output's last, partial chunk when
    this is the last input), and those starting the chunk after them (tail)."""
    source = _sonivex.io._MatrixFile(path, "data", "int8")
    try:
        # The file must be the one the plan was made from.
        require_same_file(f"read_h5sam({path})", source._identity, identity, "try again")
        block = np.full((rows, maxlen), pad_value, np.float32)
        block[:, : source.shape[1]] = source.read(0, rows)
    finally:
        source.close()
    if pipeline is not None:
        block = pipeline(block)
    head = min(rows, (-first) % chunk_rows)
    body_end = rows if last else head + (rows - head) // chunk_rows * chunk_rows
    packed = (
        _sonivex.io._deflate_chunks(block[head:body_end], chunk_rows, level)
        if body_end > head
        else None
    )
    return block[:head].copy(), packed, block[body_end:].copy()


def _conversion_pipeline(
    preprocess: str
    | tuple[str, Mapping[str, Any]]
    | _preprocessing.Steps
    | _preprocessing.Pipeline
    | None,
    rate_mhz: float | None,
) -> _preprocessing.Pipeline | None:
    """The ``preprocess=`` of :func:`convert` as a pipeline whose filters default to the
    inputs' common rate."""
    if preprocess is None:
        return None
    one_step = isinstance(preprocess, str) or (
        isinstance(preprocess, tuple) and len(preprocess) == 2 and isinstance(preprocess[0], str)
    )
    steps = [preprocess] if one_step else preprocess
    return as_pipeline(
        steps,  # type: ignore[arg-type]
        None if rate_mhz is None else rate_mhz * 1e6,
    )


def convert(
    inputs: Iterable[StrPath] | StrPath,
    output: StrPath,
    *,
    client: Any = None,
    pad_value: float = 0.0,
    unsupervised: bool | None = None,
    preprocess: str
    | tuple[str, Mapping[str, Any]]
    | _preprocessing.Steps
    | _preprocessing.Pipeline
    | None = None,
    progress: ProgressCallback | None = None,
    clip: bool = False,
) -> None:
    """Build a ``.h5samd`` dataset file from ``.h5sam`` scan files on Dask workers.

    The file is the one :func:`sonivex.convert` writes (the same checks,
    warnings and errors, and the same stored bytes), optionally preprocessed
    as :func:`sonivex.preprocess_file` would then process it. Each input is
    read, widened to float32, processed and compressed into the output's
    chunks by a task on a worker; this process only writes the compressed
    chunks in order (and compresses the few chunks that span two inputs), so
    the work scales with the workers. At most two inputs per worker thread
    are in flight.

    Parameters
    ----------
    inputs : path or iterable of paths
        The scan files (names ending in ``.h5sam``), in cube order. Workers
        open them by path: they must see the same files.
    output : str or os.PathLike
        The dataset file (name ending in ``.h5samd``); written under a
        temporary name and renamed over ``output`` when complete.
    client : distributed.Client, optional
        Default: the active ``dask.distributed`` client if there is one, else
        threads of this process.
    pad_value : float, optional
        Value of the padded samples. Default 0.0. Must be
        finite in float32 (ValueError otherwise: it would pad with inf).
    unsupervised : bool or None, optional
        As for :func:`sonivex.convert`.
    preprocess : str, (str, mapping), steps or Pipeline, optional
        A strategy of :meth:`Dataset.preprocess` and its parameters, e.g.
        ``("bandpass", {"low_hz": 5e6, "high_hz": 20e6})``, or several as
        :class:`~sonivex.preprocessing.Pipeline` steps (``[("bandpass", {...}),
        ("envelope", {})]``), all run on each input in one pass; ``fs_hz``
        defaults to the inputs' common sample rate.
    progress : callable, optional
        ``progress(done, total)`` in bytes of input samples (one per int8
        sample) converted and written.
    clip : bool, optional
        As for :func:`sonivex.convert`: inputs whose samples are stored in
        another type than int8 are converted with a ``UserWarning`` each unless
        ``clip=True``.
    """
    pad = checked_pad_value(pad_value)
    unsupervised = optional_flag("unsupervised", unsupervised)
    callback("progress", progress)
    paths, rate, physics = conversion_inputs(inputs, flag("clip", clip))
    target = dataset_output(output)
    require_not_an_input(paths, target, "the converter")
    pipeline = _conversion_pipeline(preprocess, rate)
    plan = _sonivex.io._plan_conversion(paths, unsupervised)
    total, maxlen = plan["total"], plan["maxlen"]
    width = maxlen
    if pipeline is not None:
        # The parameters checked, and the processed width, before anything runs.
        width = pipeline(np.zeros((0, maxlen), np.float32)).shape[1]
        physics = physics.shifted(pipeline.gate_offset)
    chunk_rows = _sonivex.io._h5samd_chunk_rows(total, width)
    work_total = sum(r * c for r, c in zip(plan["rows"], plan["scanlens"], strict=True))
    runner = _Runner(client)
    writer = _sonivex.io._DatasetWriter(target)
    try:
        writer.begin_matrix("X", total, width)
        level = writer.level
        firsts = np.cumsum([0] + plan["rows"][:-1]).tolist()
        starts = [
            (
                lambda k=k: runner.submit(
                    _convert_part,
                    paths[k],
                    tuple(plan["identities"][k]),
                    firsts[k],
                    plan["rows"][k],
                    maxlen,
                    pad,
                    chunk_rows,
                    level,
                    k == len(paths) - 1,
                    pipeline,
                )
            )
            for k in range(len(paths))
        ]
        done = 0
        if progress is not None:
            progress(0, work_total)
        for k, (head, packed, tail) in enumerate(runner.in_order(starts)):
            writer.append(head)
            if packed is not None:
                writer.append_packed(packed)
            writer.append(tail)
            done += plan["rows"][k] * plan["scanlens"][k]
            if progress is not None:
                progress(done, work_total)
        writer.end_matrix()
        labels = plan["labels"]
        writer.write_bookkeeping(
            labels.labels,
            labels.label_names,
            plan["cube_shapes"],
            plan["cube_resolutions"],
            plan["scanlens"],
            plan["unsupervised"],
        )
        writer.write_physics(physics.native())
        writer.commit()
    finally:
        writer.abort()
        runner.close()
