"""The page's position: picked on the C-scan or a B-scan, its A-scan and the B-scans
through it, read on the viewer's workers."""

from __future__ import annotations

import math
from collections.abc import Callable
from functools import partial
from typing import Any, Final

import numpy as np
import numpy.typing as npt

from ._grid import ColumnPreview, GridCache
from ._layout import PageLayout, ordinal, set_title
from ._source import Samples

# A full column read from a file starts this long after the position's answer (ms).
_COLUMN_READ_DELAY_MS: Final = 100


class PositionView(PageLayout):
    """The position of a page, its A-scan and B-scans (see the module)."""

    # The position.
    def _position(self) -> tuple[int, int]:
        d = self.pick.data
        return int(d["line"][0]), int(d["col"][0])

    @staticmethod
    def _grid_position(data: Any) -> tuple[int, int] | None:
        """(line, col) of a position the page sent, or None when it is not one."""
        try:
            line, col = float(data["line"][0]), float(data["col"][0])
        except (KeyError, IndexError, TypeError, ValueError):
            return None
        if not (math.isfinite(line) and math.isfinite(col)):
            return None
        return int(line), int(col)

    def _picked(self, old: Any, new: Any) -> None:
        position = self._grid_position(new)
        if position is None:  # only a tampered page sends one: answered, and the old kept
            self._set_status(f"not a grid position: {str(new)[:80]}")
            if self._grid_position(old) is not None:
                self.pick.data = old
            return
        self._select(*position)

    def _select(self, line: int, col: int) -> None:
        src = self.source
        inside = min(max(line, 0), src.nlines - 1), min(max(col, 0), src.cols - 1)
        if inside != (line, col):  # a click beside a B-scan: its nearest position
            self.pick.data = {"line": [inside[0]], "col": [inside[1]]}
            return
        self.line_bscan.marker.location = col
        self.column_bscan.marker.location = line
        self._request_position(line, col)

    def _request_position(self, line: int, col: int) -> None:
        grid, cube = self.grid, self.cube

        def task(cancelled: Callable[[], bool]) -> None:
            src = grid.source
            row_index = line * src.cols + col
            ascan = src.ascan(row_index)
            times = src.times(row_index)
            bline = grid.line(line)
            # In memory the column costs no more than the line: one answer.
            # From a file the coarse copy answers now and the exact read
            # follows; before the first pass has kept the coarse copies, the
            # read would compete with that pass for the same chunks and waits.
            column: Samples | ColumnPreview | None = (
                grid.column(col, cancelled) if src.cheap_random_access else grid.column_preview(col)
            )
            if cancelled():
                return
            self._later(self._position_done, cube, line, col, times, ascan, bline, column)

        self._submit("position", task)

    def _exact_column(
        self, grid: GridCache, cube: int, col: int, cancelled: Callable[[], bool]
    ) -> None:
        values = grid.column(col, cancelled)
        if not cancelled():
            self._later(self._column_done, cube, col, values)

    def _position_done(
        self,
        cube: int,
        line: int,
        col: int,
        times: npt.NDArray[np.float64],
        ascan: Samples,
        bline: Samples,
        column: Samples | ColumnPreview | None,
    ) -> None:
        if cube != self.cube or (line, col) != self._position():
            return
        self.ascan_source.data = {"t": times, "v": ascan}
        set_title(self.ascan, f"A-scan at line {line}, column {col}")
        self._line_values = bline
        self.line_bscan.show(bline)
        set_title(self.line_bscan.plot, f"B-scan along line {line}")
        if isinstance(column, ColumnPreview):
            self._column_values = (column.values, column.line_step)
            self.column_bscan.show(column.values, column.line_step)
            set_title(
                self.column_bscan.plot,
                f"B-scan along column {col} (every {ordinal(column.line_step)} line; "
                "all lines follow)",
            )
            # The full column reads a chunk per line; it starts once this
            # answer is on its way, so that its reads do not delay it.
            read = partial(self._exact_column, self.grid, cube, col)
            self.doc.add_timeout_callback(
                partial(self._submit, "column", read), _COLUMN_READ_DELAY_MS
            )
        elif column is not None:
            self._column_done(cube, col, column)
        if self._current_gate.follow is not None:
            self._show_gate_marks()

    def _column_done(self, cube: int, col: int, values: Samples) -> None:
        if cube != self.cube or col != self._position()[1]:
            return
        self._column_values = (values, 1)
        self.column_bscan.show(values)
        set_title(self.column_bscan.plot, f"B-scan along column {col}")
        if self._current_gate.follow is not None:
            self._show_gate_marks()
