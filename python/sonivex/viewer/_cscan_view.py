"""The page's C-scan: the grid shown (and the cube picked), its image of the kind picked,
the colour range, the class outlines and the title."""

from __future__ import annotations

import logging

import math
from typing import Any, Final, cast

import numpy as np
import numpy.typing as npt
from bokeh.models import (
    InlineStyleSheet,
    LinearAxis,
)
from bokeh.palettes import Viridis256

from .._blocks import RULE_NAMES, reduced_caption, reduction_of
from .._gate_plan import measured as measured_mask
from .._palette import DIVERGING, SIGNED_KINDS, class_color
from ..header import Header
from ._layout import PageLayout, ordinal, palette_colors, set_title
from ._source import Images

# Grids up to this many bytes get their first C-scan before the page is sent.
_SYNC_PASS_BYTES: Final = 64 << 20

_log = logging.getLogger(__name__)


def class_outlines(grid: npt.NDArray[np.int8], value: int) -> tuple[list[Any], list[Any]]:
    """Outline of the pixels of label ``value`` as polylines (xs, ys) in grid units,
    running between those pixels' centres and their neighbours'."""
    import contourpy

    mask = np.zeros((grid.shape[0] + 2, grid.shape[1] + 2))
    mask[1:-1, 1:-1] = grid == value
    lines = contourpy.contour_generator(z=mask, line_type="Separate").lines(0.5)
    xs = [(np.asarray(a)[:, 0] - 1).tolist() for a in lines]
    ys = [(np.asarray(a)[:, 1] - 1).tolist() for a in lines]
    return xs, ys


def swatch_css(colors: list[str]) -> str:
    """Style of a check box group whose k-th box stands for colour ``colors[k]``: the box
    itself in that colour, and a square swatch of it after the label."""
    rules = []
    for k, color in enumerate(colors, start=1):
        rules.append(f"label:nth-of-type({k}) input {{ accent-color: {color}; }}")
        rules.append(
            f"label:nth-of-type({k})::after {{ content: ''; display: inline-block; "
            f"width: 0.9em; height: 0.9em; margin-left: 0.3em; vertical-align: "
            f"middle; background-color: {color}; border: 1px solid #333; }}"
        )
    return "\n".join(rules)


def header_text(header: Header) -> str:
    """The acquisition settings of a header, one line per group (its ``repr`` without the
    first line)."""
    return "\n".join(repr(header).splitlines()[1:])


class CScanView(PageLayout):
    """The C-scan of a page (see the module)."""

    # Showing a grid (at start and when another cube is picked).
    def _show_grid(self, *, sync: bool) -> None:
        src = self.source
        cubes = self.state.cube_titles
        if len(cubes) > 1:
            self.cube_select.update(options=cubes, value=cubes[self.cube], visible=True)
        self.title.text = (
            f"{src.title}: {src.nlines} lines x {src.cols} columns, "
            f"{src.scanlen} samples per A-scan"
        )
        self.header.update(
            text="" if src.header is None else header_text(src.header),
            visible=src.header is not None,
        )
        k = src.resolution_um / 1000.0
        if not (math.isfinite(k) and k > 0):
            k = 0.0
        self.mm_per_pixel.data = {"k": [k], "size": [[src.nlines, src.cols]]}
        right, bottom = src.cols - 0.5, src.nlines - 0.5
        self.cscan_x.update(start=-0.5, end=right, reset_start=-0.5, reset_end=right)
        # Line 0 at the top.
        self.cscan_y.update(start=bottom, end=-0.5, reset_start=bottom, reset_end=-0.5)
        self.mm_x.update(start=-0.5 * k, end=(src.cols - 0.5) * k)
        self.mm_y.update(start=(src.nlines - 0.5) * k, end=-0.5 * k)
        for axis in self.cscan.above + self.cscan.left:
            if isinstance(axis, LinearAxis) and (
                axis.x_range_name == "mm" or axis.y_range_name == "mm"
            ):
                axis.visible = k > 0
        unit = src.time_unit
        for bscan in (self.line_bscan, self.column_bscan):
            bscan.plot.yaxis.axis_label = f"time ({unit})"
        self.ascan.xaxis.axis_label = f"time ({unit})"
        self.follow.visible = src.can_follow
        if not src.can_follow:
            self.follow.active = []
        times = src.times()
        step = float(times[1] - times[0]) if len(times) > 1 else 1.0
        self._axis = (float(times[0]), float(times[0]) + step * src.scanlen, step)
        self._fixed = self._axis[:2]
        span = self._axis[1] - self._axis[0]
        # Offsets from the interface: a quarter of the A-scan after it, to begin with.
        self._offsets = (0.0, round(span / 4, 6))
        self._set_gate_controls()
        self._draw_outlines()
        self._draw_regions()
        self._current_gate = self._gate_of_controls() or src.gate(*self._fixed)
        self._show_gate_marks()
        line, col = src.nlines // 2, src.cols // 2
        self.pick.data = {"line": [line], "col": [col]}  # runs _select
        nbytes = len(src) * src.scanlen
        images = self.grid.cached_images(self._current_gate)
        coarse = self.grid.wants_coarse
        if images is None and sync and nbytes <= _SYNC_PASS_BYTES and not coarse:
            try:
                images = self.grid.images(self._current_gate, lambda _f: None, lambda: False)
            except Exception as error:  # a file that fails to read: said on the page
                _log.exception("sonivex view: the first C-scan failed")
                self._show_error(error)
                return
            if not src.cheap_random_access:
                # The position was asked for before this pass kept the coarse column
                # B-scans: ask again, as after a pass on a worker.
                self._request_position(line, col)
        if images is not None:
            self._images = images
            self._show_cscan()
        else:
            self._start_pass(self._current_gate, coarse=coarse)

    def _draw_outlines(self) -> None:
        for renderer in self.outlines:
            self.cscan.renderers.remove(renderer)
        self.outlines = []
        labels = self.source.labels
        if labels is None:
            self.classes.update(labels=[], active=[], stylesheets=[])
            return
        grid = labels.values.reshape(self.source.nlines, self.source.cols)
        names, active, colors = [], [], []
        for k, value in enumerate(labels.classes):
            xs, ys = class_outlines(grid, value)
            renderer = self.cscan.multi_line(
                xs=xs,
                ys=ys,
                line_width=2,
                color=class_color(value),
                name=f"outline-{k}",
                visible=value > 0,
            )
            self.outlines.append(renderer)
            names.append(labels.name_of(value))
            colors.append(class_color(value))
            if value > 0:
                active.append(k)
        self.classes.update(
            labels=names, active=active, stylesheets=[InlineStyleSheet(css=swatch_css(colors))]
        )

    def _show_cscan(self) -> None:
        if self._images is None:
            return
        src = self.source
        kind = self.mode if self.mode in self._images else "absmax"
        image = self._drawn(kind, self._images)
        self._shown_kind = kind
        self._show_range(kind, image)
        unit = src.unit(kind)
        self.colorbar.title = f"{kind} ({unit})" if unit else kind
        how = reduction_of(kind)
        self.readout_info.data = {"kind": [kind], "unit": [unit], "rule": [RULE_NAMES[how]]}
        self._show_no_value(image)
        self.cscan_image.how = how
        self.cscan_image.show(
            image.view(np.uint8) if image.dtype == np.bool_ else image, -0.5, 1.0, -0.5, 1.0
        )
        self._show_title()
        g = self._current_gate
        if self._coarse_step:
            self._show_progress(0.0)
            return
        if g.follow is None:
            times = src.times()
            where = (
                f"samples {g.start} to {g.stop - 1} ({times[g.start]:g} to "
                f"{times[g.stop - 1]:g} {src.time_unit})"
            )
        else:
            f = g.follow
            where = (
                f"{g.window.start_ns:g} to {g.window.end_ns:g} {src.time_unit} from the "
                f"interface ({f.polarity} >= {f.threshold:g}, {f.edge})"
            )
        self._set_status(f"C-scan {kind} over {where}")
        self._show_overlay()

    @staticmethod
    def _drawn(kind: str, images: Images) -> npt.NDArray[Any]:
        """The kind's image as drawn: NaN, in the unmeasured colour, where the A-scan was not
        measured (the surface echo not found, the gate outside the A-scan, polarity below
        its level), as in the command line's pictures."""
        image = images[kind]
        found = images.get("found")
        if found is None and kind != "polarity":
            return image
        known = measured_mask(
            kind, image, np.ones(image.shape, np.bool_) if found is None else found
        )
        if known.all():
            return image
        return np.where(known, image.astype(np.float32), np.float32(np.nan))

    def _show_range(self, kind: str, image: npt.NDArray[Any]) -> None:
        """The colours of the kind: its locked range, else its values' own."""
        signed = kind in SIGNED_KINDS
        palette = palette_colors(DIVERGING) if signed else list(Viridis256)
        locked = self._locked.get(kind)
        if locked is not None:
            low, high = locked
        else:
            if image.dtype.kind == "f":
                finite = image[np.isfinite(cast("npt.NDArray[np.floating]", image))]
            else:
                finite = image
            low, high = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
            if signed:
                top = max(abs(low), abs(high)) or 1.0
                low, high = -top, top
            elif high <= low:
                high = low + 1.0
        self.cscan_mapper.update(low=low, high=high, palette=palette)
        self._shown_range = (low, high)
        self._range_updating = True
        try:
            self.range_low.value, self.range_high.value = low, high
            self.lock.active = [0] if locked is not None else []
        finally:
            self._range_updating = False

    def _lock_changed(self, locked: bool) -> None:
        if self._range_updating:
            return
        kind = self._shown_kind
        if locked:
            self._locked[kind] = self._shown_range
        else:
            self._locked.pop(kind, None)
            if self._images is not None and kind in self._images:
                self._show_range(kind, self._drawn(kind, self._images))

    def _range_typed(self) -> None:
        if self._range_updating:
            return
        low, high = self.range_low.value, self.range_high.value
        if low is None or high is None or not high > low:
            self._set_status("the colour range needs a low value below its high one")
            return
        # A range typed is a range kept.
        self._locked[self._shown_kind] = self._shown_range = (float(low), float(high))
        self.cscan_mapper.update(low=float(low), high=float(high))
        self._range_updating = True
        try:
            self.lock.active = [0]
        finally:
            self._range_updating = False

    def _show_no_value(self, image: npt.NDArray[Any]) -> None:
        """The legend entry of the pixels without a value, with their count (over the whole
        grid, whatever the view shows), when there are any."""
        count = int(np.isnan(image).sum()) if image.dtype.kind == "f" else 0
        if count:
            share = 100.0 * count / image.size
            self.no_value.text = (
                f"not measured: {count:,} of {image.size:,} A-scans ({share:.3g} %)"
            )
        self.no_value.visible = bool(count)

    def _frame_resized(self) -> None:
        width, height = self.cscan.frame_width, self.cscan.frame_height
        if width is not None and height is not None:
            self.cscan_image.resize(min(768, max(64, width)), min(768, max(64, height)))

    def _detail_sent(self, fy: int, fx: int) -> None:
        if (fy, fx) != self._blocks:
            self._blocks = (fy, fx)
            self._show_title()

    def _show_title(self) -> None:
        """The C-scan's title: coarse, and reduced (each pixel a block of A-scans, by the
        kind's rule) while the view holds more A-scans than the page is sent."""
        parts = []
        if self._coarse_step:
            parts.append(
                f"coarse: every {ordinal(self._coarse_step)} grid line (the exact C-scan follows)"
            )
        caption = reduced_caption(*self._blocks, self.cscan_image.how)
        if caption:
            parts.append(caption + " (zoom in for every A-scan)")
        set_title(self.cscan, "; ".join(parts) or " ")

    def _mode_changed(self, mode: str) -> None:
        self.mode = mode
        self._show_cscan()

    def _cube_changed(self, title: str) -> None:
        if title not in self.state.cube_titles:  # only a tampered page sends one
            self._set_status(f"no cube is called {title!r}")
            return
        cube = self.state.cube_titles.index(title)
        if cube != self.cube:
            self.cube = cube
            self._images = None
            self._coarse_step = 0
            self._line_values = self._column_values = None
            self.cscan_image.clear()
            self._show_grid(sync=False)
