"""``sonivex report``: areas beyond a threshold of a gated C-scan, per class and for the grid.

Only measured A-scans are counted, and the report says how many were not:
an A-scan whose surface echo was not found has no value, and counting it as
clean would make a bad part look good. When more of any region than
``--max-unmeasured`` is unmeasured, the report is incomplete: a line under the
table, ``"complete": false`` in ``--json``, and exit status 3.
"""

from __future__ import annotations

import json
from typing import Any

import click
from rich.console import Console
from rich.table import Table
from rich.text import Text

from .gating import (
    GateOptions,
    KindOptions,
    UnitOptions,
    Measure,
    gate_options,
    kind_options,
    measure_of,
    open_for_pictures,
    unit_options,
)
from ..regions import load_regions
from .info import strict_json
from .options import quiet_option, roi_option
from .progress import byte_progress
from .text import number, percent, shown

__all__ = ["EXIT_INCOMPLETE", "MAX_UNMEASURED", "incomplete_regions", "report", "report_of"]

#: Exit status of a report with more unmeasured A-scans than --max-unmeasured allows.
EXIT_INCOMPLETE = 3
#: Default --max-unmeasured, in percent of a region's A-scans.
MAX_UNMEASURED = 0.5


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


def incomplete_regions(regions: list[dict[str, Any]], max_share: float) -> list[str]:
    """The regions more of whose A-scans than ``max_share`` (a fraction) were not measured."""
    return [
        r["region"]
        for r in regions
        if r["unmeasured_share"] is not None and r["unmeasured_share"] > max_share
    ]


def report_of(
    path: str,
    measure: Measure,
    threshold: float,
    above: bool,
    regions: list[dict[str, Any]],
    max_share: float = MAX_UNMEASURED / 100,
) -> dict[str, Any]:
    """What ``report --json`` prints for one file."""
    incomplete = incomplete_regions(regions, max_share)
    whole = regions[0]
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
        "complete": not incomplete,
        "incomplete_regions": incomplete,
        "max_unmeasured_share": max_share,
        "measured_pixels": whole["measured_pixels"],
        "unmeasured_pixels": whole["unmeasured_pixels"],
        "unmeasured_share": whole["unmeasured_share"],
        "regions": regions,
    }


def _area(value: float | None) -> str:
    return "-" if value is None else f"{value:.4g}"


def _table(
    path: str,
    measure: Measure,
    threshold: float,
    above: bool,
    regions: list[dict[str, Any]],
    incomplete: list[str],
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
    headings = (
        "label",
        "A-scans",
        "mm²",
        "measured",
        "unmeasured",
        "% unmeasured",
        "selected",
        "selected mm²",
        "% of measured",
    )
    for heading in headings:
        table.add_column(heading, justify="right", no_wrap=True)
    for r in regions:
        fraction = "-" if r["fraction"] is None else f"{100 * r['fraction']:.2f}"
        if r["region"] in incomplete:
            fraction += " !"  # of too few of the region's A-scans to stand for it
        share = "-" if r["unmeasured_share"] is None else percent(r["unmeasured_share"])
        table.add_row(
            Text(shown(r["region"])),
            "" if r["label"] is None else str(r["label"]),
            number(r["pixels"]),
            _area(r["area_mm2"]),
            number(r["measured_pixels"]),
            number(r["unmeasured_pixels"]),
            share,
            number(r["selected_pixels"]),
            _area(r["selected_area_mm2"]),
            fraction,
        )
    return table


def _verdict(
    measure: Measure, regions: list[dict[str, Any]], max_share: float, incomplete: list[str]
) -> list[str]:
    """The lines under the table: how much was measured, and whether that is enough."""
    whole = regions[0]
    share = whole["unmeasured_share"]
    counted = (
        f"{number(whole['unmeasured_pixels'])} of {number(whole['pixels'])} A-scans "
        f"({percent(share or 0.0)} %) not measured"
    )
    if not incomplete:
        return [f"complete: {counted} (at most {percent(max_share)} % per region)"]
    where = ", ".join(shown(name) for name in incomplete)
    return [
        f"INCOMPLETE: {counted}; over {percent(max_share)} % in (marked !): {where}",
        f"not measured where {measure.unmeasured_reason()};",
        "the percentages are of the measured A-scans only",
    ]


@click.command(
    epilog="""\b
Examples:
  sonivex report part.h5sam --gate 150 450 --follow 40 --kind absmax --threshold 64
  sonivex report part.h5sam --gate 150 450 --follow 40 --kind polarity --level 20 \\
      --threshold 0 --below                  # inverted echoes: disbonds
  sonivex report part.h5sam --gate 150 450 --follow 40 --threshold 64 --json
  sonivex report part.h5sam --gate 150 450 --follow 50% --threshold 50%
  sonivex report part.h5sam --gate 150 450 --follow 40 --threshold 64 --roi die.json
  sonivex report part.h5sam --gate 0 400 --follow 40 --kind tof --velocity 2900 \\
      --threshold 150 --below                # echoes less than 150 µm deep

  sonivex report tray/ --html out/ --criteria die_attach.toml   # every part, HTML
  sonivex report tray/ --html out/ --criteria die_attach.toml --roi die.json
  sonivex report tray/ --pdf tray.pdf --criteria die_attach.toml   # one PDF

Exit status: 0, 3 when the report is incomplete (see --max-unmeasured), 1 for
an error, 2 for a misused option; with --html or --pdf 4 when a part failed its
criteria."""
)
@click.argument("files", nargs=-1, required=True, type=click.Path(), metavar="FILE...")
@gate_options
@kind_options
@unit_options
@click.option(
    "--threshold",
    default=None,
    type=str,
    metavar="T",
    help="Pixels whose value is at least this are selected (voids and disbonds reflect "
    "strongly): a number in the unit of the values (the kind's, or % FSH with --fsh, µm "
    "with --velocity), or for amplitudes a percentage of full screen height (50% is 64 "
    "sample units).",
)
@click.option("--below", is_flag=True, help="Select values below --threshold instead.")
@click.option(
    "--json",
    "as_json",
    is_flag=True,
    help="Print one strict JSON object (areas null where the resolution is not "
    "known, the gate null for the whole A-scan).",
)
@click.option(
    "--max-unmeasured",
    type=click.FloatRange(0, 100),
    default=MAX_UNMEASURED,
    show_default=True,
    metavar="PERCENT",
    help="The report is incomplete (exit status 3) when more than PERCENT of the A-scans "
    "of the grid or of a region were not measured.",
)
@roi_option(
    "A row for each after the classes; with --html or --pdf they replace the criteria's "
    "regions of the same names, and every measure's defects are found in each."
)
@click.option(
    "--html",
    "html_dir",
    default=None,
    type=click.Path(file_okay=False),
    metavar="OUT",
    help="Instead: an HTML report of every part of FILE... (files and directories of "
    ".h5sam files) in the directory OUT, judged by --criteria (pictures with the defects "
    "outlined, the defect tables, the verdicts, a summary of the tray).",
)
@click.option(
    "--pdf",
    "pdf_path",
    default=None,
    type=click.Path(dir_okay=False),
    metavar="OUT.pdf",
    help="The same report of every part of FILE... as one PDF (a page for the tray's "
    "summary, then a page per part), with or without --html; needs the pdf extra: "
    'python -m pip install "sonivex[pdf]".',
)
@click.option(
    "--criteria",
    "criteria_path",
    default=None,
    type=click.Path(dir_okay=False),
    metavar="FILE",
    help="The criteria file (TOML) of --html: measures, regions and rules.",
)
@click.option(
    "--workers",
    type=click.IntRange(1, 64),
    default=None,
    help="Parts processed at once by --html [default: up to 4].",
)
@quiet_option
def report(
    files: tuple[str, ...],
    gate: GateOptions,
    kind: KindOptions,
    units: UnitOptions,
    threshold: str | None,
    below: bool,
    as_json: bool,
    max_unmeasured: float,
    roi: str | None,
    html_dir: str | None,
    pdf_path: str | None,
    criteria_path: str | None,
    workers: int | None,
    quiet: bool,
) -> int:
    """Areas of a gated C-scan beyond a threshold, per class and for the whole grid.

    For the whole grid and every class of the labels (unlabeled included):
    A-scans (pixels), their area in mm² (from resolution_um), those measured
    and not measured (no surface echo found, the gate outside the A-scan, for
    polarity and crossing no echo reaching the level) and the unmeasured
    share, those selected by --threshold and their area, and the selected
    fraction of the measured ones: the void or disbond percentage of a die
    attach, say. A line under the table says whether the report is complete:
    with more unmeasured A-scans than --max-unmeasured in the grid or a
    region, it is INCOMPLETE and the exit status is 3. The scan is read block
    by block (memory near one block).

    With --html OUT (or --pdf OUT.pdf) and --criteria: the report of a tray of
    parts instead.
    """
    if html_dir is not None or pdf_path is not None:
        from .tray import tray_report

        return tray_report(files, html_dir, pdf_path, criteria_path, workers, quiet, roi)
    if len(files) != 1:
        raise click.UsageError("one FILE, or --html for several")
    (file,) = files
    if threshold is None:
        raise click.MissingParameter(param_hint="'--threshold'", param_type="option")
    rois = [] if roi is None else load_regions(roi)  # a bad file said before any read
    scan = open_for_pictures(file)
    measure = measure_of(scan, gate, kind, units)
    limit = measure.threshold(threshold)
    max_share = max_unmeasured / 100
    for region in rois:  # in mm without a resolution, a mask of another grid: said now
        region.mask(scan.shape, scan.resolution_um)
    with byte_progress("reading samples", quiet=quiet, transient=True) as progress:
        measured = measure.compute(scan, progress)
    regions = scan.region_report(measured, limit, above=not below, regions=rois)
    incomplete = incomplete_regions(regions, max_share)
    if as_json:
        document = report_of(file, measure, limit, not below, regions, max_share)
        cleaned, _ = strict_json(document)
        click.echo(json.dumps(cleaned, indent=2, allow_nan=False))
    else:
        # Not narrower than the table when printed to a file or a pipe (Rich assumes 80).
        console = Console()
        console.width = max(console.width, 120)
        console.print(_table(file, measure, limit, not below, regions, incomplete))
        for line in _verdict(measure, regions, max_share, incomplete):
            console.print(Text(line))
    return EXIT_INCOMPLETE if incomplete else 0
