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

from collections.abc import Sequence
from typing import Any

import numpy.typing as npt

try:
    import dask.array as da
except ImportError as e:  # pragma: no cover - shown to users without the extra
    raise ImportError('sonivex.dask needs Dask: python -m pip install "sonivex[dask]"') from e

# One private module per job (reading, row kernels, gates, writing); the names here are
# the public ones. The graphs and tasks of arrays made by earlier releases name
# sonivex.dask's helpers (_read_block, _apply_rows, _ByName, _convert_part): they stay
# importable from here.
from ._dask_gates import cscan, cscans, frequency_cscan, slices
from ._dask_reading import read_dataset, read_scan
from ._dask_rows import _apply_rows, _ByName, map_rows  # noqa: F401
from ._arrays import callback
from ._dask_writing import _convert_part  # noqa: F401
from ._dask_writing import bookkeeping, convert, feature_matrices, signals, write_dataset
from ._files import ProgressCallback, StrPath, dataset_output
from ._open_files import read_block as _read_block  # noqa: F401
from .dataset import Dataset
from .io import open_dataset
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
    matrix = signals(X)
    rows, cols = (int(n) for n in matrix.shape)
    if like is not None and not isinstance(like, Dataset | LazyDataset):
        like = open_dataset(like, lazy=True)
    tail = bookkeeping(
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
    write_dataset(target, matrix, tail, feature_matrices(rows, Z, V), client, progress)
