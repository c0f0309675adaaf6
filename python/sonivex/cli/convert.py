"""``sonivex convert``: many .h5sam scans into one .h5samd dataset, or one scan into a Zarr
store, with a progress bar."""

from __future__ import annotations

import glob
import os
import time

import click

from .. import io
from .app import fail
from .options import pooling_options, quiet_option
from .output import reporting_interruption
from .progress import byte_progress
from .text import byte_size, echo, number

__all__ = ["convert", "expand_inputs"]


def expand_inputs(items: tuple[str, ...] | list[str], suffix: str = ".h5sam") -> list[str]:
    """The files named by ``items``, in order.

    A directory stands for the files ending in ``suffix`` directly inside it,
    sorted by name; a pattern with ``*``, ``?`` or ``[...]`` that names no
    existing path for the paths it matches (sorted; directories among them
    expanded as above); anything else is taken as a file name as it is.
    """
    out: list[str] = []
    for item in items:
        if os.path.isdir(item):
            found = sorted(
                os.path.join(item, name)
                for name in os.listdir(item)
                if name.endswith(suffix) and os.path.isfile(os.path.join(item, name))
            )
            if not found:
                fail(f"the directory {item!r} holds no {suffix} files")
            out += found
        elif glob.has_magic(item) and not os.path.exists(item):
            matches = sorted(glob.glob(item))
            if not matches:
                fail(f"no files match {item!r}")
            out += expand_inputs(matches, suffix)
        else:
            out.append(item)
    return out


def _sample_bytes(path: str) -> tuple[int, int]:
    """A-scans and int8 sample bytes of a scan file, from its header (no samples read)."""
    scan = io.open_scan(path, lazy=True)
    return len(scan), len(scan) * scan.scanlen


@click.command(
    epilog="""\b
Examples:
  sonivex convert scans/ -o pooled.h5samd
  sonivex convert 'lab1/*.h5sam' extra.h5sam -o pooled.h5samd --pad-value 0
  sonivex convert scans/ -o unlabelled.h5samd --unsupervised
  sonivex convert part.h5sam part.zarr"""
)
@click.argument("inputs", nargs=-1, required=True)
@pooling_options("scan", "shorter A-scans to the longest", zarr_output=True)
@quiet_option
def convert(
    inputs: tuple[str, ...],
    output: str | None,
    pad_value: float,
    unsupervised: bool | None,
    quiet: bool,
) -> None:
    """Pool the .h5sam scans INPUTS into one .h5samd dataset file.

    INPUTS are files, directories (their .h5sam files, sorted by name) and
    quoted patterns such as 'scans/*.h5sam'. Every input is checked first
    (it is read once), then converted one file at a time, so memory stays
    near one input's samples. The bar shows the files done, the rate in
    input bytes (one per int8 sample) and the time left. Ctrl-C stops within
    a fraction of a second, leaving an existing OUTPUT as it was and no
    temporary file.

    An OUTPUT ending in .zarr (also given as the second of two arguments:
    ``sonivex convert part.h5sam part.zarr``) is a Zarr v3 store of one scan
    instead, as xarray opens it (``xr.open_zarr``): the samples sharded in
    chunks of the file's, labels, starts, positions in mm, times in ns and
    the header. It is written in a hidden directory next to it and renamed
    into place when complete (an existing store is replaced then).
    """
    if output is None and len(inputs) >= 2 and is_zarr_name(inputs[-1]):
        inputs, output = inputs[:-1], inputs[-1]
    if output is None:
        raise click.UsageError("Missing option '-o' / '--output'.")
    if is_zarr_name(output):
        _to_zarr(inputs, output, quiet)
        return
    paths = expand_inputs(inputs)
    shapes = [_sample_bytes(p) for p in paths]
    sizes = [size for _, size in shapes]
    started = time.perf_counter()
    files = f"{len(paths)} file" + ("s" if len(paths) != 1 else "")
    with (
        reporting_interruption(output),
        byte_progress(
            f"checking {files}", working="converting", quiet=quiet, file_sizes=sizes
        ) as report,
    ):
        io.convert(paths, output, pad_value=pad_value, unsupervised=unsupervised, progress=report)
    seconds = time.perf_counter() - started
    total = sum(sizes)
    rate = f", {total / seconds / 1e6:.1f} MB/s" if seconds > 0 else ""
    scans = f"{len(paths)} scan" + ("s" if len(paths) != 1 else "")
    echo(
        f"wrote {output}: {scans}, {number(sum(n for n, _ in shapes))} "
        f"A-scans, {byte_size(os.path.getsize(output))} on disk "
        f"({byte_size(total)} of samples in {seconds:.1f} s{rate})"
    )


def is_zarr_name(path: str) -> bool:
    """Whether ``path`` names a Zarr store (ends in ``.zarr``)."""
    return path.rstrip("/").lower().endswith(".zarr")


def _to_zarr(inputs: tuple[str, ...], output: str, quiet: bool) -> None:
    ctx = click.get_current_context()
    for name in ("pad_value", "unsupervised"):
        if ctx.get_parameter_source(name) is click.core.ParameterSource.COMMANDLINE:
            raise click.UsageError(
                f"--{name.replace('_', '-')} applies to .h5samd outputs, not to a Zarr store"
            )
    paths = expand_inputs(inputs)
    if len(paths) != 1:
        fail(f"a Zarr store holds one scan; {len(paths)} inputs given")
    try:
        from ..zarr_store import store_bytes, write_zarr
    except ImportError as e:
        fail(
            f'writing a Zarr store needs the zarr extra: python -m pip install "sonivex[zarr]" ({e})'
        )
    scans, size = _sample_bytes(paths[0])
    started = time.perf_counter()
    with (
        reporting_interruption(output),
        byte_progress(f"writing {output}", quiet=quiet) as report,
    ):
        write_zarr(paths[0], output, progress=report)
    seconds = time.perf_counter() - started
    rate = f", {size / seconds / 1e6:.1f} MB/s" if seconds > 0 else ""
    echo(
        f"wrote {output}: {number(scans)} A-scans, {byte_size(store_bytes(output))} on disk "
        f"({byte_size(size)} of samples in {seconds:.1f} s{rate})"
    )
