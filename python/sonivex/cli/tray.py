"""``sonivex report DIR_OR_FILES... --html OUT --criteria C``: the tray's HTML report."""

from __future__ import annotations

import os
from collections.abc import Sequence

import click

from ..criteria import load_criteria
from ..tray import parts_of, write_html_report
from .output import reporting_interruption
from .progress import stderr
from .text import echo

__all__ = ["tray_report"]

#: Exit status of a tray with a part that failed its criteria (3: incomplete, as report's).
EXIT_FAILED = 4


def tray_report(
    inputs: Sequence[str], target: str, criteria_path: str | None, workers: int | None, quiet: bool
) -> int:
    """Writes the report; its exit status: 0 every part passed, 4 one failed, 3 one could
    not be judged (and none failed)."""
    if criteria_path is None:
        raise click.UsageError(
            "--html needs --criteria FILE (how defects are found and judged; see sonivex.criteria)"
        )
    criteria = load_criteria(criteria_path)
    parts = parts_of(inputs)
    console = stderr()

    def progress(done: int, total: int) -> None:
        if not quiet and console.is_interactive:
            console.print(f"parts: {done}/{total}", end="\r")

    with reporting_interruption(target):
        reports = write_html_report(parts, target, criteria, workers=workers, progress=progress)
    outcomes = [r.verdict["verdict"] for r in reports]
    counts = {o: outcomes.count(o) for o in ("pass", "fail", "incomplete")}
    echo(
        f"wrote {os.path.join(target, 'index.html')}: {len(reports)} part(s), "
        f"{counts['pass']} pass, {counts['fail']} fail, {counts['incomplete']} incomplete"
    )
    return EXIT_FAILED if counts["fail"] else 3 if counts["incomplete"] else 0
