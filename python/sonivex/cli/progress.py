"""Progress bars of the long commands, driven by the ``progress`` callbacks of :mod:`sonivex.io`."""

from __future__ import annotations

import bisect
import itertools
from collections.abc import Iterator, Sequence
from contextlib import contextmanager

from rich.console import Console
from rich.progress import (
    BarColumn,
    DownloadColumn,
    Progress,
    ProgressColumn,
    Task,
    TextColumn,
    TimeRemainingColumn,
    TransferSpeedColumn,
)
from rich.text import Text

from .._files import ProgressCallback

__all__ = ["byte_progress", "stderr"]


def stderr() -> Console:
    """The console of bars and notes: stderr, so that stdout stays the command's output."""
    return Console(stderr=True)


class FilesColumn(ProgressColumn):
    """Files done of all, from the bytes done and each file's size in input order."""

    def __init__(self, sizes: Sequence[int]) -> None:
        super().__init__()
        self._ends = list(itertools.accumulate(sizes))

    def render(self, task: Task) -> Text:
        done = bisect.bisect_right(self._ends, int(task.completed))
        return Text(f"{done}/{len(self._ends)} files", style="progress.download")


@contextmanager
def byte_progress(
    description: str,
    *,
    working: str | None = None,
    quiet: bool = False,
    file_sizes: Sequence[int] | None = None,
    transient: bool = False,
) -> Iterator[ProgressCallback | None]:
    """A bar for one operation reporting ``(done, total)`` in bytes; yields its callback.

    Until the first report the bar shows ``description`` without a total (the
    operation is still finding out how much there is to do), then
    ``working`` when given. With ``file_sizes`` (bytes of each input, in the
    order they are processed) it also shows the files done. ``quiet``, or a
    stderr that is not an interactive terminal (a log file, a pipe), yields
    None: no bar at all.
    """
    console = stderr()
    if quiet or not console.is_interactive:
        yield None
        return
    columns: list[ProgressColumn] = [TextColumn("{task.description}", markup=False), BarColumn()]
    if file_sizes is not None:
        columns.append(FilesColumn(file_sizes))
    columns += [DownloadColumn(binary_units=True), TransferSpeedColumn(), TimeRemainingColumn()]
    with Progress(*columns, console=console, transient=transient) as bar:
        task = bar.add_task(description, total=None)

        def report(done: int, total: int) -> None:
            bar.update(
                task,
                completed=done,
                total=total,
                description=working if working is not None else description,
            )

        try:
            yield report
        except BaseException:
            # A failed or interrupted operation leaves its error, not a stale bar.
            bar.live.transient = True
            raise
