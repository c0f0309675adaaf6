"""The page's time gate: its controls (fixed, or following an interface), the C-scan
passes a new gate starts, and the gate marked on the A-scan and the B-scans."""

from __future__ import annotations

import math
import time
from collections.abc import Callable
from typing import Any, Final, cast

import numpy as np

from ..gates import Edge, Interface, Polarity
from ._layout import PageLayout, options_of, ordinal
from ._source import KINDS_SHOWN, Gate, Images

# Progress reports of a C-scan pass, at most this often (s).
_PROGRESS_PERIOD: Final = 0.25


class GateControls(PageLayout):
    """The time gate of a page (see the module)."""

    # The gate and the C-scan.
    def _set_gate_controls(self) -> None:
        """The slider and the numbers show the current gate (fixed or offsets)."""
        t0, t1, step = self._axis
        following = bool(self.follow.active)
        span = t1 - t0
        a, b = self._offsets if following else self._fixed
        if following:
            title, low, high = f"gate ({self.source.time_unit} from the interface)", -span / 2, span
        else:
            title, low, high = f"gate ({self.source.time_unit})", t0, t1
        self._updating = True
        try:
            # The page clamps the slider's values into each new start and end and sends
            # them back: the range widens to hold the old value and the new one, takes the
            # new value, then narrows, so that the value is never clamped. The last drag's
            # throttled value, still clamped, is told apart in _gate_slid.
            old_low, old_high = self.gate.start, self.gate.end
            self.gate.update(start=min(old_low, low), end=max(old_high, high))
            self.gate.update(title=title, step=step, value=(max(a, low), min(b, high)))
            self.gate.update(start=low, end=high)
            self.gate_start.value, self.gate_end.value = a, b
        finally:
            self._updating = False
        self.following.visible = following

    def _gate_slid(self, start: float, end: float) -> None:
        if self._updating:
            return
        if not (math.isfinite(start) and math.isfinite(end)):
            self._set_status(
                f"not a gate: the gate's times must be finite numbers, got {start!r} to {end!r}"
            )
            return
        # A drag's end sets the value and the throttled value together; a throttled value
        # of its own is the last drag's, clamped by the page into a new range.
        if tuple(float(v) for v in self.gate.value) != (start, end):
            return
        self._store_gate(start, end)
        self._updating = True
        try:
            self.gate_start.value, self.gate_end.value = start, end
        finally:
            self._updating = False
        self._settings_changed()

    def _gate_typed(self) -> None:
        if self._updating:
            return
        a, b = self.gate_start.value, self.gate_end.value
        if a is None or b is None or not b > a:
            self._set_status("the gate needs a start below its end")
            return
        self._store_gate(float(a), float(b))
        self._updating = True
        try:
            self.gate.value = (max(float(a), self.gate.start), min(float(b), self.gate.end))
        finally:
            self._updating = False
        self._settings_changed()

    def _store_gate(self, start: float, end: float) -> None:
        if self.follow.active:
            self._offsets = (start, end)
        else:
            self._fixed = (start, end)

    def _follow_changed(self, following: bool) -> None:
        kinds = KINDS_SHOWN + (("interface",) if following else ())
        if not following and self.mode == "interface":
            self.mode = "absmax"
        self.mode_select.update(options=options_of(kinds), value=self.mode)
        self._set_gate_controls()
        self._settings_changed()

    def _interface(self) -> Interface | None:
        """The followed interface of the controls; ValueError for bad settings."""
        if not self.follow.active:
            return None
        threshold = self.follow_threshold.value
        if threshold is None:
            raise ValueError("the interface needs a level (sample units, 0 to 128)")
        a, b = self.search_start.value, self.search_end.value
        if (a is None) != (b is None):
            raise ValueError("the search window needs both a start and an end (or neither)")
        search = None if a is None or b is None else (float(a), float(b))
        return Interface(
            float(threshold),
            polarity=cast(Polarity, self.follow_polarity.value),
            edge=cast(Edge, self.follow_edge.value),
            search=search,
        )

    def _gate_of_controls(self) -> Gate | None:
        """The gate the controls describe; None (said on the page) when they are bad."""
        try:
            follow = self._interface()
            level = self.level.value
            if level is None or not 0 < float(level) <= 128:
                raise ValueError("the level of polarity and crossing is in (0, 128] sample units")
            start, end = self._offsets if follow is not None else self._fixed
            return self.source.gate(start, end, follow, float(level))
        except ValueError as error:
            self._set_status(f"not a gate: {error}")
            return None

    def _settings_changed(self) -> None:
        if self._updating:
            return
        gate = self._gate_of_controls()
        if gate is None or gate == self._current_gate:
            return
        self._current_gate = gate
        self._show_gate_marks()
        images = self.grid.cached_images(gate)
        if images is not None:
            self._images = images
            self._show_cscan()
        else:
            self._start_pass(gate)

    def _start_pass(self, gate: Gate, *, coarse: bool = False) -> None:
        grid, cube = self.grid, self.cube
        self._set_status("computing the C-scan: 0 %")

        def task(cancelled: Callable[[], bool]) -> None:
            if coarse and grid.cached_images(gate) is None:
                images, step = grid.coarse_images(gate)
                if cancelled():
                    return
                self._later(self._coarse_done, cube, gate, images, step)
            last = [0.0]

            def progress(fraction: float) -> None:
                now = time.monotonic()
                if now - last[0] >= _PROGRESS_PERIOD:
                    last[0] = now
                    self._later(self._show_progress, fraction)

            images = grid.images(gate, progress, cancelled)
            if not cancelled():
                self._later(self._pass_done, cube, gate, images)

        self._submit("cscan", task)

    def _show_progress(self, fraction: float) -> None:
        coarse = (
            f"coarse C-scan (every {ordinal(self._coarse_step)} line) shown; "
            if self._coarse_step
            else ""
        )
        self._set_status(f"{coarse}computing the C-scan: {100 * fraction:.0f} %")

    def _coarse_done(self, cube: int, gate: Gate, images: Images, step: int) -> None:
        if cube != self.cube or gate != self._current_gate or self._images is not None:
            return
        self._images, self._coarse_step = images, step
        self._show_cscan()

    def _pass_done(self, cube: int, gate: Gate, images: Images) -> None:
        if cube != self.cube or gate != self._current_gate:
            return
        self._images, self._coarse_step = images, 0
        self._show_cscan()
        if not self.source.cheap_random_access:
            # The first pass over a file also kept the coarse column B-scans.
            self._request_position(*self._position())

    def _show_gate_marks(self) -> None:
        g, src = self._current_gate, self.source
        if g.follow is None:
            t0, _, step = self._axis
            first, last = t0 + g.start * step, t0 + g.stop * step
            self.gate_box.update(left=first, right=last, visible=True)
            for bscan in (self.line_bscan, self.column_bscan):
                bscan.gate.update(bottom=first, top=last, visible=True)
                bscan.gate_lines.data = {"xs": [], "ys": []}
            return
        for bscan in (self.line_bscan, self.column_bscan):
            bscan.gate.visible = False
        # The marks of a following gate depend on each A-scan: computed from the samples
        # shown, on a worker.
        line, col = self._position()
        values, column_values = self._line_values, self._column_values
        ascan = (
            src.rows(line * src.cols + col, line * src.cols + col + 1)
            if src.cheap_random_access
            else None
        )
        cube = self.cube

        def task(cancelled: Callable[[], bool]) -> None:
            one = (
                ascan
                if ascan is not None
                else src.rows(line * src.cols + col, line * src.cols + col + 1)
            )
            marks = (
                src.gate_times(one, g),
                None if values is None else src.gate_times(values, g),
                None
                if column_values is None
                else (src.gate_times(column_values[0], g), column_values[1]),
            )
            if not cancelled():
                self._later(self._marks_done, cube, g, (line, col), marks)

        self._submit("marks", task)

    def _marks_done(
        self, cube: int, gate: Gate, position: tuple[int, int], marks: tuple[Any, Any, Any]
    ) -> None:
        if cube != self.cube or gate != self._current_gate or position != self._position():
            return
        (start, end), along_line, along_column = marks
        if np.isfinite(start[0]):
            self.gate_box.update(left=float(start[0]), right=float(end[0]), visible=True)
        else:  # no interface in this A-scan
            self.gate_box.visible = False
        if along_line is not None:
            a, b = along_line
            self.line_bscan.show_gate_lines(a, b, 1)
        if along_column is not None:
            (a, b), step = along_column
            self.column_bscan.show_gate_lines(a, b, step)
