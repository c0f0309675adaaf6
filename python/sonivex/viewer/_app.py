"""The page: one Bokeh document per browser tab, over the grids a viewer serves.

Layout: the C-scan (mode, colour bar, axes in grid units and mm, label
outlines per class) with the current position marked; the A-scan at that
position with the time gate; the B-scans through its grid line and its grid
column with the position and the gate marked. Clicking the C-scan (or moving
over it with Shift held) picks a position; clicking a B-scan moves along it.

Everything slow runs on the viewer's worker threads (one per kind of work,
shared by all pages), newest request first: a position change never waits
for a C-scan pass, and a request superseded by a newer one, or of a page that
went away, is abandoned. Results reach the document through
``add_next_tick_callback``, the one thread-safe way in.

Text taken from a file or an error (file names, class names, header fields
and ``extra`` entries, error messages) reaches the page as text, never as
markup: it is shown only by models that render text (:func:`text_div`, check
box labels, select options, plot titles).
"""

from __future__ import annotations

import logging
import threading
import time
from collections.abc import Callable
from functools import partial
from typing import Any, Final, cast

import numpy as np
import numpy.typing as npt
from bokeh.document import Document
from bokeh.events import ConnectionLost, MouseMove, Tap
from bokeh.layouts import column, row
from bokeh.models import ColumnDataSource, CustomJS, LinearAxis, LinearColorMapper, Range1d
from bokeh.models.annotations import BoxAnnotation, ColorBar, Span, Title
from bokeh.models.glyphs import Image
from bokeh.models.renderers import GlyphRenderer
from bokeh.models.widgets import CheckboxGroup, Div, RangeSlider, Select
from bokeh.palettes import Viridis256
from bokeh.plotting import figure
from bokeh.server.contexts import BokehSessionContext

from ..header import Header
from ._detail import DetailedImage
from ._grid import Cancelled, ColumnPreview, GridCache
from ._source import MODES, Gate, Images, Samples, Source
from ._state import ViewerState

_log = logging.getLogger(__name__)

_FIGURE_TOOLS: Final = "pan,wheel_zoom,box_zoom,reset,save"
# Grids up to this many bytes get their first C-scan before the page is sent.
_SYNC_PASS_BYTES: Final = 64 << 20
# Outline colour of label value v: v modulo their number; they stand out on Viridis.
_OUTLINE_COLORS: Final = ("#ffffff", "#ff00ff", "#ff7f0e", "#ff0000", "#00ffff", "#000000")
# A full column read from a file starts this long after the position's answer (ms).
_COLUMN_READ_DELAY_MS: Final = 100
# Progress reports of a C-scan pass, at most this often (s).
_PROGRESS_PERIOD: Final = 0.25


def _diverging_palette(n: int = 256) -> list[str]:
    """Blue through white to red, for signed amplitudes."""
    colors = []
    for k in range(n):
        u = 2.0 * k / (n - 1) - 1.0
        if u < 0:
            r = g = round(255 * (1 + u))
            b = 255
        else:
            r = 255
            g = b = round(255 * (1 - u))
        colors.append(f"#{r:02x}{g:02x}{b:02x}")
    return colors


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


def text_div(name: str, text: str = "", **properties: Any) -> Div:
    """A block of plain text: whatever ``text`` holds is shown as it is, never as markup
    or TeX, so a file name or a message cannot add elements or scripts to the page."""
    return Div(name=name, text=text, render_as_text=True, disable_math=True, **properties)


def header_text(header: Header) -> str:
    """The acquisition settings of a header, one line per group (its ``repr`` without the
    first line)."""
    return "\n".join(repr(header).splitlines()[1:])


def _set_title(plot: Any, text: str) -> None:
    cast(Title, plot.title).text = text


def _empty_image() -> dict[str, Any]:
    return {"image": [np.zeros((1, 1), np.float32)], "x": [0], "y": [0], "dw": [1], "dh": [1]}


class Page:
    """The models and callbacks of one browser tab."""

    def __init__(self, doc: Document, state: ViewerState) -> None:
        self.doc = doc
        self.state = state
        self._generation = dict.fromkeys(state.lanes, 0)
        self._gen_lock = threading.Lock()
        self._closed = False
        self.cube = 0
        self.mode: str = "absmax"
        self._images: Images | None = None
        doc.title = f"sonivex view: {state.name}"
        # A page whose connection closed (its tab went, or the viewer stopped)
        # does not reconnect: its session is gone by then (reload for a new one).
        doc.config.reconnect_session = False
        self._build()
        self._show_grid(sync=True)
        # Added last: every change to a model of a document's tree makes Bokeh
        # walk the whole tree again, and building the page makes hundreds.
        doc.add_root(self._root)
        doc.on_session_destroyed(lambda _context: self.close())
        doc.on_event(ConnectionLost, lambda _event: self._connection_lost())

    # Grid being shown.
    @property
    def grid(self) -> GridCache:
        return self.state.grid(self.cube)

    @property
    def source(self) -> Source:
        return self.grid.source

    # Threads.
    def _submit(self, worker: str, task: Callable[[Callable[[], bool]], None]) -> None:
        """Run ``task(cancelled)`` on ``worker``; a newer submission to it cancels this one."""
        with self._gen_lock:
            self._generation[worker] += 1
            mine = self._generation[worker]

        def cancelled() -> bool:
            return self._closed or self._generation[worker] != mine

        def run() -> None:
            if cancelled():
                return
            try:
                task(cancelled)
            except Cancelled:
                pass
            except Exception as error:  # shown on the page and logged, not lost in a thread
                if cancelled():
                    return  # the page went away meanwhile
                _log.exception("sonivex view: %s failed", worker)
                self._later(self._show_error, error)

        try:
            self.state.lanes[worker].submit(run)
        except RuntimeError:
            if not self._closed:  # else the viewer is stopping: nothing to do
                raise

    def _later(self, fn: Callable[..., None], *args: Any) -> None:
        if self._closed:
            return
        try:
            self.doc.add_next_tick_callback(partial(fn, *args))
        except Exception:
            if not self._closed:  # else the session ended meanwhile
                raise

    def close(self) -> None:
        """Abandon the page's work and let go of what it shows (its session ended)."""
        self._closed = True
        self._images = None
        for image in (self.cscan_image, self.line_bscan.image, self.column_bscan.image):
            image.clear()

    def _connection_lost(self) -> None:
        # A closed tab: the session goes at the next check for unused sessions
        # instead of after their full lifetime.
        context = self.doc.session_context
        if isinstance(context, BokehSessionContext) and context.session is not None:
            context.session.request_expiration()

    # Layout.
    def _build(self) -> None:
        self.status = text_div("status", width=600)
        self.title = text_div("title", width=900, styles={"font-weight": "bold"})
        self.header = text_div("header", width=900, styles={"white-space": "pre-wrap",
                                                            "font-family": "monospace"})

        # C-scan.
        self.cscan_mapper = LinearColorMapper(palette=Viridis256, low=0, high=1)
        self.cscan_source = ColumnDataSource(name="cscan_source", data=_empty_image())
        self.cscan_x, self.cscan_y = Range1d(start=-0.5, end=0.5), Range1d(start=0.5, end=-0.5)
        self.cscan = figure(name="cscan", width=620, height=560, tools=_FIGURE_TOOLS,
                            x_range=self.cscan_x, y_range=self.cscan_y,
                            active_scroll="wheel_zoom", x_axis_label="column",
                            y_axis_label="line", toolbar_location="right")
        self.cscan.add_glyph(self.cscan_source, Image(image="image", x="x", y="y", dw="dw",
                                                      dh="dh", color_mapper=self.cscan_mapper))
        # Up to 768 x 768 values in view (the frame is about 550 pixels), each further
        # block reduced to its largest.
        self.cscan_image = DetailedImage(lambda: self.doc, self.cscan_source, self.cscan_x,
                                         self.cscan_y, max_x=768, max_y=768, how="max")
        self.colorbar = ColorBar(color_mapper=self.cscan_mapper, width=12, title="absmax")
        self.cscan.add_layout(self.colorbar, "right")
        self.pick = ColumnDataSource(name="pick", data={"line": [0], "col": [0]})
        self.cscan.scatter(x="col", y="line", source=self.pick, marker="cross", size=18,
                           line_width=2, color="red")
        self.outlines: list[GlyphRenderer[Any]] = []
        self.classes = CheckboxGroup(name="classes", labels=[], active=[])
        self.classes.js_on_change("active", CustomJS(args={"plot": self.cscan}, code="""
            for (const r of plot.renderers) {
                if (r.name && r.name.startsWith("outline-")) {
                    r.visible = this.active.includes(Number(r.name.slice(8)));
                }
            }"""))
        self.mm_x = Range1d(start=0, end=1)
        self.mm_y = Range1d(start=0, end=1)
        self.cscan.extra_x_ranges = {"mm": self.mm_x}
        self.cscan.extra_y_ranges = {"mm": self.mm_y}
        self.cscan.add_layout(LinearAxis(x_range_name="mm", axis_label="x (mm)"), "above")
        self.cscan.add_layout(LinearAxis(y_range_name="mm", axis_label="y (mm)"), "left")
        self.mm_per_pixel = ColumnDataSource(name="mm_per_pixel", data={"k": [0.0]})
        for axis_range, mm in ((self.cscan_x, self.mm_x), (self.cscan_y, self.mm_y)):
            sync = CustomJS(args={"r": axis_range, "mm": mm, "scale": self.mm_per_pixel},
                            code="""
                const k = scale.data.k[0];
                mm.setv({start: r.start * k, end: r.end * k});""")
            axis_range.js_on_change("start", sync)
            axis_range.js_on_change("end", sync)
        self.cscan.js_on_event(Tap, CustomJS(args={"pick": self.pick, "grid": self.mm_per_pixel},
                                             code=self._pick_js(tap=True)))
        self.cscan.js_on_event(MouseMove, CustomJS(args={"pick": self.pick,
                                                         "grid": self.mm_per_pixel},
                                                   code=self._pick_js(tap=False)))
        self.pick.on_change("data", lambda _attr, _old, new: self._select(
            int(new["line"][0]), int(new["col"][0])))

        # A-scan with the gate.
        self.ascan_source = ColumnDataSource(name="ascan_source", data={"t": [], "v": []})
        self.ascan = figure(name="ascan", width=620, height=280, tools=_FIGURE_TOOLS,
                            x_axis_label="time (ns)", y_axis_label="amplitude", title=" ")
        self.ascan.line(x="t", y="v", source=self.ascan_source, line_width=1)
        self.gate_box = BoxAnnotation(fill_alpha=0.12, fill_color="orange", line_color="orange")
        self.ascan.add_layout(self.gate_box)
        self.gate = RangeSlider(name="gate", title="gate (ns)", start=0, end=1, value=(0, 1),
                                step=1, width=600)
        self.gate.on_change("value_throttled", lambda _a, _o, new: self._gate_changed(*new))
        modes: list[str | tuple[Any, str]] = list(MODES)
        self.mode_select = Select(name="mode", title="C-scan", value=self.mode, options=modes,
                                  width=120)
        self.mode_select.on_change("value", lambda _a, _o, new: self._mode_changed(new))
        self.cube_select = Select(name="cube", title="cube", options=[], value="", width=260,
                                  visible=False)
        self.cube_select.on_change("value", lambda _a, _o, new: self._cube_changed(new))

        # B-scans.
        self.line_bscan = _BScan(self, "line_bscan", "column")
        self.column_bscan = _BScan(self, "column_bscan", "line")
        # A click on a B-scan moves the position along it.
        self.line_bscan.plot.js_on_event(Tap, CustomJS(args={"pick": self.pick}, code="""
            const d = pick.data;
            pick.data = {line: [d.line[0]], col: [Math.round(cb_obj.x)]};"""))
        self.column_bscan.plot.js_on_event(Tap, CustomJS(args={"pick": self.pick}, code="""
            const d = pick.data;
            pick.data = {line: [Math.round(cb_obj.x)], col: [d.col[0]]};"""))

        controls = row(self.mode_select, self.cube_select, self.gate, self.classes)
        self._root = column(
            self.title, self.header, controls, self.status,
            row(column(self.cscan, self.column_bscan.plot),
                column(self.ascan, self.line_bscan.plot)),
            name="viewer")

    @staticmethod
    def _pick_js(*, tap: bool) -> str:
        # The grid size rides along in the mm scale source; a move without
        # Shift, or within the same pixel, sends nothing.
        guard = "" if tap else "if (!cb_obj.modifiers || !cb_obj.modifiers.shift) return;"
        return guard + """
            const col = Math.round(cb_obj.x), line = Math.round(cb_obj.y);
            const size = grid.data.size;
            if (col < 0 || line < 0 || col >= size[1] || line >= size[0]) return;
            const d = pick.data;
            if (d.col[0] === col && d.line[0] === line) return;
            pick.data = {line: [line], col: [col]};"""

    # Showing a grid (at start and when another cube is picked).
    def _show_grid(self, *, sync: bool) -> None:
        src = self.source
        cubes = self.state.cube_titles
        if len(cubes) > 1:
            self.cube_select.update(options=cubes, value=cubes[self.cube], visible=True)
        self.title.text = f"{src.title}: {src.nlines} lines x {src.cols} columns, " \
                          f"{src.scanlen} samples per A-scan"
        self.header.update(text="" if src.header is None else header_text(src.header),
                           visible=src.header is not None)
        k = src.resolution_um / 1000.0
        self.mm_per_pixel.data = {"k": [k], "size": [[src.nlines, src.cols]]}
        right, bottom = src.cols - 0.5, src.nlines - 0.5
        self.cscan_x.update(start=-0.5, end=right, reset_start=-0.5, reset_end=right)
        # Line 0 at the top.
        self.cscan_y.update(start=bottom, end=-0.5, reset_start=bottom, reset_end=-0.5)
        self.mm_x.update(start=-0.5 * k, end=(src.cols - 0.5) * k)
        self.mm_y.update(start=(src.nlines - 0.5) * k, end=-0.5 * k)
        for axis in self.cscan.above + self.cscan.left:
            if isinstance(axis, LinearAxis) and (axis.x_range_name == "mm"
                                                 or axis.y_range_name == "mm"):
                axis.visible = k > 0
        unit = src.time_unit
        for bscan in (self.line_bscan, self.column_bscan):
            bscan.plot.yaxis.axis_label = f"time ({unit})"
        self.ascan.xaxis.axis_label = f"time ({unit})"
        times = src.times()
        step = float(times[1] - times[0]) if len(times) > 1 else 1.0
        end = float(times[0]) + step * src.scanlen
        self.gate.update(title=f"gate ({unit})", start=float(times[0]), end=end, step=step,
                         value=(float(times[0]), end))
        self._draw_outlines()
        self._current_gate = src.gate(float(times[0]), end)
        self._show_gate_marks()
        line, col = src.nlines // 2, src.cols // 2
        self.pick.data = {"line": [line], "col": [col]}  # runs _select
        nbytes = len(src) * src.scanlen
        images = self.grid.cached_images(self._current_gate)
        if images is None and sync and nbytes <= _SYNC_PASS_BYTES:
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
            self._start_pass(self._current_gate)

    def _draw_outlines(self) -> None:
        for renderer in self.outlines:
            self.cscan.renderers.remove(renderer)
        self.outlines = []
        labels = self.source.labels
        if labels is None:
            self.classes.update(labels=[], active=[])
            return
        grid = labels.values.reshape(self.source.nlines, self.source.cols)
        names, active = [], []
        for k, value in enumerate(labels.classes):
            xs, ys = class_outlines(grid, value)
            renderer = self.cscan.multi_line(xs=xs, ys=ys, line_width=2,
                                             color=_OUTLINE_COLORS[value % 6],
                                             name=f"outline-{k}", visible=value > 0)
            self.outlines.append(renderer)
            names.append(labels.name_of(value))
            if value > 0:
                active.append(k)
        self.classes.update(labels=names, active=active)

    # The C-scan.
    def _start_pass(self, gate: Gate) -> None:
        grid, cube = self.grid, self.cube
        self._set_status("computing the C-scan: 0 %")

        def task(cancelled: Callable[[], bool]) -> None:
            last = [0.0]

            def progress(fraction: float) -> None:
                now = time.monotonic()
                if now - last[0] >= _PROGRESS_PERIOD:
                    last[0] = now
                    self._later(self._set_status,
                                f"computing the C-scan: {100 * fraction:.0f} %")

            images = grid.images(gate, progress, cancelled)
            if not cancelled():
                self._later(self._pass_done, cube, gate, images)

        self._submit("cscan", task)

    def _pass_done(self, cube: int, gate: Gate, images: Images) -> None:
        if cube != self.cube or gate != self._current_gate:
            return
        self._images = images
        self._show_cscan()
        if not self.source.cheap_random_access:
            # The first pass over a file also kept the coarse column B-scans.
            self._request_position(*self._position())

    def _show_cscan(self) -> None:
        if self._images is None:
            return
        src = self.source
        image = self._images[self.mode]
        low, high = (float(image.min()), float(image.max())) if image.size else (0.0, 1.0)
        if high <= low:
            high = low + 1.0
        self.cscan_mapper.update(low=low, high=high)
        self.colorbar.title = self.mode
        self.cscan_image.show(image, -0.5, 1.0, -0.5, 1.0)
        g = self._current_gate
        times = src.times()
        self._set_status(f"C-scan {self.mode} over samples {g.start} to {g.stop - 1} "
                         f"({times[g.start]:g} to {times[g.stop - 1]:g} {src.time_unit})")

    def _gate_changed(self, start: float, end: float) -> None:
        gate = self.source.gate(start, end)
        if gate == self._current_gate:
            return
        self._current_gate = gate
        self._show_gate_marks()
        images = self.grid.cached_images(gate)
        if images is not None:
            self._images = images
            self._show_cscan()
        else:
            self._start_pass(gate)

    def _show_gate_marks(self) -> None:
        g, src = self._current_gate, self.source
        times = src.times()
        step = float(times[1] - times[0]) if len(times) > 1 else 1.0
        first = float(times[0]) + g.start * step
        last = float(times[0]) + g.stop * step
        self.gate_box.update(left=first, right=last)
        for bscan in (self.line_bscan, self.column_bscan):
            bscan.gate.update(bottom=first, top=last)

    def _mode_changed(self, mode: str) -> None:
        self.mode = mode
        self._show_cscan()

    def _cube_changed(self, title: str) -> None:
        cube = self.state.cube_titles.index(title)
        if cube != self.cube:
            self.cube = cube
            self._images = None
            self.cscan_image.clear()
            self._show_grid(sync=False)

    # The position.
    def _position(self) -> tuple[int, int]:
        d = self.pick.data
        return int(d["line"][0]), int(d["col"][0])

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
                grid.column(col, cancelled) if src.cheap_random_access
                else grid.column_preview(col))
            if cancelled():
                return
            self._later(self._position_done, cube, line, col, times, ascan, bline, column)

        self._submit("position", task)

    def _exact_column(self, grid: GridCache, cube: int, col: int,
                      cancelled: Callable[[], bool]) -> None:
        values = grid.column(col, cancelled)
        if not cancelled():
            self._later(self._column_done, cube, col, values)

    def _position_done(self, cube: int, line: int, col: int, times: npt.NDArray[np.float64],
                       ascan: Samples, bline: Samples,
                       column: Samples | ColumnPreview | None) -> None:
        if cube != self.cube or (line, col) != self._position():
            return
        self.ascan_source.data = {"t": times, "v": ascan}
        _set_title(self.ascan, f"A-scan at line {line}, column {col}")
        self.line_bscan.show(bline)
        _set_title(self.line_bscan.plot, f"B-scan along line {line}")
        if isinstance(column, ColumnPreview):
            self.column_bscan.show(column.values, column.line_step)
            _set_title(self.column_bscan.plot,
                       f"B-scan along column {col} (every {column.line_step}th line; "
                       "all lines follow)")
            # The full column reads a chunk per line; it starts once this
            # answer is on its way, so that its reads do not delay it.
            read = partial(self._exact_column, self.grid, cube, col)
            self.doc.add_timeout_callback(partial(self._submit, "column", read),
                                          _COLUMN_READ_DELAY_MS)
        elif column is not None:
            self._column_done(cube, col, column)

    def _column_done(self, cube: int, col: int, values: Samples) -> None:
        if cube != self.cube or col != self._position()[1]:
            return
        self.column_bscan.show(values)
        _set_title(self.column_bscan.plot, f"B-scan along column {col}")

    def _set_status(self, text: str) -> None:
        self.status.text = text

    def _show_error(self, error: Exception) -> None:
        self._set_status(f"error: {type(error).__name__}: {error}")


class _BScan:
    """A B-scan figure: positions across, time downwards, the position and the gate marked.

    The page gets the part in view at up to 768 positions x 384 samples,
    each further block reduced to its largest-magnitude sample (sign kept),
    and finer as the user zooms in (:class:`DetailedImage`).
    """

    def __init__(self, page: Page, name: str, along: str) -> None:
        self.page = page
        source = ColumnDataSource(name=f"{name}_source", data=_empty_image())
        x_range, self.y_range = Range1d(start=-0.5, end=0.5), Range1d(start=1, end=0)
        self.x_range = x_range
        self.plot = figure(name=name, width=620, height=300, tools=_FIGURE_TOOLS,
                           x_range=x_range, y_range=self.y_range, x_axis_label=along,
                           y_axis_label="time (ns)", title=" ")
        self.mapper = LinearColorMapper(palette=_diverging_palette(), low=-128, high=127)
        self.plot.add_glyph(source, Image(image="image", x="x", y="y", dw="dw", dh="dh",
                                          color_mapper=self.mapper))
        self.plot.add_layout(ColorBar(color_mapper=self.mapper, width=10), "right")
        self.marker = Span(location=0, dimension="height", line_color="black",
                           line_dash="dashed")
        self.gate = BoxAnnotation(fill_alpha=0.0, line_color="orange", line_width=2)
        self.plot.add_layout(self.marker)
        self.plot.add_layout(self.gate)
        self.image = DetailedImage(lambda: page.doc, source, x_range, self.y_range,
                                   max_x=768, max_y=384, how="peak")
        self._extent: tuple[int, int, float, float] | None = None

    def show(self, values: Samples, step: int = 1) -> None:
        """Show ``values`` (positions, samples), every ``step``-th position. The view is
        kept while the extent stays the same."""
        times = self.page.source.times()
        t0, dt = float(times[0]), float(times[1] - times[0]) if len(times) > 1 else 1.0
        n_positions, scanlen = values.shape[0] * step, self.page.source.scanlen
        extent = (n_positions, scanlen, t0, dt)
        if extent != self._extent:
            self._extent = extent
            self.x_range.update(start=-0.5, end=n_positions - 0.5, reset_start=-0.5,
                                reset_end=n_positions - 0.5)
            bottom = t0 + dt * scanlen
            self.y_range.update(start=bottom, end=t0, reset_start=bottom, reset_end=t0)
        # Symmetric around 0; in float, since |-128| is not an int8.
        high = max(float(values.max()), -float(values.min())) if values.size else 0.0
        high = high if high > 0 else 1.0
        self.mapper.update(low=-high, high=high)
        # One image row per time bin.
        self.image.show(values.T, -0.5, step, t0, dt)


def make_document(state: ViewerState) -> Callable[[Document], None]:
    """The Bokeh application function of a viewer: one :class:`Page` per document."""

    def modify(doc: Document) -> None:
        Page(doc, state)

    return modify
