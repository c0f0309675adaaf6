"""``sonivex merge``: .h5samd datasets pooled into one, streaming."""

from __future__ import annotations

import os
import time

import click

from .. import io
from .convert import expand_inputs
from .options import pooling_options, quiet_option
from .output import reporting_interruption
from .progress import byte_progress
from .text import byte_size, echo, number

__all__ = ["merge"]


@click.command(
    epilog="""\b
Examples:
  sonivex merge site_a.h5samd site_b.h5samd -o all.h5samd
  sonivex merge shards/ -o all.h5samd
  sonivex merge 'shards/part-*.h5samd' -o all.h5samd --pad-value 0"""
)
@click.argument("inputs", nargs=-1, required=True)
@pooling_options("cube", "narrower inputs to the widest")
@quiet_option
def merge(
    inputs: tuple[str, ...], output: str, pad_value: float, unsupervised: bool | None, quiet: bool
) -> None:
    """Pool the .h5samd datasets INPUTS into one .h5samd dataset file.

    INPUTS are files, directories (their .h5samd files, sorted by name) and
    quoted patterns. Rows keep their order, padded to the widest input; cube
    bookkeeping is concatenated and labels are merged by class name as
    'sonivex convert' merges them, so merging shards converted from groups of
    scans writes the file converting all the scans at once writes. Z and V
    are kept when every input has them. The inputs are streamed a few chunks
    at a time. Ctrl-C stops within a fraction of a second, leaving an
    existing OUTPUT as it was and no temporary file.
    """
    paths = expand_inputs(inputs, ".h5samd")
    started = time.perf_counter()
    with (
        reporting_interruption(output),
        byte_progress("checking", working="merging", quiet=quiet) as report,
    ):
        io.merge_datasets(
            paths, output, pad_value=pad_value, unsupervised=unsupervised, progress=report
        )
    seconds = time.perf_counter() - started
    written = io.open_dataset(output, lazy=True)
    rows, cols = written.X.shape
    cubes = written.n_cubes
    written.close()
    size = rows * cols * 4
    rate = f", {size / seconds / 1e6:.1f} MB/s" if seconds > 0 else ""
    sources = f"{len(paths)} file" + ("s" if len(paths) != 1 else "")
    echo(
        f"wrote {output}: {sources}, {cubes} cubes, {number(rows)} A-scans, "
        f"{byte_size(os.path.getsize(output))} on disk "
        f"({byte_size(size)} of X in {seconds:.1f} s{rate})"
    )
