"""``sonivex bscan``: the B-scan along one grid line or column of a .h5sam file, as PNG."""

from __future__ import annotations

import math
from typing import Any

import click
import numpy as np
import numpy.typing as npt

from .._palette import COLORMAPS, DIVERGING, UNMEASURED_NAME, UNMEASURED_RGB
from ..gates import Gate, sample_index
from ..scan import Scan
from .app import fail
from .gating import GateOptions, gate_options, make_gate, open_for_pictures
from .options import picture_options
from .output import reporting_interruption
from .png import colorize, stretch, upscale, write_png
from .text import echo, percent

__all__ = ["bscan", "gate_bounds"]

_MIN_SIDE = 512


def gate_bounds(
    scan: Scan, rows: npt.NDArray[np.int8], gate: Gate
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Start and end time (ns) of a following gate in each of ``rows`` (NaN where its
    surface echo is not found): the surface echo's time plus the gate's offsets."""
    header = scan.header.copy()
    header.nlines, header.cols = 1, len(rows)
    line = Scan(rows, header)
    interface = line.cscan(
        Gate(gate.start_ns, gate.end_ns, follow=gate.follow), "interface"
    ).reshape(-1)
    return interface + gate.start_ns, interface + gate.end_ns


@click.command(
    epilog="""\b
Examples:
  sonivex bscan part.h5sam --line 40 -o line40.png
  sonivex bscan part.h5sam --col 120 -o col120.png --gate 600 1400
  sonivex bscan part.h5sam --line 40 -o gate.png --gate 150 450 --follow 40
  sonivex bscan part.h5sam --line 40 -o exact.png --bare --scale 1"""
)
@click.argument("file", type=click.Path(dir_okay=False))
@click.option(
    "--line",
    type=int,
    default=None,
    metavar="N",
    help="The B-scan along grid line N (its A-scans across the columns).",
)
@click.option(
    "--col",
    type=int,
    default=None,
    metavar="N",
    help="The B-scan along grid column N (its A-scans across the lines).",
)
@click.option(
    "-o",
    "--output",
    required=True,
    type=click.Path(dir_okay=False),
    help="The PNG file to write (name ending in .png).",
)
@gate_options
@click.option(
    "--colormap",
    type=click.Choice(list(COLORMAPS)),
    default=DIVERGING,
    show_default=True,
    help="Colour map of the samples, symmetric around zero on the diverging map.",
)
@click.option(
    "--title",
    default=None,
    metavar="TEXT",
    help="The part's id in the title of an annotated picture [default: the header's cellid].",
)
@picture_options
def bscan(
    file: str,
    line: int | None,
    col: int | None,
    output: str,
    gate: GateOptions,
    colormap: str,
    title: str | None,
    bare: bool,
    scale: int | None,
    size: tuple[int, int],
) -> None:
    """A B-scan picture (PNG) of the .h5sam FILE: time in ns downward, position across.

    The A-scans of one grid line (--line) or column (--col), one column of
    the picture each. A fixed --gate shows only its samples; a gate that
    follows the surface echo (--follow) is drawn over the whole A-scans as two
    lines, where it starts and ends in each, and the A-scans where the
    surface echo is not found (not measured) are marked along the top in
    their own colour, with a legend entry. Annotated by default (the plot
    extra): position in mm from resolution_um, a colour bar, a title with
    the part id and the transducer; --bare writes one pixel per sample. Only
    the chosen A-scans are read (a column of a file stored in rows reads every
    stored chunk once).
    """
    if (line is None) == (col is None):
        raise click.UsageError("give one of --line N and --col N")
    if not output.lower().endswith(".png"):
        fail(f"the output {output!r} must be a .png file")
    if scale is not None and not bare:
        raise click.UsageError("--scale sets the pixels per sample of --bare pictures")
    if not bare:
        from .plot import require_matplotlib

        require_matplotlib()
    scan = open_for_pictures(file)
    along, index, size_of = (
        ("line", line, scan.nlines) if line is not None else ("column", col, scan.cols)
    )
    assert index is not None
    if not 0 <= index < size_of:
        fail(
            f"--{'line' if line is not None else 'col'} {index} is outside the grid's "
            f"{size_of} {along}s (0 to {size_of - 1})"
        )
    gated = make_gate(scan, gate) if gate.given else None
    with reporting_interruption(output):
        rows = scan.read_line(index) if line is not None else scan.read_column(index)
        first, stop = 0, scan.scanlen
        bounds = None
        if gated is not None and gated.follow is None:
            first = sample_index(gated.start_ns, scan.tzero_ns, scan.sample_rate_mhz, scan.scanlen)
            stop = sample_index(gated.end_ns, scan.tzero_ns, scan.sample_rate_mhz, scan.scanlen)
            if stop <= first:
                fail(
                    f"the gate {gated.start_ns:g} to {gated.end_ns:g} ns holds no sample of the "
                    f"A-scans ({scan.tzero_ns} ns and {scan.scanlen} samples of "
                    f"{scan.sample_spacing_ns:g} ns)"
                )
        elif gated is not None:
            bounds = gate_bounds(scan, rows, gated)
        values: npt.NDArray[Any] = rows[:, first:stop].T  # time downward
        limits = stretch(values, symmetric=colormap == DIVERGING)
        if bare:
            factor = scale or max(1, min(64, math.ceil(_MIN_SIDE / max(values.shape))))
            rgb = upscale(colorize(values, colormap, limits), factor)
            write_png(output, rgb)
            h, w = rgb.shape[:2]
        else:
            _annotated(
                output,
                scan,
                values,
                first,
                stop,
                along,
                index,
                gated,
                bounds,
                colormap,
                limits,
                size,
                title,
            )
            w, h = size
    missed = (
        ""
        if bounds is None
        else (
            f"; surface echo not found: {percent(float(np.isnan(bounds[0]).mean()))} % of the "
            f"A-scans ({UNMEASURED_NAME})"
        )
    )
    echo(
        f"wrote {output}: {w} x {h} pixels, B-scan along {along} {index}: {values.shape[1]} "
        f"A-scans x {values.shape[0]} samples ({colormap}){missed}"
    )


def _annotated(
    output: str,
    scan: Scan,
    values: npt.NDArray[Any],
    first: int,
    stop: int,
    along: str,
    index: int,
    gate: Gate | None,
    bounds: tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]] | None,
    colormap: str,
    limits: tuple[float, float],
    size: tuple[int, int],
    part: str | None,
) -> None:
    from matplotlib.patches import Rectangle

    from .image import part_title
    from .plot import Panel, render

    res = scan.resolution_um
    known = math.isfinite(res) and res > 0
    step = res / 1000.0 if known else 1.0
    across = (
        ("x (mm)" if along == "line" else "y (mm)")
        if known
        else ("column" if along == "line" else "line")
    )
    dt = scan.sample_spacing_ns if scan.sample_rate_mhz > 0 else 1.0
    t0 = scan.tzero_ns + first * dt
    extent = (0.0, values.shape[1] * step, t0 + (stop - first) * dt, t0)
    what = ""
    if gate is not None:
        from .gating import Measure

        text = Measure(gate, "peak", None, None).gate_text()
        what = f", gate {text}" + (" marked" if gate.follow is not None else "")
    title = [part_title(scan, part), f"B-scan along {along} {index}{what}"]
    missed = None if bounds is None else np.isnan(bounds[0])

    def overlay(ax: Any) -> None:
        if bounds is None or missed is None:
            return
        x = (np.arange(values.shape[1]) + 0.5) * step
        for edge in bounds:
            ax.plot(x, edge, color="orange", linewidth=1.2)
        if missed.any():
            from matplotlib.transforms import blended_transform_factory

            # A band along the top over each A-scan whose surface echo was not found.
            on_top = blended_transform_factory(ax.transData, ax.transAxes)
            colour = [c / 255.0 for c in UNMEASURED_RGB]
            for c in np.flatnonzero(missed):
                ax.add_patch(
                    Rectangle((c * step, 0.96), step, 0.04, transform=on_top, color=colour)
                )

    render(
        output,
        [Panel(values, "", "peak")],
        title=title,
        colormap=colormap,
        limits=limits,
        colorbar_label="amplitude (sample units)",
        extent=extent,
        axis_labels=(across, "time (ns)"),
        square=False,
        size=size,
        decorate=overlay,
        unmeasured=None if missed is None else float(missed.mean()),
    )
