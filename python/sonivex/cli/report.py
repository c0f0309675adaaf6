"""``sonivex report``: areas beyond a threshold of a gated C-scan, per class and for the grid."""

from __future__ import annotations

import json
from typing import Any

import click
from rich.console import Console
from rich.table import Table
from rich.text import Text

from .gating import Measure, gate_options, kind_options, measure_of, open_for_pictures
from .info import strict_json
from .options import quiet_option
from .progress import byte_progress
from .text import number, shown

__all__ = ["report", "report_of"]


def _gate_json(measure: Measure) -> dict[str, Any] | None:
    gate = measure.gate
    if gate is None or measure.whole:
        return None
    f = gate.follow
    follow = (
        None
        if f is None
        else {
            "threshold": f.threshold,
            "polarity": f.polarity,
            "edge": f.edge,
            "search_ns": None if f.search is None else list(f.search),
        }
    )
    return {"start_ns": gate.start_ns, "end_ns": gate.end_ns, "follow": follow}


def report_of(
    path: str, measure: Measure, threshold: float, above: bool, regions: list[dict[str, Any]]
) -> dict[str, Any]:
    """What ``report --json`` prints for one file."""
    return {
        "path": path,
        "measure": measure.name,
        "unit": measure.unit,
        "kind": None if measure.frequency_hz is not None else measure.kind,
        "frequency_hz": measure.frequency_hz,
        "level": measure.level,
        "gate": _gate_json(measure),
        "threshold": threshold,
        "selected": "above" if above else "below",
        "regions": regions,
    }


def _area(value: float | None) -> str:
    return "-" if value is None else f"{value:.4g}"


def _table(
    path: str, measure: Measure, threshold: float, above: bool, regions: list[dict[str, Any]]
) -> Table:
    sign = ">=" if above else "<"
    unit = f" {measure.unit}" if measure.unit else ""
    title = (
        f"{shown(path)}: {measure.name} over {measure.gate_text()}; selected: "
        f"{sign} {threshold:g}{unit}"
    )
    # Text, not str: Rich would read "[bold]" in a class name from the file as markup.
    table = Table(title=Text(title), title_justify="left", box=None, padding=(0, 1))
    table.add_column("region", overflow="fold")
    for heading in ("label", "A-scans", "mm²", "valid", "selected", "selected mm²", "% of valid"):
        table.add_column(heading, justify="right", no_wrap=True)
    for r in regions:
        fraction = "-" if r["fraction"] is None else f"{100 * r['fraction']:.2f}"
        table.add_row(
            Text(shown(r["region"])),
            "" if r["label"] is None else str(r["label"]),
            number(r["pixels"]),
            _area(r["area_mm2"]),
            number(r["valid_pixels"]),
            number(r["selected_pixels"]),
            _area(r["selected_area_mm2"]),
            fraction,
        )
    return table


@click.command(
    epilog="""\b
Examples:
  sonivex report part.h5sam --gate 150 450 --follow 40 --kind absmax --threshold 64
  sonivex report part.h5sam --gate 150 450 --follow 40 --kind polarity --level 20 \\
      --threshold 0 --below                  # inverted echoes: disbonds
  sonivex report part.h5sam --gate 150 450 --follow 40 --threshold 64 --json"""
)
@click.argument("file", type=click.Path(dir_okay=False))
@gate_options
@kind_options
@click.option(
    "--threshold",
    required=True,
    type=float,
    help="Pixels whose value is at least this (in the kind's unit) are selected: "
    "voids and disbonds reflect strongly.",
)
@click.option("--below", is_flag=True, help="Select values below --threshold instead.")
@click.option(
    "--json",
    "as_json",
    is_flag=True,
    help="Print one strict JSON object (areas null where the resolution is not "
    "known, the gate null for the whole A-scan).",
)
@quiet_option
def report(
    file: str,
    gate_ns: tuple[float, float] | None,
    follow: float | None,
    follow_polarity: str,
    follow_edge: str,
    search: tuple[float, float] | None,
    kind: str | None,
    mode: str | None,
    level: float | None,
    frequency_hz: float | None,
    threshold: float,
    below: bool,
    as_json: bool,
    quiet: bool,
) -> None:
    """Areas of a gated C-scan beyond a threshold, per class and for the whole grid.

    For the whole grid and every class of the labels (unlabeled included):
    A-scans (pixels), their area in mm² (from resolution_um), those with a
    value (not NaN), those selected by --threshold and their area, and the
    selected fraction of the valid ones: the void or disbond percentage of a
    die attach, say. The scan is read block by block (memory near one block).
    """
    scan = open_for_pictures(file)
    measure = measure_of(
        scan,
        gate_ns=gate_ns,
        follow=follow,
        follow_polarity=follow_polarity,
        follow_edge=follow_edge,
        search=search,
        kind=kind,
        mode=mode,
        level=level,
        frequency_hz=frequency_hz,
    )
    with byte_progress("reading samples", quiet=quiet, transient=True) as progress:
        values = measure.compute(scan, progress)
    regions = scan.region_report(values, threshold, above=not below)
    if as_json:
        cleaned, _ = strict_json(report_of(file, measure, threshold, not below, regions))
        click.echo(json.dumps(cleaned, indent=2, allow_nan=False))
    else:
        # Not narrower than the table when printed to a file or a pipe (Rich assumes 80).
        console = Console()
        console.width = max(console.width, 100)
        console.print(_table(file, measure, threshold, not below, regions))
