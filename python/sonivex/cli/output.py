"""What a command that writes a file reports when Ctrl-C stops it."""

from __future__ import annotations

import os
from collections.abc import Iterator
from contextlib import contextmanager

from .app import Interrupted

__all__ = ["reporting_interruption"]


def _identity(path: str) -> tuple[int, int, int] | None:
    """What tells a replaced file from the one that was there: device, inode, change time."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_dev, st.st_ino, st.st_ctime_ns


@contextmanager
def reporting_interruption(output: str) -> Iterator[None]:
    """Turns Ctrl-C during the writing of ``output`` into :class:`Interrupted` saying what
    became of ``output``: left as it was, not written, or (a signal that arrives as the
    complete file is renamed into place is seen only after it) just written."""
    before = _identity(output)
    try:
        yield
    except KeyboardInterrupt:
        after = _identity(output)
        left = (
            "had just been written"
            if after != before
            else "was left as it was"
            if before is not None
            else "was not written"
        )
        raise Interrupted(f"interrupted; {output} {left}") from None
