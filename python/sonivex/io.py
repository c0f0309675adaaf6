"""Opening ``.h5sam`` scans and ``.h5samd`` datasets, and converting scans into a dataset.

Paths are ``str`` or any ``os.PathLike``. A missing file raises
``FileNotFoundError``, a directory ``IsADirectoryError``, and a file that is
not HDF5 or lacks the layout :class:`FileFormatError` naming the file and what
is wrong. Saving is a method of the objects (:meth:`Scan.save`,
:meth:`Dataset.save`).

The long operations (:func:`convert`, :func:`open_dataset`,
:meth:`Dataset.save`, :func:`preprocess_file`, :func:`merge_datasets`) take
``progress=callable``, called as
``progress(done, total)`` in bytes, and stop on Ctrl-C within a fraction of a
second (``KeyboardInterrupt``), leaving an existing output file as it was and
no temporary file behind.
"""

from __future__ import annotations

import operator
import os
from collections.abc import Iterable
from types import TracebackType
from typing import Any, Literal, overload

import numpy as np
import numpy.typing as npt

import _sonivex

from ._arrays import callback, flag, optional_flag, pad_value as checked_pad_value
from ._files import (FileFormatError, ProgressCallback, StrPath, check_dataset_layout, input_file,
                     layout_errors, output_file)
from ._physics import Physics, concatenated
from ._screening import FileCheck, check_file, require_ok
from .dataset import Dataset, check_poolable, steps_pipeline
from .header import Header
from .labels import Labels
from .lazy import LazyDataset
from .preprocessing import Pipeline, Steps
from .scan import Scan, _starts

__all__ = ["FileCheck", "FileFormatError", "ProgressCallback", "ScanWriter", "check_file",
           "convert", "merge_datasets", "open_dataset", "open_scan", "preprocess_file"]

_SCAN_FILE = ".h5sam scan file"
_DATASET_FILE = ".h5samd dataset file"


def open_scan(path: StrPath, lazy: bool = True, *, check: bool = False) -> Scan:
    """Open a ``.h5sam`` scan file.

    Parameters
    ----------
    path : str or os.PathLike
        The file; its name must end in ``.h5sam`` (any letter case).
    lazy : bool, optional
        True (default): read the header, labels and start indices now and the
        samples when an operation first needs them (the file stays open until
        then). False: read everything now.
    check : bool, optional
        True: screen the file with :func:`check_file` first (in child
        processes, so that a corrupt file that would crash or hang the HDF5
        library cannot take this process down) and refuse one that does not
        pass with FileFormatError. Default False.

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
        dataset, or its ``data`` does not match its header; with
        ``check=True`` also if it does not pass :func:`check_file`.

    See Also
    --------
    Scan.load : read the samples of a deferred scan.
    check_file : screen a file from elsewhere first.

    Examples
    --------
    >>> scan = sx.open_scan("part.h5sam")
    >>> scan.shape, scan.scanlen, scan.sample_rate_mhz, scan.loaded
    ((16, 24), 256, 500.0, False)
    >>> scan.labels.class_counts()
    {'healthy': 356, 'delamination': 26, 'void': 2}
    >>> scan.read_rows(slice(0, 3)).shape     # rows from the file; still deferred
    (3, 256)
    >>> image = scan.image("absmax")          # needs every sample: loads the scan
    >>> image.shape, scan.loaded
    ((16, 24), True)
    """
    deferred = flag("lazy", lazy)
    screen = flag("check", check)
    text = input_file(path, (".h5sam",), _SCAN_FILE)
    if screen:
        require_ok(text)
    with layout_errors(text, _SCAN_FILE):
        return Scan.from_native(_sonivex.SAMScan(text, mmap=deferred))


@overload
def open_dataset(path: StrPath, lazy: Literal[False] = ..., *,
                 progress: ProgressCallback | None = None, check: bool = False) -> Dataset: ...
@overload
def open_dataset(path: StrPath, lazy: Literal[True], *,
                 progress: ProgressCallback | None = None, check: bool = False) -> LazyDataset: ...
@overload
def open_dataset(path: StrPath, lazy: bool, *,
                 progress: ProgressCallback | None = None,
                 check: bool = False) -> Dataset | LazyDataset: ...


def open_dataset(path: StrPath, lazy: bool = False, *, progress: ProgressCallback | None = None,
                 check: bool = False) -> Dataset | LazyDataset:
    """Open a ``.h5samd`` dataset file, into memory or (``lazy=True``) leaving it on disk.

    Parameters
    ----------
    path : str or os.PathLike
        The file; its name must end in ``.h5samd``.
    lazy : bool, optional
        False (default): read everything into a :class:`Dataset`. True: read
        the labels and cube bookkeeping only and return a
        :class:`~sonivex.LazyDataset`, whose ``X`` (and ``Z``, ``V``) stay on
        disk and are read by rows on demand (for datasets larger than memory).
    progress : callable, optional
        Called as ``progress(done, total)`` with the bytes of the float32
        matrices (``X``, ``Z``, ``V``) read so far and in all, on the calling
        thread: first ``(0, total)``, last ``(total, total)``. Not called for
        ``lazy=True``, which reads no matrix.
    check : bool, optional
        True: screen the file with :func:`check_file` first (in child
        processes, so that a corrupt file that would crash or hang the HDF5
        library cannot take this process down) and refuse one that does not
        pass with FileFormatError. Default False.

    Returns
    -------
    Dataset or LazyDataset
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
        not fit together (cube sizes, labels and ``X`` rows); with
        ``check=True`` also if it does not pass :func:`check_file`.
    KeyboardInterrupt
        On Ctrl-C while the matrices are read (the read stops within a
        fraction of a second).

    See Also
    --------
    convert : build a dataset file from scan files.
    Dataset.save : write a dataset.

    Examples
    --------
    >>> ds = sx.open_dataset("pooled.h5samd")
    >>> ds.X.shape, ds.X.dtype, ds.n_cubes
    ((768, 256), dtype('float32'), 2)
    >>> ds.class_counts()                     # rows per class value
    {0: 721, 1: 44, 2: 3}

    On disk, for files larger than memory: the same names, rows read on demand.

    >>> lazy = sx.open_dataset("pooled.h5samd", lazy=True)
    >>> lazy.X[10:12].shape
    (2, 256)
    """
    deferred = flag("lazy", lazy)
    screen = flag("check", check)
    callback("progress", progress)
    text = _dataset_input(path)
    if screen:
        require_ok(text)
    if deferred:
        with layout_errors(text, _DATASET_FILE):
            return LazyDataset(text)
    with layout_errors(text, _DATASET_FILE):
        native = _sonivex.SAMDataset.load(text, progress=progress)
    labels = native.labels
    check_dataset_layout(text, native.cube_shapes, native.cube_resolutions, native.scanlens,
                         native.num_samples, None if labels is None else len(labels),
                         None if native.Z is None else native.Z.shape[0],
                         None if native.V is None else native.V.shape[0])
    with layout_errors(text, _DATASET_FILE):
        stored = _sonivex.io._read_h5samd_layout(text)["physics"]
    return Dataset.from_native(native, path=text,
                               physics=Physics.from_native(stored, len(native.cube_shapes)))


def _dataset_input(path: StrPath) -> str:
    text = input_file(path, (".h5samd",), _DATASET_FILE)
    if not text.endswith(".h5samd"):
        raise ValueError(f"{text!r} is not a {_DATASET_FILE}: the file name must end in "
                         ".h5samd (lower case)")
    return text


def _dataset_output(path: StrPath) -> str:
    text = output_file(path)
    if not text.endswith(".h5samd"):
        raise ValueError(f"{text!r}: a dataset file's name must end in .h5samd (lower case)")
    return text


def preprocess_file(source: StrPath, output: StrPath, strategy: str | None = None, *,
                    steps: Steps | Pipeline | None = None,
                    progress: ProgressCallback | None = None, **params: Any) -> None:
    """Write a ``.h5samd`` file with functions of :mod:`sonivex.preprocessing` applied to
    every row of another's ``X``, a few chunks at a time.

    The output is the file ``open_dataset(source).preprocess(strategy, **params)``
    (or ``.preprocess(steps=steps)``) followed by :meth:`Dataset.save` would
    write (``X`` bit-identical; labels, cube bookkeeping, ``Z``, ``V`` and the
    cubes' sample rates, time origins and headers copied, the time origins
    moved by a gate), but memory stays at one block of rows (about 16 MiB of
    ``X``, read and processed) whatever the size of the file. Every strategy
    works row by row, so processing blocks gives the rows processing the whole
    matrix gives; all the steps run on each block in one pass (one read and
    one write of the file whatever their number).

    Parameters
    ----------
    source : str or os.PathLike
        The ``.h5samd`` file to read.
    output : str or os.PathLike
        The ``.h5samd`` file to write (not ``source``); written under a
        temporary name and renamed over ``output`` when complete.
    strategy : str, optional
        ``'lowpass'``, ``'bandpass'``, ``'normalize'``, ``'savgol'``,
        ``'medfilt'``, ``'gate'``, ``'detrend'``, ``'envelope'`` or
        ``'moving_average'``; or give ``steps``.
    steps : sequence of (str, mapping), or Pipeline, optional
        Strategies and their parameters, run in order on every block, e.g.
        ``[("bandpass", {"low_hz": 20e6, "high_hz": 60e6}), ("envelope", {}),
        ("normalize", {"mode": "max"})]``.
    progress : callable, optional
        ``progress(done, total)`` in bytes of ``X`` (float32) processed; it may
        raise to stop the work (Ctrl-C stops it too); the output is then left
        as it was.
    **params
        The strategy's parameters, as for :meth:`Dataset.preprocess`. The
        filters' ``fs_hz`` defaults to the rate the file records for its
        cubes (files written before it was recorded, or of cubes with
        different rates, need it given).

    Warns
    -----
    UserWarning
        When a filter runs over cubes sampled at different rates.

    Raises
    ------
    FileNotFoundError, IsADirectoryError, ValueError, FileFormatError
        For ``source`` as :func:`open_dataset` does, or ``output`` in a missing
        directory, with another extension, or naming ``source``.
    TypeError
        For a parameter the strategy does not take, or a missing one.

    Examples
    --------
    >>> steps = [("bandpass", {"low_hz": 20e6, "high_hz": 80e6}), ("envelope", {})]
    >>> sx.preprocess_file("pooled.h5samd", "envelope.h5samd", steps=steps)
    >>> in_memory = sx.open_dataset("pooled.h5samd").preprocess(steps=steps)
    >>> np.array_equal(sx.open_dataset("envelope.h5samd").X, in_memory.X)
    True
    """
    callback("progress", progress)
    text = _dataset_input(source)
    target = _dataset_output(output)
    with layout_errors(text, _DATASET_FILE):
        layout = _sonivex.io._read_h5samd_layout(text)
    physics = Physics.from_native(layout["physics"], len(layout["cube_shapes"]))
    pipeline = steps_pipeline(strategy, steps, params, physics, "preprocess_file")
    labels = layout["labels"]
    check_dataset_layout(text, layout["cube_shapes"], layout["cube_resolutions"],
                         layout["scanlens"], layout["shape"][0],
                         None if labels is None else len(labels),
                         None if layout["z_shape"] is None else layout["z_shape"][0],
                         None if layout["v_shape"] is None else layout["v_shape"][0])
    with layout_errors(text, _DATASET_FILE):
        _sonivex.io._preprocess_h5samd(
            text, target, pipeline.native_steps, progress,
            None if physics is None else physics.shifted(pipeline.gate_offset).native())


def merge_datasets(inputs: Iterable[StrPath], output: StrPath, *, pad_value: float = 0.0,
                   unsupervised: bool | None = None, progress: ProgressCallback | None = None,
                   check: bool = False) -> None:
    """Merge ``.h5samd`` dataset files into one, streaming.

    ``X`` holds every input's rows in order, padded on the right with
    ``pad_value`` to the widest input; the cubes keep their order, shapes,
    resolutions and scan lengths; labels are merged by class name exactly as
    :func:`convert` merges those of its scans. Merging files converted from
    groups of scans (with one ``pad_value``) therefore writes the file that
    converting all the scans at once writes: shards made on several machines
    can be pooled. ``Z`` and ``V`` are concatenated when every input has them
    (with one width). Memory stays at one block of rows whatever the sizes.

    Parameters
    ----------
    inputs : iterable of paths
        The ``.h5samd`` files (names ending in ``.h5samd``), in cube order.
    output : str or os.PathLike
        The ``.h5samd`` file to write (not one of the inputs); written under
        a temporary name and renamed over ``output`` when complete.
    pad_value : float, optional
        Value of the padded samples of narrower inputs. Default 0.0. Must be
        finite in float32 (ValueError otherwise: it would pad with inf).
    unsupervised : bool or None, optional
        As for :func:`convert`: None (default) is supervised when every cube
        has a label other than -1 (a cube of an input saved unsupervised has
        none); False refuses an unlabeled cube.
    progress : callable, optional
        ``progress(done, total)`` in bytes of the output's ``X`` written; it may
        raise to stop the work (Ctrl-C stops it too); the output is then left
        as it was.
    check : bool, optional
        True: screen the files with :func:`check_file` first (in child
        processes, so that a corrupt file that would crash or hang the HDF5
        library cannot take this process down) and refuse any that does not
        pass with FileFormatError. Default False.

    Raises
    ------
    FileNotFoundError, IsADirectoryError, ValueError, FileFormatError
        For an input as :func:`open_dataset` does, an output in a missing
        directory, with another extension or naming an input; ValueError also
        when some inputs have ``Z`` (or ``V``) and others not, or widths differ.

    Examples
    --------
    >>> sx.convert("part.h5sam", "site_a.h5samd")
    >>> sx.convert("other.h5sam", "site_b.h5samd")
    >>> sx.merge_datasets(["site_a.h5samd", "site_b.h5samd"], "merged.h5samd")
    >>> merged, pooled = sx.open_dataset("merged.h5samd"), sx.open_dataset("pooled.h5samd")
    >>> np.array_equal(merged.X, pooled.X), merged.labels.names == pooled.labels.names
    (True, True)
    """
    pad = checked_pad_value(pad_value)
    resolved = optional_flag("unsupervised", unsupervised)
    callback("progress", progress)
    if isinstance(inputs, str | os.PathLike):
        inputs = [inputs]
    screen = flag("check", check)
    paths = [_dataset_input(p) for p in inputs]
    if not paths:
        raise ValueError("merge_datasets needs at least one input file")
    target = _dataset_output(output)
    if screen:
        for p in paths:
            require_ok(p)
    physics: list[tuple[Physics | None, int]] = []
    for p in paths:
        with layout_errors(p, _DATASET_FILE):
            layout = _sonivex.io._read_h5samd_layout(p)
        n_cubes = len(layout["cube_shapes"])
        physics.append((Physics.from_native(layout["physics"], n_cubes), n_cubes))
        stored = layout["label_values"]
        check_dataset_layout(p, layout["cube_shapes"], layout["cube_resolutions"],
                             layout["scanlens"], layout["shape"][0],
                             len(stored) if len(stored) else None,
                             None if layout["z_shape"] is None else layout["z_shape"][0],
                             None if layout["v_shape"] is None else layout["v_shape"][0])
    merged = concatenated(physics)
    _sonivex.io._merge_h5samd(paths, target, pad, resolved, progress,
                              None if merged is None else merged.native())


def _conversion_paths(inputs: StrPath | Iterable[StrPath]) -> list[str]:
    if isinstance(inputs, str | os.PathLike):
        inputs = [inputs]
    paths = [input_file(p, (".h5sam",), _SCAN_FILE) for p in inputs]
    if not paths:
        raise ValueError("convert needs at least one input file")
    for p in paths:
        if not p.endswith(".h5sam"):
            raise ValueError(f"{p!r}: the converter reads file names ending in .h5sam "
                             "(lower case)")
    return paths


def conversion_inputs(inputs: StrPath | Iterable[StrPath],
                      ) -> tuple[list[str], float | None, Physics]:
    """The checked paths of a conversion's scan files, their common sample rate in MHz and
    the physics of the cubes they become.

    Reads every header (not the samples); raises as :func:`convert` documents
    and warns when the rates differ (the rate is then None).
    """
    paths = _conversion_paths(inputs)
    headers = []
    for p in paths:
        # The header and the extents of 'data' only. The converter takes each
        # scan length from the extents, so only a grid that does not hold the
        # rows is refused.
        with layout_errors(p, _SCAN_FILE):
            metadata = _sonivex.io._read_h5sam_metadata(p)
        header = metadata["header"]
        if header.nlines < 0 or header.scanspline < 0 or \
                header.nlines * header.scanspline != metadata["rows"]:
            raise FileFormatError(
                f"{p!r} is not a valid {_SCAN_FILE}: its 'data' dataset has {metadata['rows']} "
                f"rows, the header's grid of {header.nlines} x {header.scanspline} A-scans does "
                "not match")
        headers.append((repr(p), Header.from_native(header)))
    return paths, check_poolable(headers), Physics.from_headers([h for _, h in headers])


def convert(inputs: Iterable[StrPath] | StrPath, output: StrPath, *, pad_value: float = 0.0,
            unsupervised: bool | None = None, progress: ProgressCallback | None = None,
            check: bool = False) -> None:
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
        Value of the padded samples of shorter scans. Default 0.0. Must be
        finite in float32 (ValueError otherwise: it would pad with inf).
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
    check : bool, optional
        True: screen the files with :func:`check_file` first (in child
        processes, so that a corrupt file that would crash or hang the HDF5
        library cannot take this process down) and refuse any that does not
        pass with FileFormatError. Default False.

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

    See Also
    --------
    merge_datasets : pool dataset files, streaming.
    sonivex.dask.convert : the same conversion on a Dask cluster.

    Examples
    --------
    >>> sx.convert(["part.h5sam", "other.h5sam"], "both.h5samd")
    >>> ds = sx.open_dataset("both.h5samd", lazy=True)
    >>> len(ds), ds.cube_shapes, ds.sample_rate_mhz
    (768, [(16, 24), (16, 24)], 500.0)

    Progress in bytes of input samples, first ``(0, total)``, last ``(total, total)``:

    >>> reports = []
    >>> sx.convert(["part.h5sam", "other.h5sam"], "both.h5samd",
    ...            progress=lambda done, total: reports.append((done, total)))
    >>> reports[0], reports[-1]
    ((0, 196608), (196608, 196608))
    """
    pad = checked_pad_value(pad_value)
    resolved = optional_flag("unsupervised", unsupervised)
    callback("progress", progress)
    if flag("check", check):
        inputs = _conversion_paths(inputs)
        for p in inputs:
            require_ok(p)
    paths, _, physics = conversion_inputs(inputs)
    _sonivex.io._convert_h5sam_to_h5samd(paths, output_file(output), pad, resolved,
                                         physics.native(), progress=progress)


class ScanWriter:
    """A ``.h5sam`` file written piece by piece, as an acquisition arrives.

    The A-scans come in grid order (row = line * cols + col), a block of
    rows at a time (:meth:`write`); memory holds the block being written and
    a few stored chunks, whatever the size of the scan. Like every save, the
    file is written under a temporary name and renamed over ``path`` only
    when complete (:meth:`close`, or the end of a ``with`` block): an error,
    Ctrl-C or a writer dropped before closing removes the temporary file and
    leaves an existing ``path`` as it was. The finished file is the one
    :meth:`Scan.save <sonivex.Scan.save>` writes for the same samples,
    header, labels and starts, byte for byte.

    Parameters
    ----------
    path : str or os.PathLike
        The file to write, its name ending in ``.h5sam``.
    header : Header
        The acquisition's header: ``nlines * cols`` A-scans of ``scanlen``
        samples are expected.
    labels : Labels, optional
        One value per A-scan. Default: all unlabeled (-1).
    starts : array_like of int, optional
        Per-A-scan start indices (-1 = unaligned), as for :class:`~sonivex.Scan`.

    Raises
    ------
    ValueError
        For a path not ending in ``.h5sam``, a negative grid or scan length,
        labels or starts that do not hold one value per A-scan, or header
        text the format cannot store (a NUL character).
    FileNotFoundError, IsADirectoryError
        If ``path`` is a directory or its directory does not exist.

    Examples
    --------
    >>> with sx.ScanWriter("part.h5sam", header, labels=labels) as out:   # doctest: +SKIP
    ...     for line in range(header.nlines):
    ...         out.write(acquire_line(line))      # (cols, scanlen) int8 per line
    """

    __slots__ = ("_native", "_rows", "_scanlen", "_path")

    def __init__(self, path: StrPath, header: Header, *, labels: Labels | None = None,
                 starts: npt.ArrayLike | None = None) -> None:
        if not isinstance(header, Header):
            raise TypeError(f"header must be a sonivex.Header, got {type(header).__name__}")
        target = output_file(path)
        if header.nlines < 0 or header.cols < 0 or header.scanlen < 0:
            raise ValueError(f"header: a grid of {header.nlines} x {header.cols} A-scans of "
                             f"{header.scanlen} samples cannot be written")
        n = header.nlines * header.cols
        if labels is None:  # as a scan made without labels has them
            labels = Labels(np.full(n, -1, np.int8), ["healthy"])
        elif not isinstance(labels, Labels):
            raise TypeError(f"labels must be a sonivex.Labels or None, got "
                            f"{type(labels).__name__}")
        elif len(labels) != n:
            raise ValueError(f"labels: {len(labels)} labels for {n} A-scans; one label per "
                             "A-scan (nlines * cols) is needed")
        values = None if starts is None else _starts(starts)
        if values is not None and len(values) != n:
            raise ValueError(f"starts: {len(values)} start indices for {n} A-scans; one per "
                             "A-scan (nlines * cols) is needed")
        self._path = target
        self._rows, self._scanlen = n, header.scanlen
        self._native: _sonivex.io._ScanWriter | None = _sonivex.io._ScanWriter(
            target, header.native, labels.native, values, n, header.scanlen)

    @property
    def path(self) -> str:
        """The target file."""
        return self._path

    @property
    def rows_written(self) -> int:
        """A-scans written so far (all of them once closed)."""
        if self._native is None or not self._native.is_open:
            return self._rows
        return self._native.rows_written

    def __len__(self) -> int:
        """A-scans the file holds when complete (``nlines * cols``)."""
        return self._rows

    @property
    def closed(self) -> bool:
        """Whether the writer was closed (the file written) or aborted."""
        return self._native is None or not self._native.is_open

    def _open(self) -> _sonivex.io._ScanWriter:
        if self._native is None or not self._native.is_open:
            raise ValueError(f"ScanWriter({self._path!r}) is closed")
        return self._native

    def write(self, rows: npt.ArrayLike, *, first: int | None = None) -> None:
        """Append the next A-scans.

        Parameters
        ----------
        rows : array_like, shape (count, scanlen) or (scanlen,)
            Int8 samples (another integer or float dtype is accepted when
            every value converts exactly); a grid line is ``(cols, scanlen)``.
        first : int, optional
            Row index of the first of them, to catch blocks that arrive out
            of order: it must equal :attr:`rows_written`. Default: the next row.

        Raises
        ------
        ValueError
            For rows of another length than the header's ``scanlen``, more
            rows than remain, ``first`` other than the next row, values that do
            not convert to int8 exactly, or a closed writer. Nothing is written
            then and the writer stays usable.
        RuntimeError
            When writing fails (disk full); the writer is then closed and
            the temporary file removed.
        """
        native = self._open()
        block = np.asarray(rows)
        if block.ndim == 1:
            block = block.reshape(1, -1)
        if block.ndim != 2 or block.shape[1] != self._scanlen:
            raise ValueError(f"rows must have shape (count, {self._scanlen}) (A-scans of the "
                             f"header's scanlen), got {np.shape(rows)}")
        done = native.rows_written
        if first is not None and operator.index(first) != done:
            raise ValueError(f"rows written out of order: the next row is {done}, got "
                             f"first={operator.index(first)}")
        if len(block) > self._rows - done:
            raise ValueError(f"{len(block)} rows given with {self._rows - done} of the "
                             f"{self._rows} A-scans left to write")
        native.append(np.ascontiguousarray(block))

    def close(self) -> None:
        """Finish the file and rename it over the target (no-op once closed).

        Raises
        ------
        ValueError
            If some A-scans were not written; the temporary file is then
            removed and the target left as it was.
        """
        if self._native is None or not self._native.is_open:
            return
        missing = self._rows - self._native.rows_written
        if missing:
            self.abort()
            raise ValueError(f"ScanWriter({self._path!r}): {self._rows - missing} of "
                             f"{self._rows} A-scans written; nothing was saved")
        self._native.commit()

    def abort(self) -> None:
        """Discard what was written: the temporary file goes, the target stays as it was."""
        if self._native is not None:
            self._native.abort()

    def __enter__(self) -> ScanWriter:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        if kind is None:
            self.close()
        else:
            self.abort()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{self.rows_written} of {self._rows} A-scans written"
        return f"<sonivex.ScanWriter {self._path!r}: {state}>"
