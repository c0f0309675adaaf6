"""Dask arrays over scan and dataset files (:func:`sonivex.dask.read_scan`,
:func:`sonivex.dask.read_dataset`): blocks of whole stored chunks whose tasks hold the path,
the matrix's name and row ranges only."""

from __future__ import annotations

import os
from collections.abc import Mapping
from typing import Any

import numpy as np

import dask
import dask.array as da
import dask.utils
from dask.base import tokenize

from . import _object_store
from ._arrays import count, flag
from ._files import StrPath, input_file, layout_errors, warn_unless_int8
from ._open_files import read_block as _read_block

__all__ = ["read_dataset", "read_scan"]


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
