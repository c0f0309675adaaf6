"""The file operations behind :mod:`sonivex.io` that :class:`~sonivex.LazyDataset`
uses too: reading a dataset into memory, preprocessing and merging files,
converting scans (documented in :mod:`sonivex.io`, which exports them)."""

from __future__ import annotations

import os
from collections.abc import Iterable
from typing import Any

import _sonivex

from ._arrays import callback, flag, optional_flag, pad_value as checked_pad_value, storage_dtype
from ._file_names import SCAN_EXTENSION
from ._object_store import writes_to
from ._files import (
    DATASET_FILE,
    SCAN_FILE,
    FileFormatError,
    ProgressCallback,
    StrPath,
    check_stored_layout,
    dataset_input,
    dataset_output,
    input_file,
    layout_errors,
    output_file,
    warn_unless_int8,
)
from ._physics import Physics, concatenated, stored_problem
from ._screening import require_ok
from ._training import check_poolable, steps_pipeline
from ._header import Header
from ._pipeline import Pipeline, Steps

__all__ = ["conversion_inputs", "convert", "merge_datasets", "preprocess_file"]


@writes_to("output")
def preprocess_file(
    source: StrPath,
    output: StrPath,
    strategy: str | None = None,
    *,
    steps: Steps | Pipeline | None = None,
    progress: ProgressCallback | None = None,
    dtype: str = "float32",
    **params: Any,
) -> None:
    """Write a ``.h5samd`` file with functions of :mod:`sonivex.preprocessing` applied to
    every row of another's ``X``, a few chunks at a time.

    The output is the file ``open_dataset(source, lazy=False).preprocess(strategy, **params)``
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
    dtype : {"float32", "float16"}, optional
        Element type ``X`` is stored in. Default ``"float32"``. ``"float16"``
        halves the file and the bytes read per epoch: each value is rounded to
        the nearest float16 (ties to even, as NumPy's ``astype(np.float16)``);
        every reader gives float32 back, exactly those rounded values. A finite
        value beyond float16 (magnitude 65520 or more) raises ValueError and
        leaves the output as it was. ``Z`` and ``V`` stay float32.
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
    >>> sx.preprocess_file(sx.examples.dataset(), "envelope.h5samd", steps=steps)
    >>> in_memory = sx.open_dataset(sx.examples.dataset(), lazy=False).preprocess(steps=steps)
    >>> np.array_equal(sx.open_dataset("envelope.h5samd", lazy=False).X, in_memory.X)
    True
    """
    callback("progress", progress)
    x_dtype = storage_dtype(dtype)
    text = dataset_input(source)
    target = dataset_output(output)
    with layout_errors(text, DATASET_FILE):
        layout = _sonivex.io._read_h5samd_layout(text)
    physics = Physics.from_native(layout["physics"], len(layout["cube_shapes"]), text)
    pipeline = steps_pipeline(strategy, steps, params, physics, "preprocess_file")
    labels = layout["labels"]
    check_stored_layout(text, layout, None if labels is None else len(labels))
    with layout_errors(text, DATASET_FILE):
        _sonivex.io._preprocess_h5samd(
            text,
            target,
            pipeline.native_steps,
            progress,
            None if physics is None else physics.shifted(pipeline.gate_offset).native(),
            x_dtype,
        )


@writes_to("output")
def merge_datasets(
    inputs: Iterable[StrPath],
    output: StrPath,
    *,
    pad_value: float = 0.0,
    unsupervised: bool | None = None,
    progress: ProgressCallback | None = None,
    check: bool = False,
    dtype: str = "float32",
) -> None:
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
    dtype : {"float32", "float16"}, optional
        Element type the output's ``X`` is stored in, as for
        :func:`preprocess_file` (inputs of either type are read alike).
        Default ``"float32"``.

    Raises
    ------
    FileNotFoundError, IsADirectoryError, ValueError, FileFormatError
        For an input as :func:`open_dataset` does, an output in a missing
        directory, with another extension or naming an input; ValueError also
        when some inputs have ``Z`` (or ``V``) and others not, or widths differ.

    Examples
    --------
    >>> sx.convert(sx.examples.part(), "site_a.h5samd")
    >>> sx.convert(sx.examples.part(seed=2), "site_b.h5samd")
    >>> sx.merge_datasets(["site_a.h5samd", "site_b.h5samd"], "merged.h5samd")
    >>> sx.convert([sx.examples.part(), sx.examples.part(seed=2)], "pooled.h5samd")
    >>> merged, pooled = sx.open_dataset("merged.h5samd", lazy=False), sx.open_dataset("pooled.h5samd", lazy=False)
    >>> np.array_equal(merged.X, pooled.X), merged.labels.names == pooled.labels.names
    (True, True)
    """
    pad = checked_pad_value(pad_value)
    resolved = optional_flag("unsupervised", unsupervised)
    callback("progress", progress)
    x_dtype = storage_dtype(dtype)
    if isinstance(inputs, str | os.PathLike):
        inputs = [inputs]
    screen = flag("check", check)
    paths = [dataset_input(p) for p in inputs]
    if not paths:
        raise ValueError("merge_datasets needs at least one input file")
    target = dataset_output(output)
    if screen:
        for p in paths:
            require_ok(p)
    physics: list[tuple[Physics | None, int]] = []
    for p in paths:
        with layout_errors(p, DATASET_FILE):
            layout = _sonivex.io._read_h5samd_layout(p)
        n_cubes = len(layout["cube_shapes"])
        physics.append((Physics.from_native(layout["physics"], n_cubes, p), n_cubes))
        stored = layout["label_values"]
        check_stored_layout(p, layout, len(stored) if len(stored) else None)
    merged = concatenated(physics)
    _sonivex.io._merge_h5samd(
        paths, target, pad, resolved, progress, None if merged is None else merged.native(), x_dtype
    )


def _conversion_paths(inputs: StrPath | Iterable[StrPath]) -> list[str]:
    if isinstance(inputs, str | os.PathLike):
        inputs = [inputs]
    # The native converter takes .h5sam in lower case only.
    paths = [input_file(p, (SCAN_EXTENSION,), SCAN_FILE, other_case=False) for p in inputs]
    if not paths:
        raise ValueError("convert needs at least one input file")
    return paths


def conversion_inputs(
    inputs: StrPath | Iterable[StrPath], clip: bool = False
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
        with layout_errors(p, SCAN_FILE):
            metadata = _sonivex.io._read_h5sam_metadata(p)
        header = metadata["header"]
        if (
            header.nlines < 0
            or header.scanspline < 0
            or header.nlines * header.scanspline != metadata["rows"]
        ):
            raise FileFormatError(
                f"{p!r} is not a valid {SCAN_FILE}: its 'data' dataset has {metadata['rows']} "
                f"rows, the header's grid of {header.nlines} x {header.scanspline} A-scans does "
                "not match"
            )
        named = Header.from_native(header)
        problem = stored_problem(Physics.from_headers([named]), [named.resolution_um])
        if problem is not None:  # the dataset would be refused by its own readers
            problem = problem.replace("cube 0 has", "its header has").replace(
                " in 'cube_sample_rates_mhz'", ""
            )
            raise FileFormatError(f"{p!r} cannot be converted: {problem}")
        warn_unless_int8(p, clip)
        headers.append((repr(p), named))
    return paths, check_poolable(headers), Physics.from_headers([h for _, h in headers])


@writes_to("output")
def convert(
    inputs: Iterable[StrPath] | StrPath,
    output: StrPath,
    *,
    pad_value: float = 0.0,
    unsupervised: bool | None = None,
    progress: ProgressCallback | None = None,
    check: bool = False,
    clip: bool = False,
    dtype: str = "float32",
) -> None:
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
    clip : bool, optional
        As for :func:`open_scan`: True takes inputs whose samples are stored
        in another type than int8 (converted as HDF5 converts them,
        saturating) without a warning. Default False.
    dtype : {"float32", "float16"}, optional
        Element type ``X`` is stored in. Default ``"float32"``. ``"float16"``
        holds every int8 sample exactly in half the bytes (a
        ``pad_value`` is rounded to the nearest float16, ties to even); every
        reader gives float32 back. A pad value beyond float16 (magnitude
        65520 or more) raises ValueError.

    Warns
    -----
    UserWarning
        When the inputs differ in sample rate, ``tzero`` or downsample factor,
        and (unless ``clip``) for each input whose samples are not stored as int8.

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
    >>> parts = [sx.examples.part(), sx.examples.part(seed=2)]   # two synthetic scans
    >>> sx.convert(parts, "both.h5samd")
    >>> ds = sx.open_dataset("both.h5samd", lazy=True)
    >>> len(ds), ds.cube_shapes, ds.sample_rate_mhz
    (12288, [(64, 96), (64, 96)], 500.0)

    Progress in bytes of input samples, first ``(0, total)``, last ``(total, total)``:

    >>> reports = []
    >>> sx.convert(parts, "both.h5samd",
    ...            progress=lambda done, total: reports.append((done, total)))
    >>> reports[0], reports[-1]
    ((0, 4718592), (4718592, 4718592))
    """
    pad = checked_pad_value(pad_value)
    resolved = optional_flag("unsupervised", unsupervised)
    callback("progress", progress)
    x_dtype = storage_dtype(dtype)
    if flag("check", check):
        inputs = _conversion_paths(inputs)
        for p in inputs:
            require_ok(p)
    paths, _, physics = conversion_inputs(inputs, flag("clip", clip))
    _sonivex.io._convert_h5sam_to_h5samd(
        paths,
        output_file(output),
        pad,
        resolved,
        physics.native(),
        progress=progress,
        dtype=x_dtype,
    )
