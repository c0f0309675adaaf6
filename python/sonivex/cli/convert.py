"""``sonivex convert``: many .h5sam scans into one .h5samd dataset, with a progress bar."""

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
  sonivex convert scans/ -o unlabelled.h5samd --unsupervised"""
)
@click.argument("inputs", nargs=-1, required=True)
@pooling_options("scan", "shorter A-scans to the longest")
@quiet_option
def convert(
    inputs: tuple[str, ...], output: str, pad_value: float, unsupervised: bool | None, quiet: bool
) -> None:
    """Pool the .h5sam scans INPUTS into one .h5samd dataset file.

    INPUTS are files, directories (their .h5sam files, sorted by name) and
    quoted patterns such as 'scans/*.h5sam'. Every input is checked first
    (it is read once), then converted one file at a time, so memory stays
    near one input's samples. The bar shows the files done, the rate in
    input bytes (one per int8 sample) and the time left. Ctrl-C stops within
    a fraction of a second, leaving an existing OUTPUT as it was and no
    temporary file.
    """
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
