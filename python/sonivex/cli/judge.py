"""``sonivex judge``: pass or fail of each part against a criteria file."""

from __future__ import annotations

import json
from pathlib import Path

import click

from ..criteria import judge as judge_part
from ..criteria import load_criteria
from .gating import open_for_pictures
from .text import echo, shown
from .tray import EXIT_FAILED

__all__ = ["judge"]


@click.command(
    epilog="""\b
Examples:
  sonivex judge part.h5sam --criteria die_attach.toml
  sonivex judge tray/*.h5sam --criteria die_attach.toml --json
  sonivex judge after.h5sam --before before.h5sam --criteria reflow.toml

Exit status: 0 every part passed, 4 a part failed, 3 a part could not be
judged (and none failed), 1 for an error, 2 for a misused option."""
)
@click.argument("files", nargs=-1, required=True, type=click.Path(dir_okay=False))
@click.option(
    "--criteria",
    "criteria_path",
    required=True,
    type=click.Path(dir_okay=False),
    metavar="FILE",
    help="The criteria file (TOML): measures, regions and rules (see sonivex.criteria).",
)
@click.option(
    "--before",
    "before",
    multiple=True,
    type=click.Path(),
    metavar="PATH",
    help="The earlier scan of each part, for the change rules: once per FILE in order, "
    "or a directory holding scans of the same file names.",
)
@click.option("--json", "as_json", is_flag=True, help="Print one JSON list, a verdict per part.")
def judge(
    files: tuple[str, ...], criteria_path: str, before: tuple[str, ...], as_json: bool
) -> int:
    """Judge each .h5sam FILE against the criteria: PASS, FAIL or INCOMPLETE, with the
    reasons.

    Every gate of the criteria is measured in one pass over the file; the
    defects of each region are found and each rule checked. A region with more
    unmeasured A-scans than the criteria allow, or a change rule without an
    earlier scan, gives no pass: the part is INCOMPLETE.
    """
    criteria = load_criteria(criteria_path)
    if len(before) == 1 and Path(before[0]).is_dir():
        earlier: list[str | None] = [str(Path(before[0]) / Path(f).name) for f in files]
    elif before and len(before) != len(files):
        raise click.UsageError(f"--before given {len(before)} times for {len(files)} FILE(s)")
    else:
        earlier = list(before) if before else [None] * len(files)
    results = []
    for path, old in zip(files, earlier, strict=True):
        scan = open_for_pictures(path)
        verdict = judge_part(scan, criteria, before=None if old is None else open_for_pictures(old))
        part = scan.header.cellid or Path(path).stem
        results.append({"path": path, "part": part, **verdict.to_dict()})
        if not as_json:
            echo(f"{shown(path)}: {verdict.outcome.upper()} ({shown(part)})")
            for reason in verdict.reasons:
                echo(f"  {shown(reason)}")
    if as_json:
        click.echo(json.dumps(results, indent=2, allow_nan=False))
    outcomes = {r["verdict"] for r in results}
    return EXIT_FAILED if "fail" in outcomes else 3 if "incomplete" in outcomes else 0
