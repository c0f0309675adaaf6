"""A scan as a Zarr v3 store: written from a ``.h5sam`` file, opened by xarray and zarr-python.

The store holds the layout of the engine ``"sonivex"`` (``samples``, ``labels``,
``starts``, the coordinates and the header in the attrs), the samples sharded,
in chunks of the file's row chunks. It is built in a hidden temporary
directory next to the target and renamed into place when complete, so that an
interrupted write leaves nothing.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import json
import math
import os
import secrets
import shutil
import signal
import string
import threading
import warnings
from collections.abc import Iterator
from typing import Any

import numpy as np

import _sonivex

from ._files import (
    ProgressCallback,
    StrPath,
    fspath,
    input_file,
    layout_errors,
    remove_stale_temporaries,
)
from .io import open_scan
from .labels import Labels

__all__ = [
    "SHARD_BYTES",
    "is_zarr_store",
    "sample_chunks",
    "scan_summary",
    "store_bytes",
    "write_zarr",
]

#: Bytes of samples per shard (about): large enough for few files, small enough for memory
#: to hold one while it is written.
SHARD_BYTES = 16 << 20
_CONTIGUOUS_CHUNK_BYTES = 1 << 20  # chunks of a file stored without chunks
_ALPHABET = string.ascii_lowercase + string.digits


def is_zarr_store(path: StrPath) -> bool:
    """Whether ``path`` is a directory holding a Zarr v3 root (``zarr.json``)."""
    text = fspath(path)
    return os.path.isdir(text) and os.path.isfile(os.path.join(text, "zarr.json"))


def sample_chunks(chunk_rows: int, nlines: int, cols: int, scanlen: int) -> tuple[int, int, int]:
    """The (y, x, t) chunk of a file's row chunks of ``chunk_rows`` A-scans: the whole lines
    one of them holds, or a line split into runs of ``chunk_rows`` when it is longer."""
    if chunk_rows <= 0:
        chunk_rows = max(1, _CONTIGUOUS_CHUNK_BYTES // max(1, scanlen))
    if chunk_rows >= cols:
        return (max(1, min(nlines, chunk_rows // max(1, cols))), max(1, cols), max(1, scanlen))
    return (1, chunk_rows, max(1, scanlen))


def _shards(chunks: tuple[int, int, int], nlines: int, cols: int) -> tuple[int, int, int]:
    cy, cx, ct = chunks
    width = math.ceil(max(1, cols) / cx) * cx  # shards hold whole chunks: whole lines
    lines = cy * max(1, SHARD_BYTES // (cy * width * ct))
    return (min(lines, math.ceil(max(1, nlines) / cy) * cy), width, ct)


# ------------------------------------------------------------------ writing


def write_zarr(path: StrPath, store: StrPath, *, progress: ProgressCallback | None = None) -> None:
    """Writes the scan of the ``.h5sam`` file ``path`` as the Zarr v3 store ``store``.

    ``progress(done, total)`` is called in sample bytes after each shard
    (Ctrl-C stops there). An existing Zarr store at ``store`` is replaced once
    the new one is complete; any other existing path is refused
    (FileExistsError).
    """
    import zarr

    from .xarray import SonivexBackendEntrypoint

    source = input_file(path, (".h5sam",), ".h5sam scan file")
    target = fspath(store)
    _check_target(target)
    ds = SonivexBackendEntrypoint().open_dataset(source)
    header_shape = ds["samples"].shape
    nlines, cols, scanlen = header_shape
    with layout_errors(source, ".h5sam scan file"):
        probe = _sonivex.io._MatrixFile(source, "data", "int8")
        try:
            chunk_rows = probe.chunk_rows
        finally:
            probe.close()
    chunks = sample_chunks(chunk_rows, nlines, cols, scanlen)
    shards = _shards(chunks, nlines, cols)
    with _temporary_directory(target) as temporary:
        with _interrupts_after():
            ds.drop_vars("samples").to_zarr(temporary, mode="w-", zarr_format=3, consolidated=False)
            group = zarr.open_group(temporary, mode="r+", zarr_format=3)
            array = group.create_array(
                "samples",
                shape=header_shape,
                dtype="int8",
                chunks=chunks,
                shards=shards,
                fill_value=0,
                dimension_names=("y", "x", "t"),
                attributes=dict(ds["samples"].attrs),
            )
        total, done = nlines * cols * scanlen, 0
        if progress is not None:
            progress(0, total)
        with open_scan(source) as scan:
            for first in range(0, nlines, shards[0]):
                last = min(nlines, first + shards[0])
                rows = scan.read_rows(slice(first * cols, last * cols))
                with _interrupts_after():
                    array[first:last] = rows.reshape(last - first, cols, scanlen)
                done += rows.size
                if progress is not None:
                    progress(done, total)
        # Consolidated metadata, as xarray writes it, so that xr.open_zarr reads it in one go;
        # zarr warns that Zarr v3 itself does not define it (readers without it read the rest).
        with warnings.catch_warnings(), _interrupts_after():
            warnings.filterwarnings("ignore", "Consolidated metadata", UserWarning)
            zarr.consolidate_metadata(temporary, zarr_format=3)
        _move_into_place(temporary, target)


@contextlib.contextmanager
def _interrupts_after() -> Iterator[None]:
    """Ctrl-C during the block raised when it is done: zarr writes in a thread of its own,
    which an interrupted wait would leave writing into the directory being removed."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    caught: list[int] = []
    previous = signal.getsignal(signal.SIGINT)
    if previous is not signal.default_int_handler:
        yield  # Ctrl-C ignored or handled by the caller: left to it
        return
    signal.signal(signal.SIGINT, lambda number, frame: caught.append(number))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
    if caught:
        raise KeyboardInterrupt


def _check_target(target: str) -> None:
    parent = os.path.dirname(os.path.abspath(target))
    if not os.path.isdir(parent):
        raise FileNotFoundError(errno.ENOENT, "no such directory", parent)
    if os.path.lexists(target) and not is_zarr_store(target):
        raise FileExistsError(errno.EEXIST, "it exists and is not a Zarr store; refused", target)


def _move_into_place(temporary: str, target: str) -> None:
    """Renames the complete store over ``target``; an existing store there is set aside
    first (under another temporary name) and removed after, so that the name never holds a
    partial store."""
    if not os.path.lexists(target):
        os.rename(temporary, target)
        return
    _check_target(target)
    aside = _new_name(target)
    os.rename(target, aside)
    try:
        os.rename(temporary, target)
    except BaseException:
        os.rename(aside, target)
        raise
    shutil.rmtree(aside, ignore_errors=True)


def _new_name(target: str) -> str:
    directory, name = os.path.split(os.path.abspath(target))
    suffix = "".join(secrets.choice(_ALPHABET) for _ in range(8))
    return os.path.join(directory, f".{name}.tmp-{suffix}")


@contextlib.contextmanager
def _temporary_directory(target: str) -> Iterator[str]:
    """A new locked hidden directory next to ``target``, removed unless renamed away.

    Writers hold an exclusive flock on their directory for their whole life,
    so the directories that killed writers left behind are the ones nobody
    holds: they are removed first (as the file writers remove theirs).
    """
    remove_stale_temporaries(os.path.abspath(target), directories=True)
    for _ in range(100):
        name = _new_name(target)
        try:
            os.mkdir(name)
        except FileExistsError:
            continue
        break
    else:
        raise FileExistsError(
            errno.EEXIST, "cannot create a temporary directory next to it", target
        )
    fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        yield name
    finally:
        shutil.rmtree(name, ignore_errors=True)  # gone already when it was renamed
        os.close(fd)


# ------------------------------------------------------------------ reading


def store_bytes(path: StrPath) -> int:
    """Bytes of the files under ``path``: the store's size on disk."""
    return sum(
        os.path.getsize(os.path.join(root, name))
        for root, _, names in os.walk(fspath(path))
        for name in names
    )


def scan_summary(store: StrPath) -> dict[str, Any]:
    """What ``sonivex info`` needs of a scan store of :func:`write_zarr`, without reading
    its samples: ``header``, ``labels``, ``starts`` (whether present) and ``storage`` (the
    samples' shape, chunks, shards and codecs, as the ``info`` of a file gives them)."""
    import zarr

    from ._xarray_layout import header_from_attrs

    text = fspath(store)
    if not is_zarr_store(text):
        raise FileNotFoundError(errno.ENOENT, "no Zarr store (zarr.json) there", text)
    group = zarr.open_group(text, mode="r")
    header = header_from_attrs(group.attrs, repr(text))
    samples, labels = group.get("samples"), group.get("labels")
    if not isinstance(samples, zarr.Array) or not isinstance(labels, zarr.Array):
        raise ValueError(f"{text!r} is not a scan store: it needs 'samples' and 'labels' arrays")
    shape = (header.nlines, header.cols, header.scanlen)
    if samples.shape != shape or samples.dtype != "int8" or labels.shape != shape[:2]:
        raise ValueError(
            f"{text!r}: int8 samples of {shape} and labels of {shape[:2]} expected, got "
            f"{samples.dtype} {samples.shape} and {labels.shape}"
        )
    names = json.loads(str(labels.attrs.get("class_names", "[]")))
    codecs = [f"shards of {' x '.join(map(str, samples.shards))}"] if samples.shards else []
    codecs += [_codec_name(c) for c in samples.compressors]
    return {
        "header": header,
        "labels": Labels(np.asarray(labels[...]).ravel(), names),
        "starts": "starts" in group,
        "storage": [
            {
                "name": "samples",
                "shape": list(shape),
                "type": "int8",
                "chunks": list(samples.chunks),
                "compression": codecs,
                "stored_bytes": store_bytes(os.path.join(text, "samples")),
                "memory_bytes": math.prod(shape),
            }
        ],
    }


def _codec_name(codec: object) -> str:
    """A codec's name as the store's metadata gives it ("zstd"), else its class name."""
    describe = getattr(codec, "to_dict", None)
    described = describe() if callable(describe) else None
    if isinstance(described, dict) and isinstance(described.get("name"), str):
        return str(described["name"])
    return type(codec).__name__
