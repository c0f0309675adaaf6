"""``sonivex compare``: two scans of one part, their offset registered, their change."""

from __future__ import annotations

import json

import click
import numpy as np

from ..comparison import compare as compare_scans
from .defects import region_option, roi_of, threshold_of
from .gating import (
    GateOptions,
    KindOptions,
    gate_options,
    kind_options,
    measure_of,
    open_for_pictures,
)
from .png import colorize, write_png
from .text import echo, shown

__all__ = ["compare"]


@click.command(
    epilog="""\b
Examples:
  sonivex compare before.h5sam after.h5sam --gate 300 500 --follow 50 --threshold 50%
  sonivex compare before.h5sam after.h5sam --gate 300 500 --follow 50 --threshold otsu \\
      --roi die.json --json -o difference.png"""
)
@click.argument("before", type=click.Path(dir_okay=False))
@click.argument("after", type=click.Path(dir_okay=False))
@gate_options
@kind_options
@click.option("--threshold", required=True, metavar="T", help="As for sonivex defects.")
@click.option("--below", is_flag=True, help="Defects are below --threshold instead.")
@region_option
@click.option(
    "-o",
    "--output",
    default=None,
    type=click.Path(dir_okay=False),
    help="A PNG of the difference (after, registered, minus before; diverging map).",
)
@click.option("--json", "as_json", is_flag=True, help="Print one JSON object.")
def compare(
    before: str,
    after: str,
    threshold: str,
    below: bool,
    roi: str | None,
    output: str | None,
    as_json: bool,
    gate: GateOptions,
    kind: KindOptions,
) -> None:
    """Compare two scans of one part: the lateral offset of AFTER against BEFORE
    (phase correlation of their C-scans, to 1/100 of an A-scan), their difference and the
    change of the defects of the region."""
    if output is not None and not output.lower().endswith(".png"):
        raise click.UsageError(f"the output {output!r} must be a .png file")
    if kind.frequency_hz is not None:
        raise click.UsageError("compare takes a --kind, not --frequency")
    first, second = open_for_pictures(before), open_for_pictures(after)
    measure = measure_of(first, gate, kind)  # --frequency is refused above
    region = roi_of(roi)
    result = compare_scans(
        first,
        second,
        measure.gate,
        kind=measure.kind,
        level=measure.level,
        threshold=threshold_of(threshold, measure),
        above=not below,
        regions=None if region is None else [region],
    )
    summary = result.summary()
    if output is not None:
        d = result.difference
        finite = d[np.isfinite(d)]
        m = float(np.abs(finite).max()) if finite.size else 0.0
        write_png(output, colorize(d, "diverging", (-m, m)))
    if as_json:
        click.echo(json.dumps({"before": before, "after": after, **summary}, indent=2))
        return
    r = result.registration
    where = (
        ""
        if summary["offset_x_mm"] is None
        else (f" ({summary['offset_x_mm']:.4g} mm, {summary['offset_y_mm']:.4g} mm)")
    )
    echo(
        f"{shown(after)} against {shown(before)}: offset {r.cols:.2f} columns, "
        f"{r.lines:.2f} lines{where}; correlation peak {r.peak:.3f}"
    )
    for row in summary["regions"]:
        change = "-" if row["change_percent"] is None else f"{row['change_percent']:+.3g}"
        echo(
            f"  {shown(row['name'])}: {row['before_count']} -> {row['after_count']} defect(s), "
            f"{100 * (row['before_share'] or 0):.3g} % -> {100 * (row['after_share'] or 0):.3g} % "
            f"({change} points)"
        )
    if output is not None:
        echo(f"wrote {output}")
