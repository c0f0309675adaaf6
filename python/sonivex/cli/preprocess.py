"""``sonivex preprocess``: one preprocessing strategy over a .h5samd file, file to file."""

from __future__ import annotations

import os
import time
from typing import Any

import click

from .. import io
from .._strategies import STRATEGIES
from .app import fail
from .options import quiet_option
from .output import reporting_interruption
from .progress import byte_progress
from .text import byte_size, echo, number

__all__ = ["parse_params", "preprocess"]


def _value(text: str) -> Any:
    """``5`` -> int, ``20e6`` or ``0.5`` -> float, ``none`` -> None, anything else as text."""
    if text.lower() == "none":
        return None
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    return text


def parse_params(items: tuple[str, ...]) -> dict[str, Any]:
    """``("low_hz=20e6", "mode=zscore")`` -> ``{"low_hz": 20e6, "mode": "zscore"}``."""
    params: dict[str, Any] = {}
    for item in items:
        name, sep, text = item.partition("=")
        name = name.strip()
        if not sep or not name.isidentifier():
            raise click.BadParameter(f"{item!r} is not NAME=VALUE", param_hint="'-p' / '--param'")
        if name in params:
            raise click.BadParameter(f"{name} is given twice", param_hint="'-p' / '--param'")
        params[name] = _value(text.strip())
    return params


@click.command(
    epilog="""\b
Examples:
  sonivex preprocess pooled.h5samd bp.h5samd -s bandpass -p low_hz=20e6 -p high_hz=60e6
  sonivex preprocess pooled.h5samd norm.h5samd -s normalize -p mode=zscore
  sonivex preprocess pooled.h5samd env.h5samd -s envelope

\b
Strategies and their parameters (defaults in brackets):
  lowpass         cutoff_hz, fs_hz [the file's rate]
  bandpass        low_hz, high_hz, fs_hz [the file's rate]
  normalize       mode=minmax|max|zscore [minmax]
  savgol          window_length [5], polyorder [2]
  medfilt         kernel_size (odd) [3]
  gate            start [0], end [none: to the end]
  detrend         -
  envelope        -
  moving_average  window [5]"""
)
@click.argument("source", type=click.Path(dir_okay=False))
@click.argument("output", type=click.Path(dir_okay=False))
@click.option(
    "-s",
    "--strategy",
    required=True,
    type=click.Choice(list(STRATEGIES)),
    help="The preprocessing applied to every A-scan (row of X).",
)
@click.option(
    "-p",
    "--param",
    "params",
    multiple=True,
    metavar="NAME=VALUE",
    help="A parameter of the strategy; repeat for several. Frequencies are in Hz "
    "(fs_hz defaults to the rate the file records; older files need it).",
)
@quiet_option
def preprocess(
    source: str, output: str, strategy: str, params: tuple[str, ...], quiet: bool
) -> None:
    """Write OUTPUT, the .h5samd dataset SOURCE with STRATEGY applied to every A-scan.

    The result is the file that loading SOURCE, preprocessing it and saving it
    would write, bit for bit (labels, cube bookkeeping and the Z and V
    features copied), but the file is streamed a few chunks at a time, so
    memory stays small whatever its size. The parameters are checked before
    anything is written. The bar shows bytes of X (float32) done, the rate and
    the time left. Ctrl-C stops within a fraction of a second, leaving an
    existing OUTPUT as it was and no temporary file.
    """
    values = parse_params(params)
    started = time.perf_counter()
    with (
        reporting_interruption(output),
        byte_progress("starting", working=strategy, quiet=quiet) as report,
    ):
        try:
            io.preprocess_file(source, output, strategy, progress=report, **values)
        except TypeError as e:  # a parameter the strategy does not take, or a missing one
            fail(str(e))
    seconds = time.perf_counter() - started
    written = io.open_dataset(output, lazy=True)
    rows, cols = written.X.shape
    written.close()
    size = rows * cols * 4
    rate = f", {size / seconds / 1e6:.1f} MB/s" if seconds > 0 else ""
    echo(
        f"wrote {output}: {number(rows)} A-scans after {strategy}, "
        f"{byte_size(os.path.getsize(output))} on disk "
        f"({byte_size(size)} of X in {seconds:.1f} s{rate})"
    )
