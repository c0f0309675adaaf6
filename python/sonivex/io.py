"""Opening ``.h5sam`` scans and ``.h5samd`` datasets, and converting scans into a dataset.

Paths are ``str`` or any ``os.PathLike``. A missing file raises
``FileNotFoundError``, a directory ``IsADirectoryError``, and a file that is
not HDF5 or lacks the layout :class:`FileFormatError` naming the file and what
is wrong. Saving is a method of the objects (:meth:`Scan.save`,
:meth:`Dataset.save`).

The long operations (:func:`convert`, :func:`open_dataset`,
:meth:`Dataset.save`) take ``progress=callable``, called as
``progress(done, total)`` in bytes, and stop on Ctrl-C within a fraction of a
second (``KeyboardInterrupt``), leaving an existing output file as it was and
no temporary file behind.
"""

from __future__ import annotations

import os
from collections.abc import Iterable

import _sonivex

from ._files import (FileFormatError, ProgressCallback, StrPath, input_file, layout_errors,
                     output_file)
from .dataset import Dataset, check_poolable
from .header import Header
from .scan import Scan

__all__ = ["FileFormatError", "ProgressCallback", "convert", "open_dataset", "open_scan"]

_SCAN_FILE = ".h5sam scan file"
_DATASET_FILE = ".h5samd dataset file"


def open_scan(path: StrPath, lazy: bool = True) -> Scan:
    """Open a ``.h5sam`` scan file.

    Parameters
    ----------
    path : str or os.PathLike
        The file; its name must end in ``.h5sam`` (any letter case).
    lazy : bool, optional
        True (default): read the header, labels and start indices now and the
        samples when an operation first needs them (the file stays open until
        then). False: read everything now.

    Returns
    -------
    Scan

    Raises
    ------
    FileNotFoundError, IsADirectoryError, PermissionError
        If ``path`` does not name a readable file.
    ValueError
        If the name does not end in ``.h5sam``.
    FileFormatError
        If the file is not HDF5, lacks the ``header`` group or the ``data``
        dataset, or its ``data`` does not match its header.
    """
    text = input_file(path, (".h5sam",), _SCAN_FILE)
    with layout_errors(text, _SCAN_FILE):
        return Scan.from_native(_sonivex.SAMScan(text, mmap=bool(lazy)))


def open_dataset(path: StrPath, *, progress: ProgressCallback | None = None) -> Dataset:
    """Open a ``.h5samd`` dataset file into memory.

    Parameters
    ----------
    path : str or os.PathLike
        The file; its name must end in ``.h5samd``.
    progress : callable, optional
        Called as ``progress(done, total)`` with the bytes of the float32
        matrices (``X``, ``Z``, ``V``) read so far and in all, on the calling
        thread: first ``(0, total)``, last ``(total, total)``.

    Returns
    -------
    Dataset
        With :attr:`~Dataset.pad_value` 0.0, every row in
        :attr:`~Dataset.train_indices` and no test rows (the file does not
        record them).

    Raises
    ------
    FileNotFoundError, IsADirectoryError, PermissionError
        If ``path`` does not name a readable file.
    ValueError
        If the name does not end in ``.h5samd``.
    FileFormatError
        If the file is not HDF5, holds no dataset (no cubes), or its parts do
        not fit together (cube sizes, labels and ``X`` rows).
    KeyboardInterrupt
        On Ctrl-C while the matrices are read (the read stops within a
        fraction of a second).
    """
    text = input_file(path, (".h5samd",), _DATASET_FILE)
    if not text.endswith(".h5samd"):
        raise ValueError(f"{text!r} is not a {_DATASET_FILE}: the file name must end in "
                         ".h5samd (lower case)")
    with layout_errors(text, _DATASET_FILE):
        native = _sonivex.SAMDataset.load(text, progress=progress)
    _check_dataset_layout(text, native)
    return Dataset.from_native(native, path=text)


def _check_dataset_layout(path: str, native: _sonivex.SAMDataset) -> None:
    def bad(what: str) -> FileFormatError:
        return FileFormatError(f"{path!r} is not a valid {_DATASET_FILE}: {what}")

    shapes = native.cube_shapes
    if not shapes:
        raise bad("it holds no cubes (no 'cube_shapes' dataset, or an empty one)")
    if len(native.cube_resolutions) != len(shapes) or len(native.scanlens) != len(shapes):
        raise bad(f"'cube_shapes', 'cube_resolutions' and 'scanlens' describe "
                  f"{len(shapes)}, {len(native.cube_resolutions)} and {len(native.scanlens)} "
                  "cubes")
    rows = sum(a * b for a, b in shapes)
    if rows != native.num_samples:
        raise bad(f"its cubes hold {rows} A-scans but 'X' has {native.num_samples} rows")
    labels = native.labels
    if labels is not None and len(labels) != native.num_samples:
        raise bad(f"it has {len(labels)} labels for {native.num_samples} rows of 'X'")
    for name, matrix in (("Z", native.Z), ("V", native.V)):
        if matrix is not None and matrix.shape[0] != native.num_samples:
            raise bad(f"'{name}' has {matrix.shape[0]} rows for {native.num_samples} rows of 'X'")


def convert(inputs: Iterable[StrPath] | StrPath, output: StrPath, *, pad_value: float = 0.0,
            unsupervised: bool | None = None, progress: ProgressCallback | None = None) -> None:
    """Build a ``.h5samd`` dataset file from ``.h5sam`` scan files, one file at a time.

    The result is the file :meth:`Dataset.save` would write for
    ``Dataset([open_scan(p) for p in inputs], pad_value, unsupervised)``,
    but memory stays near one input's samples whatever the number of inputs.
    Open it with :func:`open_dataset`.

    Parameters
    ----------
    inputs : path or iterable of paths
        The scan files (names ending in ``.h5sam``, lower case), in cube order.
    output : str or os.PathLike
        The dataset file to write (name ending in ``.h5samd``); written under a
        temporary name and renamed over ``output`` when complete.
    pad_value : float, optional
        Value of the padded samples of shorter scans. Default 0.0.
    unsupervised : bool or None, optional
        As for :class:`Dataset`. Default None: supervised when every input is
        labeled.
    progress : callable, optional
        Called as ``progress(done, total)`` with the bytes of input samples
        (one byte per int8 sample, in input order) converted so far and in
        all, on the calling thread: first ``(0, total)`` once every input has
        been checked (each is read once for that), then after every batch of
        rows written (two HDF5 chunks of about 1 MiB per thread), last
        ``(total, total)``.

    Warns
    -----
    UserWarning
        When the inputs differ in sample rate, ``tzero`` or downsample factor.

    Raises
    ------
    FileNotFoundError, IsADirectoryError, ValueError, FileFormatError
        For an input as :func:`open_scan` does, or an output in a missing
        directory or with another extension.
    KeyboardInterrupt
        On Ctrl-C: the conversion stops within a fraction of a second, an
        existing ``output`` is left as it was and no temporary file remains.
    """
    if isinstance(inputs, str | os.PathLike):
        inputs = [inputs]
    paths = [input_file(p, (".h5sam",), _SCAN_FILE) for p in inputs]
    if not paths:
        raise ValueError("convert needs at least one input file")
    headers = []
    for p in paths:
        if not p.endswith(".h5sam"):
            raise ValueError(f"{p!r}: the converter reads file names ending in .h5sam "
                             "(lower case)")
        # A deferred open reads the header only; the copy lets the file close.
        with layout_errors(p, _SCAN_FILE):
            header = _sonivex.SAMScan(p, mmap=True).header.copy()
        headers.append((repr(p), Header.from_native(header)))
    check_poolable(headers)
    _sonivex.io.convert_h5sam_to_h5samd(paths, output_file(output), float(pad_value),
                                        unsupervised, progress=progress)
