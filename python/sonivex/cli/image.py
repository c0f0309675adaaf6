"""``sonivex image``: a C-scan picture of a .h5sam file as PNG, over a gate, of any kind."""

from __future__ import annotations

import math
import os
from collections.abc import Sequence
from typing import Any, Literal

import click
import numpy as np
import numpy.typing as npt

from .._blocks import reduction_of
from .._palette import COLORMAPS, DIVERGING, UNMEASURED_NAME, class_color_name
from ..gates import CScan
from ..labels import HEALTHY
from ..scan import Scan
from .app import fail
from .gating import (
    KindOptions,
    Measure,
    SeveralGates,
    UnitOptions,
    kind_options,
    measure_of,
    open_for_pictures,
    several_gate_options,
    unit_options,
)
from .options import picture_options, quiet_option
from .output import reporting_interruption
from .png import colorize, outline, stretch, tile, upscale, write_png
from .progress import byte_progress
from .text import echo, percent

__all__ = ["RangeCommand", "image", "part_title", "picture_colormap", "slice_paths"]

# Bare pictures smaller than this (in pixels, along the longer side) are scaled
# up by whole pixels so that outlines stay visible.
_MIN_SIDE = 512


def picture_colormap(choice: str, measure: Measure) -> str:
    """``auto``: the diverging map for signed values, gray for the others."""
    if choice != "auto":
        return choice
    return DIVERGING if measure.signed else "gray"


def slice_paths(output: str, n: int) -> list[str]:
    """``OUT-1.png`` ... ``OUT-n.png`` (numbers padded to one width)."""
    stem = output[:-4]
    width = len(str(n))
    return [f"{stem}-{k + 1:0{width}d}.png" for k in range(n)]


class RangeCommand(click.Command):
    """A command whose ``--range`` takes ``auto`` or two values, ``LOW HIGH``: the two are
    joined into one before Click parses them (an option takes a fixed number of values)."""

    def parse_args(self, ctx: click.Context, args: list[str]) -> list[str]:
        joined: list[str] = []
        k = 0
        while k < len(args):
            arg = args[k]
            if arg == "--":
                joined.extend(args[k:])
                break
            if arg == "--range" and k + 1 < len(args) and args[k + 1] != "auto":
                joined.extend([arg, " ".join(args[k + 1 : k + 3])])
                k += 3
                continue
            joined.append(arg)
            k += 1
        return super().parse_args(ctx, joined)


def _range(text: str | None) -> tuple[float, float] | None:
    """``--range``: None for auto, else (low, high)."""
    if text is None or text == "auto":
        return None
    parts = text.split(" ")
    try:
        low, high = (float(p) for p in parts)
    except ValueError:
        raise click.BadParameter(
            f"takes LOW HIGH (two numbers in the unit of the values) or auto, got {text!r}",
            param_hint="'--range'",
        ) from None
    if not (math.isfinite(low) and math.isfinite(high) and high > low):
        raise click.BadParameter(
            f"LOW and HIGH must be finite, HIGH above LOW, got {low:g} {high:g}",
            param_hint="'--range'",
        )
    return low, high


def _limits(
    stack: npt.NDArray[Any],
    measured: npt.NDArray[np.bool_],
    colormap: str,
    measure: Measure,
    fixed: tuple[float, float] | None,
) -> tuple[float, float]:
    if fixed is not None:
        return fixed
    if measure.kind == "polarity" and measure.frequency_hz is None:
        return -1.0, 1.0
    return stretch(stack, symmetric=colormap == DIVERGING, measured=measured)


def _extend(
    stack: npt.NDArray[Any], measured: npt.NDArray[np.bool_], limits: tuple[float, float]
) -> Literal["neither", "both", "min", "max"]:
    """Which ends of the colour bar values pass (a fixed --range clips them)."""
    values = np.asarray(stack, np.float64)[measured]
    with np.errstate(invalid="ignore"):
        low, high = bool((values < limits[0]).any()), bool((values > limits[1]).any())
    return "both" if low and high else "min" if low else "max" if high else "neither"


def _gates_at_once(
    scan: Scan, measures: list[Measure], progress: Any
) -> tuple[npt.NDArray[Any], npt.NDArray[np.bool_]]:
    """The measures' values (gates, nlines, cols) in their shown unit, and their masks, from
    one pass over the samples (:meth:`Scan.cscans <sonivex.Scan.cscans>` over a list)."""
    first = measures[0]
    images = scan.cscans(
        [m.gate for m in measures if m.gate is not None],
        [first.kind],
        threshold=first.level,
        progress=progress,
    )
    shown = [
        m.shown(CScan(i[first.kind], i.measured[first.kind]))
        for m, i in zip(measures, images, strict=True)
    ]
    return np.stack([v for v, _ in shown]), np.stack([k for _, k in shown])


def part_title(scan: Scan, title: str | None) -> str:
    """The first line of an annotated picture: the part id (``--title``, else the header's
    ``cellid``), the file, and the transducer (the header's ``transducer_in``) when known."""
    header = scan.header
    part = title if title is not None else header.cellid.strip()
    words = [part] if part else []
    words.append(os.path.basename(str(scan.path)))
    if header.transducer_in.strip():
        words.append(f"transducer {header.transducer_in.strip()}")
    return " · ".join(words)


def _classes(scan: Scan) -> list[tuple[int, str]]:
    labels = scan.labels
    return [(c, labels.name_of(c)) for c in labels.classes if c > HEALTHY]


def _bare(
    stack: npt.NDArray[Any],
    measured: npt.NDArray[np.bool_],
    colormap: str,
    limits: tuple[float, float],
    labels: npt.NDArray[np.int8] | None,
    classes: list[tuple[int, str]],
    scale: int | None,
) -> list[npt.NDArray[np.uint8]]:
    factor = scale or max(1, min(64, math.ceil(_MIN_SIDE / max(stack.shape[1:]))))
    grid = None if labels is None else upscale(labels, factor)
    pictures = []
    for values, known in zip(stack, measured, strict=True):
        rgb = upscale(colorize(values, colormap, limits, known), factor)
        if grid is not None:
            outline(rgb, grid, [c for c, _ in classes], width=max(1, factor // 3))
        pictures.append(rgb)
    return pictures


def _annotated(
    paths: list[str],
    stack: npt.NDArray[Any],
    measured: npt.NDArray[np.bool_],
    captions: Sequence[str],
    title: list[str],
    colormap: str,
    limits: tuple[float, float],
    measure: Measure,
    scan: Scan,
    labels: npt.NDArray[np.int8] | None,
    classes: list[tuple[int, str]],
    size: tuple[int, int],
) -> str:
    """Writes the annotated pictures; returns the caption of a reduced one ("" for none)."""
    from .plot import Outlines, Panel, render

    res = scan.resolution_um
    known = math.isfinite(res) and res > 0
    step, unit = (res / 1000.0, "mm") if known else (1.0, "A-scans")
    axes = ("x (mm)", "y (mm)") if known else ("column", "line")
    label = measure.name + (f" ({measure.unit})" if measure.unit else "")
    ticks = (
        [-1.0, 0.0, 1.0] if measure.kind == "polarity" and measure.frequency_hz is None else None
    )
    outlines = None if labels is None else Outlines(labels, classes)
    extent = (0.0, scan.cols * step, scan.nlines * step, 0.0)
    groups = [[k] for k in range(len(stack))] if len(paths) > 1 else [list(range(len(stack)))]
    # Values beyond the picture's pixels are drawn one per block, by the kind's rule (the
    # viewer's), which keeps a defect of a single A-scan.
    how = reduction_of("frequency" if measure.frequency_hz is not None else measure.kind)
    caption = ""
    for path, group in zip(paths, groups, strict=True):
        panels = [Panel(stack[k], captions[k], how, measured[k]) for k in group]
        caption = render(
            path,
            panels,
            title=title,
            colormap=colormap,
            limits=limits,
            colorbar_label=label,
            extent=extent,
            axis_labels=axes,
            outlines=outlines,
            scale_unit=unit if known else None,
            size=size,
            ticks=ticks,
            unmeasured=1.0 - float(measured[group].mean()),
            extend=_extend(stack[group], measured[group], limits),
            block_unit="A-scans",
        )
    return caption


@click.command(
    cls=RangeCommand,
    epilog="""\b
Examples:
  sonivex image part.h5sam -o part.png --labels
  sonivex image part.h5sam -o attach.png --gate 150 450 --follow 40 --kind peak
  sonivex image part.h5sam -o attach.png --gate 150 450 --follow 30% --fsh --range 0 100
  sonivex image part.h5sam -o depth.png --gate 100 700 --follow 40 --slices 6
  sonivex image part.h5sam -o x.png --gate 100 200 --gate 300 400 --follow 40   # X-scan
  sonivex image part.h5sam -o tof.png --gate 0 600 --follow 40 --kind tof --size 1600 1200
  sonivex image part.h5sam -o d.png --gate 0 600 --follow 40 --kind tof --velocity 2900
  sonivex image part.h5sam -o warp.png --gate 0 10 --follow 40 --kind interface \\
      --velocity 2900                       # the surface's warpage in µm
  sonivex image part.h5sam -o f15.png --gate 150 450 --follow 40 --frequency 15e6
  sonivex image part.h5sam -o exact.png --bare --scale 1""",
)
@click.argument("file", type=click.Path(dir_okay=False))
@click.option(
    "-o",
    "--output",
    required=True,
    type=click.Path(dir_okay=False),
    help="The PNG file to write (name ending in .png).",
)
@several_gate_options
@kind_options
@click.option(
    "--slices",
    type=click.IntRange(1, 256),
    default=None,
    metavar="N",
    help="Depth slices: N consecutive equal gates covering --gate, pictured side by "
    "side in one PNG (or one PNG each with --separate), on one colour scale.",
)
@click.option(
    "--separate",
    is_flag=True,
    help="With --slices or several --gate: one PNG per slice or gate, OUT-1.png, OUT-2.png, ...",
)
@click.option(
    "--labels",
    "with_labels",
    is_flag=True,
    help="Outline the labelled regions in their class colours (the viewer's), with a "
    "legend (healthy and unlabeled A-scans are not outlined).",
)
@click.option(
    "--defects",
    "defects_threshold",
    default=None,
    metavar="T",
    help="Outline the defects: 8-connected A-scans beyond T, as sonivex defects "
    "--threshold finds them (a value in the unit shown, N% of full screen height, otsu, "
    "or 1.6x the healthy level), with their count in the legend.",
)
@click.option(
    "--defects-below", is_flag=True, help="With --defects: the defects are below T instead."
)
@click.option(
    "--colormap",
    type=click.Choice(["auto", *COLORMAPS]),
    default="auto",
    show_default=True,
    help="Colour map: auto is diverging (blue, white at zero, red) for signed kinds "
    "(peak, max, min, polarity) and gray for the others. Unmeasured A-scans (and "
    f"NaN) are {UNMEASURED_NAME}, a colour of their own.",
)
@click.option(
    "--range",
    "value_range",
    default=None,
    metavar="LOW HIGH | auto",
    help="The values the colour map spans, in the unit shown (the kind's, % FSH with "
    "--fsh, µm with --velocity); values beyond take its end colours. A fixed range "
    "makes the pictures of two parts comparable. auto: from the measured values' "
    "minimum to their maximum (symmetrically around zero on the diverging map) "
    "[default: auto].",
)
@unit_options
@click.option(
    "--export",
    "export_path",
    default=None,
    type=click.Path(dir_okay=False),
    metavar="VALUES",
    help="Also write the values (in the unit shown; NaN or empty where not measured) to "
    "VALUES.npy (slices too), .csv or .tiff (float32).",
)
@click.option(
    "--title",
    default=None,
    metavar="TEXT",
    help="The part's id in the title of an annotated picture [default: the header's cellid].",
)
@picture_options
@quiet_option
def image(
    file: str,
    output: str,
    gate: SeveralGates,
    kind: KindOptions,
    slices: int | None,
    separate: bool,
    with_labels: bool,
    defects_threshold: str | None,
    defects_below: bool,
    colormap: str,
    value_range: str | None,
    units: UnitOptions,
    export_path: str | None,
    title: str | None,
    bare: bool,
    scale: int | None,
    size: tuple[int, int],
    quiet: bool,
) -> None:
    """A C-scan picture (PNG) of the .h5sam FILE.

    Every A-scan's samples within the gate become one value (--kind), grid
    lines down and columns across. A-scans that were not measured (no
    surface echo found, the gate outside the A-scan, for polarity and
    crossing no echo reaching the level) and NaN values are drawn in a colour
    of their own. By default the picture is annotated (the plot extra,
    matplotlib): axes in mm, a colour bar with units, a scale bar, a title
    with the part id, the file, the transducer, the kind and the gate, the
    legend entry "not measured (N %)", and with --labels the labelled regions
    outlined, with a legend. --bare writes one pixel per A-scan instead (zlib
    alone, exact to the pixel).

    The scan is read block by block: memory stays near one block whatever
    the size of the file. Ctrl-C stops it, leaving an existing OUT as it was.
    """
    if not output.lower().endswith(".png"):
        fail(f"the output {output!r} must be a .png file")
    if scale is not None and not bare:
        raise click.UsageError("--scale sets the pixels per A-scan of --bare pictures")
    several = len(gate.gates_ns) > 1
    if separate and slices is None and not several:
        raise click.UsageError("--separate writes one PNG per slice of --slices or per --gate")
    if slices is not None and kind.frequency_hz is not None:
        raise click.UsageError("--slices and --frequency exclude each other")
    if several and (slices is not None or kind.frequency_hz is not None):
        raise click.UsageError("several --gate exclude --slices and --frequency")
    fixed = _range(value_range)
    if not bare:
        from .plot import require_matplotlib

        require_matplotlib()
    scan = open_for_pictures(file)
    measures = [measure_of(scan, g, kind, units) for g in gate.each()]
    measure = measures[0]
    if (slices is not None or several) and measure.gate is None:
        what = "--slices needs" if slices is not None else "several --gate need"
        fail(f"the header of {file!r} gives no sample rate: {what} it")
    pictured = slices or (len(measures) if several else None)
    defect_limit = None
    if defects_threshold is not None:
        if pictured is not None or with_labels:
            raise click.UsageError("--defects outlines one picture, without --labels")
        from .defects import threshold_of

        defect_limit = threshold_of(defects_threshold, measure)
    elif defects_below:
        raise click.UsageError("--defects-below goes with --defects")
    over = measure.gate_text()
    if several:
        # The surface they follow, said once (what the whole text adds to the span): each
        # picture is captioned by its span.
        over = f"{len(measures)} gates" + over[len(measure.gate_text(short=True)) :]
    paths = slice_paths(output, pictured) if separate and pictured else [output]
    with reporting_interruption(output):
        with byte_progress("reading samples", quiet=quiet, transient=True) as progress:
            if several:
                values, known = _gates_at_once(scan, measures, progress)
            else:
                values, known = measure.compute(scan, progress, slices)
        if export_path is not None:
            from .export import export_values

            echo(f"wrote {export_values(export_path, values, known)}")
        stack = values if pictured is not None else values[np.newaxis]
        measured = known if pictured is not None else known[np.newaxis]
        cmap = picture_colormap(colormap, measure)
        limits = _limits(stack, measured, cmap, measure, fixed)
        classes = _classes(scan) if with_labels else []
        labels = scan.labels.values.reshape(scan.shape) if with_labels else None
        if defect_limit is not None:
            from ..defects import find_defects

            table = find_defects(
                values,
                defect_limit,
                above=not defects_below,
                measured=known,
                resolution_um=scan.resolution_um,
            )
            labels = (table.labels > 0).astype(np.int8)
            classes = [(1, f"defects ({table.count})")]
        gates = (
            [m.gate for m in measures]
            if slices is None or measure.gate is None
            else list(measure.gate.split(slices))
        )
        # Slices and gates are captioned by their span alone: the surface they follow is in
        # the title.
        captions = [measure.gate_text(g, short=True) if pictured else "" for g in gates]
        reduced = ""
        if bare:
            pictures = _bare(stack, measured, cmap, limits, labels, classes, scale)
            if len(paths) == 1 and len(pictures) > 1:
                pictures = [tile(pictures, math.ceil(math.sqrt(len(pictures))))]
            for path, rgb in zip(paths, pictures, strict=True):
                write_png(path, rgb)
            h, w = pictures[0].shape[:2]
        else:
            what = f"{measure.name} over {over}"
            if slices:
                what += f", {slices} slices"
            if measure.warpage and measured.any():
                what += f"; warpage {float(np.ptp(stack[measured])):.3g} µm peak to valley"
            reduced = _annotated(
                paths,
                stack,
                measured,
                captions,
                [part_title(scan, title), what],
                cmap,
                limits,
                measure,
                scan,
                labels,
                classes,
                size,
            )
            w, h = size
    legend = [f"{name} {class_color_name(c)}" for c, name in classes]
    written = output if len(paths) == 1 else f"{paths[0]} .. {paths[-1]}"
    share = 1.0 - float(measured.mean())
    echo(
        f"wrote {written}: {w} x {h} pixels, {scan.cols} x {scan.nlines} A-scans "
        f"({measure.name} over {over}, {cmap}"
        + (f"; {reduced}" if reduced else "")
        + f"); not measured: {percent(share)} % ({UNMEASURED_NAME})"
        + (f"; outlined: {', '.join(legend)}" if legend else "")
    )
    if with_labels and not legend:
        echo("no labelled regions to outline")
