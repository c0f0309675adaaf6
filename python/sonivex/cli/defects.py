"""``sonivex defects``: the defects of a gated C-scan, counted and measured."""

from __future__ import annotations

import io
import json
from typing import Any

import click

from ..gates import CScan
from ..defects import HealthyMultiple, find_defects
from ..regions import Region, load_regions
from .gating import (
    GateOptions,
    KindOptions,
    gate_options,
    kind_options,
    measure_of,
    open_for_pictures,
)
from .options import roi_option
from .progress import byte_progress
from .text import echo, shown

__all__ = ["defects", "region_option", "threshold_of"]


def threshold_of(text: str, measure: Any) -> Any:
    """``otsu``, ``1.6x`` (times the healthy level), or what ``Measure.threshold`` takes."""
    word = text.strip().lower()
    if word == "otsu":
        return "otsu"
    if word.endswith("x"):
        try:
            return HealthyMultiple(float(word[:-1]))
        except ValueError:
            raise click.BadParameter(
                f"{text!r}: a multiple of the healthy level is a positive number and x (1.6x)",
                param_hint="'--threshold'",
            ) from None
    return measure.threshold(text)


#: ``--roi`` of the commands that take one region.
region_option = roi_option("One region: defects are counted inside it [default: the whole grid].")


def roi_of(path: str | None) -> Region | None:
    if path is None:
        return None
    regions = load_regions(path)
    if len(regions) != 1:
        raise ValueError(f"{path}: holds {len(regions)} regions; --roi takes one")
    return regions[0]


@click.command(
    epilog="""\b
Examples:
  sonivex defects part.h5sam --gate 300 500 --follow 50 --threshold 50%
  sonivex defects part.h5sam --gate 300 500 --follow 50 --threshold otsu --roi die.json
  sonivex defects part.h5sam --gate 300 500 --follow 50 --kind polarity \\
      --threshold 0 --below --csv > delaminations.csv"""
)
@click.argument("files", nargs=-1, required=True, type=click.Path(dir_okay=False))
@gate_options
@kind_options
@click.option(
    "--threshold",
    required=True,
    metavar="T",
    help="A value in the kind's unit, a % of full screen height (amplitudes), otsu "
    "(Otsu's split of the region's values), or Fx: F times the healthy level (the "
    "median of the region).",
)
@click.option("--below", is_flag=True, help="Defects are below --threshold instead.")
@region_option
@click.option(
    "--min-area",
    "min_area_mm2",
    type=click.FloatRange(0),
    default=0.0,
    metavar="MM2",
    help="Leave out defects smaller than this (mm²).",
)
@click.option(
    "--connectivity",
    type=click.Choice(["8", "4"]),
    default="8",
    show_default=True,
    help="A-scans sharing an edge or a corner (8) or an edge only (4) are one defect.",
)
@click.option(
    "--json", "as_json", is_flag=True, help="Print JSON: per file a summary and the table."
)
@click.option("--csv", "as_csv", is_flag=True, help="Print CSV: a line per defect, the file first.")
@click.option("-q", "--quiet", is_flag=True, help="No progress bar.")
def defects(
    files: tuple[str, ...],
    threshold: str,
    below: bool,
    roi: str | None,
    min_area_mm2: float,
    connectivity: str,
    as_json: bool,
    as_csv: bool,
    quiet: bool,
    gate: GateOptions,
    kind: KindOptions,
) -> None:
    """The defects of a gated C-scan of each .h5sam FILE: connected A-scans beyond
    --threshold, with their area (mm² and A-scans), share of the region, centroid and
    bounding box, equivalent diameter, mean time of flight and polarity."""
    if as_json and as_csv:
        raise click.UsageError("--json and --csv exclude each other")
    region = roi_of(roi)
    documents = []
    out = io.StringIO()
    for k, path in enumerate(files):
        scan = open_for_pictures(path)
        measure = measure_of(scan, gate, kind)
        limit = threshold_of(threshold, measure)
        extra: dict[str, Any] = {}
        with byte_progress("reading samples", quiet=quiet, transient=True) as progress:
            if measure.gate is not None and measure.frequency_hz is None and not measure.whole:
                # The kind, the time of flight and the sign in one pass over the samples.
                images = scan.cscans(
                    measure.gate,
                    [measure.kind, "tof", "polarity"],
                    threshold=measure.level,
                    progress=progress,
                )
                kind_of = measure.kind
                values = measure.shown(CScan(images[kind_of], images.measured[kind_of]))
                extra = {"depth": images["tof"], "polarity": images["polarity"]}
            else:
                values = measure.compute(scan, progress)
        table = find_defects(
            values,
            limit,
            above=not below,
            region=region,
            resolution_um=scan.resolution_um,
            min_area_mm2=min_area_mm2,
            connectivity=int(connectivity),
            **extra,
        )
        if as_csv:
            lines = table.to_csv().splitlines()
            if k == 0:
                out.write("file," + lines[0] + "\n")
            for line in lines[1:]:
                out.write(f"{path},{line}\n")
        elif as_json:
            documents.append({"path": path, **table.summary(), "defects": table.rows()})
        else:
            s = table.summary()
            share = "-" if s["share"] is None else f"{100 * s['share']:.3g} %"
            area = "" if s["defect_area_mm2"] is None else f", {s['defect_area_mm2']:.4g} mm²"
            echo(
                f"{shown(path)}: {s['count']} defect(s), {s['defect_pixels']} A-scans{area}, "
                f"{share} of the {'region' if region else 'grid'}'s measured A-scans "
                f"(threshold {s['threshold']:g})"
            )
            for row in table.rows()[:20]:
                where = f"line {row['line_min']}-{row['line_max']}, col {row['col_min']}-{row['col_max']}"
                size = f"{row['pixels']} A-scans" + (
                    "" if row["area_mm2"] is None else f", {row['area_mm2']:.4g} mm²"
                )
                echo(f"  #{row['id']}: {size}, {where}, polarity {row['polarity']:+d}")
            if table.count > 20:
                echo(f"  ... {table.count - 20} more (--csv or --json for all)")
    if as_csv:
        click.echo(out.getvalue(), nl=False)
    elif as_json:
        click.echo(json.dumps(documents, indent=2, allow_nan=False))
