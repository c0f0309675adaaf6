"""``sonivex report DIR_OR_FILES... --html OUT --pdf OUT.pdf --criteria C``: the tray's
report, as HTML, PDF or both."""

from __future__ import annotations

import os
from collections.abc import Sequence

import click

from ..criteria import load_criteria
from ..regions import load_regions
from ..tray import parts_of, write_report
from .app import fail
from .output import reporting_interruption
from .progress import stderr
from .text import echo

__all__ = ["tray_report"]

#: Exit status of a tray with a part that failed its criteria (3: incomplete, as report's).
EXIT_FAILED = 4


def tray_report(
    inputs: Sequence[str],
    target: str | None,
    pdf: str | None,
    criteria_path: str | None,
    workers: int | None,
    quiet: bool,
    roi: str | None = None,
) -> int:
    """Writes the report; its exit status: 0 every part passed, 4 one failed, 3 one could
    not be judged (and none failed)."""
    if criteria_path is None:
        raise click.UsageError(
            f"{'--html' if target is not None else '--pdf'} needs --criteria FILE (how defects are found and judged; see sonivex.criteria)"
        )
    criteria = load_criteria(criteria_path)
    if roi is not None:
        criteria = criteria.with_regions(load_regions(roi))
    parts = parts_of(inputs)
    console = stderr()

    def progress(done: int, total: int) -> None:
        if not quiet and console.is_interactive:
            console.print(f"parts: {done}/{total}", end="\r")

    written = [] if target is None else [os.path.join(target, "index.html")]
    written += [] if pdf is None else [pdf]
    with reporting_interruption(" and ".join([t for t in (target, pdf) if t is not None])):
        try:
            reports = write_report(
                parts, criteria, html=target, pdf=pdf, workers=workers, progress=progress
            )
        except ModuleNotFoundError as error:  # the pdf extra is missing
            fail(str(error))
    outcomes = [r.verdict["verdict"] for r in reports]
    counts = {o: outcomes.count(o) for o in ("pass", "fail", "incomplete")}
    echo(
        f"wrote {' and '.join(written)}: {len(reports)} part(s), "
        f"{counts['pass']} pass, {counts['fail']} fail, {counts['incomplete']} incomplete"
    )
    return EXIT_FAILED if counts["fail"] else 3 if counts["incomplete"] else 0
