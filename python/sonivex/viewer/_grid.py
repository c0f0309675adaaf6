"""Work over the whole grid, shared by every page of one viewer.

A gated C-scan needs every sample of the gate, so it is one pass over all rows
in file order (block by block: bounded memory, progress, interruptible), and
that pass computes every kind the page offers at once, so switching kinds
costs nothing. The last few gates are kept.

A pass over a large file takes about as long as inflating every stored chunk
once. Before the first one, a coarse C-scan from the A-scans of a few evenly
spaced grid lines (a 32nd of the grid at most) shows within a
fraction of that, marked as coarse.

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

from ._source import Gate, Images, Samples, ScanSource, Source

#: Gates whose C-scans are kept.
GATES_KEPT: Final = 4
#: Default memory budget of the coarse column B-scans.
PREVIEW_BUDGET_BYTES: Final = 256 << 20
#: Grids of more samples than this get a coarse C-scan before their first pass.
COARSE_FROM_BYTES: Final = 256 << 20
# Lines of a coarse C-scan: at most this many, and at most a 32nd of the grid (on a
# 1500-line file of 1 MiB chunks a 16th took most of a second to read).
_COARSE_LINES: Final = 128
_COARSE_SHARE = 32
# Lines per read of an exact column B-scan from a file: each read is short, so the
# column can be abandoned soon after the position changes.
_COLUMN_BATCH_LINES: Final = 32


class Cancelled(Exception):  # noqa: N818 - superseded work, not an error
    """The work was superseded (a newer gate or position) and abandoned."""


@dataclass(frozen=True)
class ColumnPreview:
    """Coarse B-scan of one column: ``values[i]`` is the A-scan of line ``i * line_step``."""

    values: Samples
    line_step: int


def preview_line_step(nlines: int, cols: int, scanlen: int, itemsize: int, budget: int) -> int:
    """The smallest line step whose coarse column B-scans fit in ``budget`` bytes."""
    lines_kept = max(1, budget // max(1, cols * scanlen * itemsize))
    return max(1, -(-nlines // lines_kept))


def coarse_line_step(nlines: int) -> int:
    """The line step of a coarse C-scan: at most 128 lines, at most every 32nd."""
    return max(_COARSE_SHARE, -(-nlines // _COARSE_LINES))


class GridCache:
    """Gated C-scans (every kind per pass) and coarse column B-scans of one source."""

    def __init__(self, source: Source, *, preview_budget: int = PREVIEW_BUDGET_BYTES) -> None:
        self.source = source
        self._lock = threading.Lock()
        self._pass_lock = threading.Lock()
        self._images: OrderedDict[Gate, Images] = OrderedDict()
        self._preview: Samples | None = None
        self._preview_budget = preview_budget
        self.line_step = 1

    @property
    def wants_coarse(self) -> bool:
        """Whether a first pass is slow enough (a large file) to show a coarse C-scan first."""
        source = self.source
        itemsize = 1 if isinstance(source, ScanSource) else 4
        return (
            not source.cheap_random_access
            and len(source) * source.scanlen * itemsize > COARSE_FROM_BYTES
        )

    def cached_images(self, gate: Gate) -> Images | None:
        with self._lock:
            images = self._images.get(gate)
            if images is not None:
                self._images.move_to_end(gate)
            return images

    def images(
        self, gate: Gate, progress: Callable[[float], None], cancelled: Callable[[], bool]
    ) -> Images:
        """The C-scans of ``gate`` of every kind, each (nlines, cols).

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

    def coarse_images(self, gate: Gate) -> tuple[Images, int]:
        """C-scans from every ``step``-th grid line only, each line standing for the lines
        up to the next: (images (nlines, cols), step)."""
        source = self.source
        step = coarse_line_step(source.nlines)
        lines = np.arange(0, source.nlines, step, dtype=np.int64)
        rows = (lines[:, None] * source.cols + np.arange(source.cols)).reshape(-1)
        read = source.coarse_rows if isinstance(source, ScanSource) else source.take
        images = source.block_images(read(rows), gate)
        out = {
            kind: np.repeat(values.reshape(len(lines), source.cols), step, axis=0)[: source.nlines]
            for kind, values in images.items()
        }
        return out, step

    def _pass(
        self, gate: Gate, progress: Callable[[float], None], cancelled: Callable[[], bool]
    ) -> Images:
        source = self.source
        n = len(source)
        keep_preview = self._preview is None and not source.cheap_random_access
        out: dict[str, npt.NDArray[np.generic]] = {}
        preview: Samples | None = None
        for start, block in source.blocks():
            if cancelled():
                raise Cancelled
            images = source.block_images(block, gate)
            for kind, values in images.items():
                if kind not in out:
                    out[kind] = np.empty(n, values.dtype)
                out[kind][start : start + block.shape[0]] = values
            if keep_preview:
                preview = self._keep_preview(preview, start, block)
            progress((start + block.shape[0]) / max(n, 1))
        if keep_preview and preview is not None:
            with self._lock:
                self._preview = preview
        shape = (source.nlines, source.cols)
        return {kind: values.reshape(shape) for kind, values in out.items()}

    def _keep_preview(self, preview: Samples | None, start: int, block: Samples) -> Samples:
        source = self.source
        if preview is None:
            self.line_step = preview_line_step(
                source.nlines,
                source.cols,
                source.scanlen,
                block.dtype.itemsize,
                self._preview_budget,
            )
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
            parts.append(source.take(rows[first : first + _COLUMN_BATCH_LINES]))
        return np.concatenate(parts)

    def line(self, line: int) -> Samples:
        """The B-scan of grid line ``line``: (cols, scanlen)."""
        cols = self.source.cols
        return self.source.rows(line * cols, (line + 1) * cols)
