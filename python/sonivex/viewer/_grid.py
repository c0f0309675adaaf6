"""Work over the whole grid, shared by every page of one viewer.

A gated C-scan needs every sample of the gate, so it is one pass over all rows
in file order (block by block: bounded memory, progress, interruptible), and
that pass computes every mode at once, so switching modes costs nothing. The
last few gates are kept.

A B-scan through a grid column needs one A-scan per line; in a file stored in
chunks of consecutive rows those rows lie in every chunk, so reading it costs
about a full pass. For such a source the first pass also keeps a coarse copy
of every column B-scan (the A-scans of every ``line_step``-th line, as many
as a memory budget allows): a column B-scan then shows at once, and the exact
one follows from a read of its rows. (Binning each kept A-scan in time, to
keep more lines, cost the pass more than its reads.)
"""

from __future__ import annotations

import threading
from collections import OrderedDict
from collections.abc import Callable
from dataclasses import dataclass
from typing import Final

import numpy as np
import numpy.typing as npt

from ._source import MODES, Gate, Images, Samples, Source

#: Gates whose C-scans are kept.
GATES_KEPT: Final = 4
#: Default memory budget of the coarse column B-scans.
PREVIEW_BUDGET_BYTES: Final = 256 << 20
# Lines per read of an exact column B-scan from a file (a stored chunk each):
# a read holds the interpreter lock, and with it the page's server, so reads
# stay short; the column can also be abandoned when the position changes.
_COLUMN_BATCH_LINES: Final = 2


class Cancelled(Exception):  # noqa: N818 - superseded work, not an error
    """The work was superseded (a newer gate or position) and abandoned."""


@dataclass(frozen=True)
class ColumnPreview:
    """Coarse B-scan of one column: ``values[i]`` is the A-scan of line ``i * line_step``."""

    values: Samples
    line_step: int


def preview_line_step(nlines: int, cols: int, scanlen: int, itemsize: int,
                      budget: int) -> int:
    """The smallest line step whose coarse column B-scans fit in ``budget`` bytes."""
    lines_kept = max(1, budget // max(1, cols * scanlen * itemsize))
    return max(1, -(-nlines // lines_kept))


class GridCache:
    """Gated C-scans (all modes per pass) and coarse column B-scans of one source."""

    def __init__(self, source: Source, *, preview_budget: int = PREVIEW_BUDGET_BYTES) -> None:
        self.source = source
        self._lock = threading.Lock()
        self._pass_lock = threading.Lock()
        self._images: OrderedDict[Gate, Images] = OrderedDict()
        self._preview: Samples | None = None
        self._preview_budget = preview_budget
        self.line_step = 1

    def cached_images(self, gate: Gate) -> Images | None:
        with self._lock:
            images = self._images.get(gate)
            if images is not None:
                self._images.move_to_end(gate)
            return images

    def images(self, gate: Gate, progress: Callable[[float], None],
               cancelled: Callable[[], bool]) -> Images:
        """The C-scans of ``gate`` in every mode, each (nlines, cols).

        Raises :class:`Cancelled` when ``cancelled()`` turns true between blocks.
        """
        with self._pass_lock:
            images = self.cached_images(gate)
            if images is None:
                images = self._pass(gate, progress, cancelled)
                with self._lock:
                    self._images[gate] = images
                    while len(self._images) > GATES_KEPT:
                        self._images.popitem(last=False)
            return images

    def _pass(self, gate: Gate, progress: Callable[[float], None],
              cancelled: Callable[[], bool]) -> Images:
        source = self.source
        n = len(source)
        keep_preview = self._preview is None and not source.cheap_random_access
        out: dict[str, npt.NDArray[np.generic]] = {}
        preview: Samples | None = None
        for start, block in source.blocks():
            if cancelled():
                raise Cancelled
            images = source.block_images(block, gate)
            for mode in MODES:
                if mode not in out:
                    out[mode] = np.empty(n, images[mode].dtype)
                out[mode][start:start + block.shape[0]] = images[mode]
            if keep_preview:
                preview = self._keep_preview(preview, start, block)
            progress((start + block.shape[0]) / max(n, 1))
        if keep_preview and preview is not None:
            with self._lock:
                self._preview = preview
        shape = (source.nlines, source.cols)
        return {mode: out[mode].reshape(shape) for mode in MODES}

    def _keep_preview(self, preview: Samples | None, start: int, block: Samples) -> Samples:
        source = self.source
        if preview is None:
            self.line_step = preview_line_step(source.nlines, source.cols, source.scanlen,
                                               block.dtype.itemsize, self._preview_budget)
            n_lines = -(-source.nlines // self.line_step)
            preview = np.zeros((source.cols, n_lines, source.scanlen), block.dtype)
        lines, cols = np.divmod(np.arange(start, start + block.shape[0]), source.cols)
        kept = lines % self.line_step == 0
        if kept.any():
            preview[cols[kept], lines[kept] // self.line_step] = block[kept]
        return preview

    def column_preview(self, col: int) -> ColumnPreview | None:
        """The coarse B-scan of column ``col``, once the first pass has kept them."""
        with self._lock:
            if self._preview is None:
                return None
            return ColumnPreview(self._preview[col], self.line_step)

    def column(self, col: int, cancelled: Callable[[], bool]) -> Samples:
        """The exact B-scan of column ``col``: one A-scan per line, (nlines, scanlen)."""
        source = self.source
        rows = col + source.cols * np.arange(source.nlines, dtype=np.int64)
        if source.cheap_random_access:
            return source.take(rows)
        parts = []
        for first in range(0, source.nlines, _COLUMN_BATCH_LINES):
            if cancelled():
                raise Cancelled
            parts.append(source.take(rows[first:first + _COLUMN_BATCH_LINES]))
        return np.concatenate(parts)

    def line(self, line: int) -> Samples:
        """The B-scan of grid line ``line``: (cols, scanlen)."""
        cols = self.source.cols
        return self.source.rows(line * cols, (line + 1) * cols)
