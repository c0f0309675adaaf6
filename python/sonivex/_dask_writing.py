"""Writing Dask arrays to ``.h5samd`` files and the distributed conversion of ``.h5sam``
files (:func:`sonivex.dask.to_h5samd`, :func:`sonivex.dask.convert`): blocks computed on the
workers, written here in order through the parallel chunk writer, a bounded number in flight."""

from __future__ import annotations

import collections
import concurrent.futures
import os
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from typing import Any, Protocol

import numpy as np
import numpy.typing as npt

import dask
import dask.array as da

import _sonivex

from ._arrays import (
    callback,
    flag,
    integer,
    optional_flag,
    pad_value as checked_pad_value,
    real,
)
from ._dask_arrays import from_array, require_known_chunks, whole_rows
from ._datafiles import conversion_inputs
from ._files import (
    FileFormatError,
    FileIdentity,
    ProgressCallback,
    StrPath,
    dataset_layout_problem,
    dataset_output,
    require_not_an_input,
    require_same_file,
)
from ._labels import Labels
from ._physics import Physics
from ._pipeline import Pipeline, Steps
from ._training import as_pipeline
from ._warnings import keyword_only

__all__ = ["DatasetLike", "bookkeeping", "convert", "feature_matrices", "signals", "write_dataset"]


class DatasetLike(Protocol):
    """What ``like=`` takes from a dataset (a :class:`~sonivex.Dataset` or
    :class:`~sonivex.LazyDataset`)."""

    @property
    def _physics(self) -> Physics | None: ...
    @property
    def labels(self) -> Labels | None: ...
    @property
    def cube_shapes(self) -> list[tuple[int, int]]: ...
    @property
    def cube_resolutions_um(self) -> list[float]: ...
    @property
    def scan_lengths(self) -> list[int]: ...
    @property
    def unsupervised(self) -> bool: ...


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


def bookkeeping(
    target: str,
    rows: int,
    cols: int,
    like: DatasetLike | None,
    labels: Labels | npt.ArrayLike | None,
    cube_shapes: Sequence[tuple[int, int]] | None,
    cube_resolutions_um: Sequence[float] | None,
    scan_lengths: Sequence[int] | None,
    unsupervised: bool | None,
) -> dict[str, Any]:
    """The labels and cube bookkeeping of the file ``target`` of ``rows`` x ``cols``: those
    given, else ``like``'s, checked by the rules every reader applies."""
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


def signals(X: da.Array | npt.ArrayLike) -> da.Array:
    """The ``X`` of :func:`sonivex.dask.to_h5samd` as a storable 2-D Dask array."""
    matrix = X if isinstance(X, da.Array) else from_array(X)
    if matrix.ndim != 2:
        raise ValueError(f"X must be 2-D (n_samples, maxlen), got shape {matrix.shape}")
    return _storable(matrix, "X")


def feature_matrices(
    rows: int, Z: da.Array | npt.ArrayLike | None, V: da.Array | npt.ArrayLike | None
) -> list[tuple[str, da.Array]]:
    """The feature matrices given, by name, checked to have ``rows`` rows."""
    return [(name, _as_dask(m, rows, name)) for name, m in (("Z", Z), ("V", V)) if m is not None]


def write_dataset(
    target: str,
    matrix: da.Array,
    tail: dict[str, Any],
    features: list[tuple[str, da.Array]],
    client: Any,
    progress: ProgressCallback | None,
) -> None:
    """Write ``matrix`` as X, the bookkeeping ``tail`` (of :func:`bookkeeping`) and the
    ``features`` to the dataset file ``target``, blocks computed by ``client``'s workers
    (or threads here) and written in order; the file appears only when complete."""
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
    pipeline: Pipeline | None,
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
    preprocess: str | tuple[str, Mapping[str, Any]] | Steps | Pipeline | None,
    rate_mhz: float | None,
) -> Pipeline | None:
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


@keyword_only("client")
def convert(
    inputs: Iterable[StrPath] | StrPath,
    output: StrPath,
    *,
    client: Any = None,
    pad_value: float = 0.0,
    unsupervised: bool | None = None,
    preprocess: str | tuple[str, Mapping[str, Any]] | Steps | Pipeline | None = None,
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
        threads of this process. Keyword-only, as every option here (by
        position it is deprecated).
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
