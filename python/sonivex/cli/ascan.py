"""``sonivex ascan``: one A-scan of a .h5sam file, as a picture and as CSV."""

from __future__ import annotations

import csv
import io
import math

import click
import numpy as np

from .._files import write_replacing
from .gating import open_for_pictures
from .text import echo

__all__ = ["ascan"]


@click.command(
    epilog="""\b
Examples:
  sonivex ascan part.h5sam --at 1.2 0.8 -o a.png          # x, y in mm
  sonivex ascan part.h5sam --at 40 12 --grid --csv a.csv  # column, line"""
)
@click.argument("file", type=click.Path(dir_okay=False))
@click.option(
    "--at",
    "at",
    required=True,
    type=(float, float),
    metavar="X Y",
    help="Where: x along the columns and y along the lines, in mm (the nearest A-scan), "
    "or with --grid the column and the line.",
)
@click.option("--grid", is_flag=True, help="--at gives the column and the line.")
@click.option(
    "-o", "--output", default=None, type=click.Path(dir_okay=False), help="A PNG plot (plot extra)."
)
@click.option(
    "--csv",
    "csv_path",
    default=None,
    type=click.Path(dir_okay=False),
    help="A CSV file of time_ns,sample ('-': standard output).",
)
def ascan(
    file: str, at: tuple[float, float], grid: bool, output: str | None, csv_path: str | None
) -> None:
    """One A-scan of the .h5sam FILE: its samples over time, as a PNG plot and/or CSV."""
    if output is None and csv_path is None:
        raise click.UsageError("nothing to write: give -o PICTURE.png and/or --csv FILE")
    if output is not None and not output.lower().endswith(".png"):
        raise click.UsageError(f"the output {output!r} must be a .png file")
    scan = open_for_pictures(file)
    x, y = at
    if grid:
        col, line = round(x), round(y)
    else:
        step = scan.resolution_um / 1000.0
        if not (math.isfinite(step) and step > 0):
            raise click.UsageError(
                f"the header of {file!r} gives no resolution: give --at in grid units (--grid)"
            )
        col, line = round(x / step), round(y / step)
    if not (0 <= line < scan.nlines and 0 <= col < scan.cols):
        raise click.BadParameter(
            f"column {col}, line {line} is outside the grid of {scan.cols} x {scan.nlines} A-scans",
            param_hint="'--at'",
        )
    samples = scan.read_rows([line * scan.cols + col])[0]
    times = scan.times_ns()
    where = f"column {col}, line {line}"
    if csv_path is not None:
        text = io.StringIO()
        writer = csv.writer(text, lineterminator="\n")
        writer.writerow(["time_ns", "sample"])
        writer.writerows(zip((repr(float(t)) for t in times), samples.tolist(), strict=True))
        if csv_path == "-":
            click.echo(text.getvalue(), nl=False)
        else:
            with write_replacing(csv_path) as f:
                f.write(text.getvalue().encode())
            echo(f"wrote {csv_path}: {len(samples)} samples of the A-scan at {where}")
    if output is not None:
        from .plot import require_matplotlib

        require_matplotlib()
        from matplotlib.figure import Figure

        figure = Figure(figsize=(8, 3.5), dpi=100)
        axes = figure.add_subplot()
        axes.plot(times, samples.astype(np.int16), linewidth=0.8)
        axes.set_xlabel("time (ns)")
        axes.set_ylabel("sample units")
        axes.set_ylim(-130, 130)
        axes.set_title(f"{scan.header.cellid or file}: A-scan at {where}")
        figure.tight_layout()
        buffer = io.BytesIO()
        figure.savefig(buffer, format="png", metadata={"Software": None})
        with write_replacing(output) as f:
            f.write(buffer.getvalue())
        echo(f"wrote {output}: the A-scan at {where}")
