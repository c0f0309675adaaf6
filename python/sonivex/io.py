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

from collections.abc import Mapping
from typing import Any, Literal, overload

import _sonivex

from ._arrays import callback, flag
from ._datafiles import convert, merge_datasets, preprocess_file
from .dataset import _read_dataset
from ._files import (
    SCAN_FILE,
    FileFormatError,
    ProgressCallback,
    StrPath,
    dataset_input,
    input_file,
    layout_errors,
    warn_unless_int8,
)
from ._object_store import holding_whole, lazy_scan_native, located_input, origin
from ._scan_writer import ScanWriter
from ._warnings import keyword_only, warn_deprecated
from ._screening import FileCheck, check_file, require_ok
from .dataset import Dataset
from .lazy import LazyDataset
from .scan import Scan

__all__ = [
    "FileCheck",
    "FileFormatError",
    "ProgressCallback",
    "ScanWriter",
    "check_file",
    "convert",
    "merge_datasets",
    "open_dataset",
    "open_scan",
    "preprocess_file",
]


@keyword_only("lazy")
def open_scan(
    path: StrPath,
    *,
    lazy: bool = True,
    check: bool = False,
    clip: bool = False,
    storage_options: Mapping[str, Any] | None = None,
    cache_dir: StrPath | None = None,
    cache_size: int | None = None,
) -> Scan:
    """Open a ``.h5sam`` scan file.

    Parameters
    ----------
    path : str or os.PathLike
        The file; its name must end in ``.h5sam`` (another letter case, such
        as ``.H5SAM``, is deprecated: it works with a DeprecationWarning).
    lazy : bool, optional
        True (default): read the header, labels and start indices now and the
        samples when an operation first needs them (the file stays open until
        then). False: read everything now. Keyword-only (by position it is
        deprecated).
    check : bool, optional
        True: screen the file with :func:`check_file` first (in child
        processes, so that a corrupt file that would crash or hang the HDF5
        library cannot take this process down) and refuse one that does not
        pass with FileFormatError. Default False.
    clip : bool, optional
        A file may store its samples in another type than int8 (float32,
        int16, ...); they are converted as HDF5 converts them: values beyond
        -128..127 saturate, NaN reads as 0, fractions are cut. False
        (default): a UserWarning naming the file and the type says so. True:
        take that without a warning.
    storage_options : dict, optional
        For an ``s3://bucket/key`` URL: the options of s3fs (``endpoint_url``
        or ``client_kwargs``, ``key``, ``secret``, ``anon``, ...). Without
        them credentials come the usual way (environment, ``~/.aws``) and
        ``AWS_ENDPOINT_URL`` names the endpoint. ``file://`` URLs name local files.
    cache_dir : str or os.PathLike, optional
        For a URL: a directory that keeps the fetched chunks for later opens
        (also by other processes); default a private temporary one.
    cache_size : int, optional
        For a URL: bytes of chunks kept between reads (default 2 GiB).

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
        dataset, its ``data`` does not match its header, it holds other than
        one label per A-scan, or a dataset keeps its data outside the file
        (external storage, a link to another file, a virtual dataset); with
        ``check=True`` also if it does not pass :func:`check_file`.

    See Also
    --------
    Scan.load : read the samples of a lazy scan.
    check_file : screen a file from elsewhere first.

    Examples
    --------
    >>> scan = sx.open_scan(sx.examples.part())
    >>> scan.shape, scan.scanlen, scan.sample_rate_mhz, scan.loaded
    ((64, 96), 384, 500.0, False)
    >>> scan.labels.class_counts()
    {'healthy': 5764, 'delamination': 332, 'void': 48}
    >>> scan.read_rows(slice(0, 3)).shape     # rows from the file; still lazy
    (3, 384)
    >>> image = scan.image("absmax")          # needs every sample: loads the scan
    >>> image.shape, scan.loaded
    ((64, 96), True)
    """
    lazy = flag("lazy", lazy)
    screen = flag("check", check)
    clipped = flag("clip", clip)
    # A URL's lazy scan fetches the chunks its reads need (metadata only now).
    text = input_file(
        located_input(path, storage_options, cache_dir, cache_size),
        (".h5sam",),
        SCAN_FILE,
        whole=not lazy or screen,
    )
    if screen:
        require_ok(text)
    with layout_errors(text, SCAN_FILE), holding_whole(text, not lazy):
        native = _sonivex.SAMScan(text, mmap=lazy)
    # One label per A-scan, or none at all (read as unlabeled); the native
    # reader refuses more labels before reading them.
    labels, scans = len(native.samlabels), native.header.nlines * native.header.scanspline
    if labels != scans:
        raise FileFormatError(
            f"{str(origin(text))!r} is not a valid {SCAN_FILE}: its 'labels' dataset holds {labels} "
            f"labels for {scans} A-scans"
        )
    warn_unless_int8(text, clipped)
    scan = Scan.from_native(native)
    scan._native = lazy_scan_native(native)
    return scan


@overload
def open_dataset(
    path: StrPath,
    *,
    lazy: Literal[False] | None = ...,
    progress: ProgressCallback | None = None,
    check: bool = False,
    storage_options: Mapping[str, Any] | None = None,
    cache_dir: StrPath | None = None,
    cache_size: int | None = None,
) -> Dataset: ...
@overload
def open_dataset(
    path: StrPath,
    *,
    lazy: Literal[True],
    progress: ProgressCallback | None = None,
    check: bool = False,
    storage_options: Mapping[str, Any] | None = None,
    cache_dir: StrPath | None = None,
    cache_size: int | None = None,
) -> LazyDataset: ...
@overload
def open_dataset(
    path: StrPath,
    *,
    lazy: bool | None,
    progress: ProgressCallback | None = None,
    check: bool = False,
    storage_options: Mapping[str, Any] | None = None,
    cache_dir: StrPath | None = None,
    cache_size: int | None = None,
) -> Dataset | LazyDataset: ...


@keyword_only("lazy")
def open_dataset(
    path: StrPath,
    *,
    lazy: bool | None = None,
    progress: ProgressCallback | None = None,
    check: bool = False,
    storage_options: Mapping[str, Any] | None = None,
    cache_dir: StrPath | None = None,
    cache_size: int | None = None,
) -> Dataset | LazyDataset:
    """Open a ``.h5samd`` dataset file, into memory (``lazy=False``) or leaving it on disk.

    Parameters
    ----------
    path : str or os.PathLike
        The file; its name must end in ``.h5samd``.
    lazy : bool, optional
        False: read everything into a :class:`Dataset`. True: read the labels
        and cube bookkeeping only and return a :class:`~sonivex.LazyDataset`,
        whose ``X`` (and ``Z``, ``V``) stay on disk and are read by rows on
        demand (for datasets larger than memory). Keyword-only. Not given: a
        :class:`Dataset`, as ``lazy=False``, with a DeprecationWarning: from
        sonivex 0.4 the default is lazy, as for :func:`open_scan`; pass
        ``lazy=False`` to keep reading into memory.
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
    storage_options, cache_dir, cache_size : optional
        For an ``s3://`` URL, as for :func:`open_scan`. Lazily, each read
        fetches only the stored chunks holding its rows.

    Returns
    -------
    Dataset or LazyDataset
        With :attr:`~Dataset.pad_value` 0.0 and not split (the file records
        no split): ``batches``, ``loader`` and ``tiles`` of ``'train'`` or
        ``'test'`` need :meth:`~Dataset.split` first (rows of one cube would
        otherwise land in both subsets), and ``subset='all'`` takes every row.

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
    >>> ds = sx.open_dataset(sx.examples.dataset(), lazy=False)
    >>> ds.X.shape, ds.X.dtype, ds.n_cubes
    ((6144, 384), dtype('float32'), 4)
    >>> ds.class_counts()                     # rows per class value
    {0: 5582, 1: 537, 2: 25}

    On disk, for files larger than memory: the same names, rows read on demand.

    >>> lazy = sx.open_dataset(sx.examples.dataset(), lazy=True)
    >>> lazy.X[10:12].shape
    (2, 384)
    """
    if lazy is None:
        warn_deprecated(
            "open_dataset(path) without lazy= reads the file into memory; its default "
            "becomes lazy=True (a LazyDataset, as open_scan is lazy): pass lazy=False to "
            "keep a Dataset in memory, or lazy=True",
            default=True,
        )
        lazy = False
    lazy = flag("lazy", lazy)
    screen = flag("check", check)
    callback("progress", progress)
    text = dataset_input(
        located_input(path, storage_options, cache_dir, cache_size), whole=not lazy or screen
    )
    if screen:
        require_ok(text)
    return LazyDataset._opened(text) if lazy else _read_dataset(text, progress)
