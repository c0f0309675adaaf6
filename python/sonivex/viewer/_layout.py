"""The page's models and how they are laid out, its threads and its status line.

Layout (it fits a 1280 x 800 window and grows with wider and taller ones):
the controls on top (the C-scan kind and its level, the time gate as a slider
and as numbers, fixed or following an interface, the classes with their
colour swatches); below, the C-scan with square pixels, its colour bar, axes
in grid units and mm, label outlines per class, the current position marked
and a readout of the value under the pointer; beside it the A-scan at that
position with the gate, and the B-scans through its grid line and its grid
column with the position and the gate marked.

Text taken from a file or an error (file names, class names, header fields
and ``extra`` entries, error messages) reaches the page as text, never as
markup: it is shown only by models that render text (:func:`text_div`, check
box labels, select options, plot titles). Style sheets hold only colours of
the class palette.
"""

from __future__ import annotations

import logging
import threading
from collections.abc import Callable
from functools import partial
from typing import TYPE_CHECKING, Any, Final, cast

import numpy as np
import numpy.typing as npt
from bokeh.document import Document
from bokeh.events import MouseMove, Tap
from bokeh.layouts import column, row
from bokeh.models import (
    BoxEditTool,
    BoxZoomTool,
    ColumnDataSource,
    CustomJS,
    LinearAxis,
    LinearColorMapper,
    PanTool,
    Range1d,
    ResetTool,
    SaveTool,
    WheelZoomTool,
)
from bokeh.models.annotations import BoxAnnotation, ColorBar, Span, Title
from bokeh.models.glyphs import Image, MultiLine
from bokeh.models.renderers import GlyphRenderer
from bokeh.models.widgets import CheckboxGroup, Div, NumericInput, RangeSlider, Select
from bokeh.palettes import Viridis256
from bokeh.plotting import figure
from bokeh.server.contexts import BokehSessionContext

from .._palette import DIVERGING, UNMEASURED_RGB, class_color, colormap_rgb, hex_color
from ..gates import EDGES, POLARITIES
from ._detail import DetailedImage
from ._grid import Cancelled, GridCache
from ._source import DEFAULT_LEVEL, KINDS_SHOWN, Gate, Images, Samples, Source
from ._state import ViewerState

_log = logging.getLogger(__name__)


#: Colour of the C-scan's pixels without a value (NaN), used by no colour map.
NO_VALUE_COLOR: Final = hex_color(UNMEASURED_RGB)


#: Outlines of the defects found, and of the regions of interest (as in the tray report).
DEFECT_COLOR: Final = hex_color((255, 0, 0))
REGION_COLOR: Final = class_color(3)

#: Threshold (sample units) of a followed interface until the page sets another.
DEFAULT_FOLLOW_LEVEL: Final = 40.0


def ordinal(n: int) -> str:
    """``n`` as an English ordinal: 8th, 22nd, 32nd, 111th."""
    suffix = "th" if 10 <= n % 100 <= 20 else {1: "st", 2: "nd", 3: "rd"}.get(n % 10, "th")
    return f"{n}{suffix}"


def palette_colors(name: str) -> list[str]:
    return [hex_color((int(r), int(g), int(b))) for r, g, b in colormap_rgb(name)]


def text_div(name: str, text: str = "", **properties: Any) -> Div:
    """A block of plain text: whatever ``text`` holds is shown as it is, never as markup
    or TeX, so a file name or a message cannot add elements or scripts to the page."""
    return Div(name=name, text=text, render_as_text=True, disable_math=True, **properties)


def set_title(plot: Any, text: str) -> None:
    cast(Title, plot.title).text = text


def options_of(names: tuple[str, ...]) -> list[str | tuple[Any, str]]:
    """Choices of a Select."""
    return list(names)


def _empty_image() -> dict[str, Any]:
    return {"image": [np.zeros((1, 1), np.float32)], "x": [0], "y": [0], "dw": [1], "dh": [1]}


def _tools() -> tuple[list[Any], WheelZoomTool]:
    """The C-scan's tools, their zooms keeping the aspect (pixels stay square), and the
    wheel zoom, active from the start."""
    wheel = WheelZoomTool()
    return [PanTool(), wheel, BoxZoomTool(match_aspect=True), ResetTool(), SaveTool()], wheel


# Sizes the plots to the window: the C-scan's frame takes the grid's aspect (square
# pixels; whole pixels per A-scan when there is room) in about half the width and the
# height below the controls; the A-scan and the B-scans share the height beside it.
FIT_JS = """
const fit = () => {
    const size = grid.data.size[0];
    const n = size[0], m = size[1];
    const W = window.innerWidth, H = window.innerHeight;
    const view = Bokeh.index.find_one(cscan);
    const top = view ? view.el.getBoundingClientRect().top + window.scrollY : 170;
    const avail = Math.max(330, Math.floor(H - top - 12));
    const maxw = Math.max(160, 0.5 * W - 200), maxh = Math.max(160, avail - 110);
    let s = Math.min(maxw / m, maxh / n);
    if (s >= 1) s = Math.floor(s);
    // A grid too elongated for square pixels still gets a usable frame.
    cscan.frame_width = Math.max(100, Math.round(s * m));
    cscan.frame_height = Math.max(100, Math.round(s * n));
    const a = Math.max(150, Math.round(0.36 * avail));
    ascan.height = a;
    line_bscan.height = Math.max(160, avail - a - 8);
    column_bscan.height = line_bscan.height;
};
fit();
if (!window.sonivex_fit) {
    window.sonivex_fit = fit;
    window.addEventListener('resize', () => window.sonivex_fit());
}
"""


# The value under the pointer over the C-scan, from the image the page holds: exact
# at full resolution, else the value its block was reduced to (said so, with the rule).
_READOUT_JS = """
const col = Math.round(cb_obj.x), line = Math.round(cb_obj.y);
const size = grid.data.size[0], k = grid.data.k[0];
if (col < 0 || line < 0 || col >= size[1] || line >= size[0]) { readout.text = ''; return; }
const d = image.data, img = d.image[0];
const ny = img.shape ? img.shape[0] : 1, nx = img.shape ? img.shape[1] : img.length;
const fx = d.dw[0] / nx, fy = d.dh[0] / ny;
const i = Math.floor((col + 0.5 - d.x[0]) / fx), j = Math.floor((line + 0.5 - d.y[0]) / fy);
let value = '-';
if (i >= 0 && j >= 0 && i < nx && j < ny) {
    const v = img[j * nx + i];
    value = Number.isNaN(v) ? 'no value' : (Number.isInteger(v) ? String(v)
                                             : Number(v).toPrecision(5));
    if (fx > 1.001 || fy > 1.001)
        value += ' (' + info.data.rule[0] + ' of ' + Math.round(fy) + ' x ' + Math.round(fx)
            + ' A-scans)';
}
const unit = info.data.unit[0];
const where = k > 0 ? ', x ' + (col * k).toFixed(3) + ' mm, y ' + (line * k).toFixed(3) + ' mm'
                    : '';
readout.text = 'line ' + line + ', column ' + col + where + ': ' + info.data.kind[0] + ' '
    + value + (unit && value != 'no value' && value != '-' ? ' ' + unit : '');
"""


class PageLayout:
    """The models of one browser tab, its threads and its status line; the parts of the
    page (:class:`~sonivex.viewer._app.Page`) add the callbacks."""

    # Set for each grid shown (CScanView._show_grid): the time axis (first, last, step),
    # the fixed gate, the following gate's offsets and the gate of the C-scan.
    _axis: tuple[float, float, float]
    _fixed: tuple[float, float]
    _offsets: tuple[float, float]
    _current_gate: Gate

    if TYPE_CHECKING:
        # Defined by the parts of the page (CScanView, GateControls, PositionView),
        # which its layout and the other parts call.
        def _show_grid(self, *, sync: bool) -> None: ...
        def _show_cscan(self) -> None: ...
        def _show_progress(self, fraction: float) -> None: ...
        def _show_gate_marks(self) -> None: ...
        def _set_gate_controls(self) -> None: ...
        def _start_pass(self, gate: Gate, *, coarse: bool = False) -> None: ...
        def _gate_of_controls(self) -> Gate | None: ...
        def _request_position(self, line: int, col: int) -> None: ...
        def _position(self) -> tuple[int, int]: ...
        def _picked(self, old: Any, new: Any) -> None: ...
        def _cube_changed(self, title: str) -> None: ...
        def _lock_changed(self, locked: bool) -> None: ...
        def _settings_changed(self) -> None: ...
        def _mode_changed(self, mode: str) -> None: ...
        def _gate_slid(self, start: float, end: float) -> None: ...
        def _frame_resized(self) -> None: ...
        def _follow_changed(self, following: bool) -> None: ...
        def _range_typed(self) -> None: ...
        def _gate_typed(self) -> None: ...
        def _detail_sent(self, fy: int, fx: int) -> None: ...
        def _draw_regions(self) -> None: ...
        def _region_drawn(self) -> None: ...
        def _show_overlay(self) -> None: ...
        @staticmethod
        def _drawn(kind: str, images: Images) -> npt.NDArray[Any]: ...

    def __init__(self, doc: Document, state: ViewerState) -> None:
        self.doc = doc
        self.state = state
        self._generation = dict.fromkeys(state.lanes, 0)
        self._gen_lock = threading.Lock()
        self._closed = False
        self.cube = 0
        self.mode: str = "absmax"
        self._images: Images | None = None
        self._coarse_step = 0
        self._updating = False  # the gate controls being set from here, not by the user
        self._line_values: Samples | None = None
        self._column_values: tuple[Samples, int] | None = None
        doc.title = f"sonivex view: {state.name}"
        # A page whose connection closed (its tab went, or the viewer stopped)
        # does not reconnect: its session is gone by then (reload for a new one).
        doc.config.reconnect_session = False
        self._build()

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
        self._line_values = self._column_values = None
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
        self.status = text_div("status", width=560)
        self.title = text_div("title", styles={"font-weight": "bold"}, sizing_mode="stretch_width")
        self.header = text_div(
            "header",
            styles={"white-space": "pre-wrap", "font-family": "monospace"},
            sizing_mode="stretch_width",
        )
        self.readout = text_div("readout", width=560, styles={"font-family": "monospace"})
        # The legend of the C-scan's pixels without a value: a swatch of their colour.
        self.no_value = text_div(
            "no_value",
            visible=False,
            styles={"border-left": f"1.2em solid {NO_VALUE_COLOR}", "padding-left": "0.4em"},
        )

        # C-scan.
        self.cscan_mapper = LinearColorMapper(
            name="cscan_colors", palette=Viridis256, low=0, high=1, nan_color=NO_VALUE_COLOR
        )
        self.cscan_source = ColumnDataSource(name="cscan_source", data=_empty_image())
        self.cscan_x, self.cscan_y = Range1d(start=-0.5, end=0.5), Range1d(start=0.5, end=-0.5)
        tools, wheel = _tools()
        self.cscan = figure(
            name="cscan",
            frame_width=480,
            frame_height=480,
            tools=tools,
            x_range=self.cscan_x,
            y_range=self.cscan_y,
            active_scroll=wheel,
            x_axis_label="column",
            y_axis_label="line",
            toolbar_location="right",
            title=" ",
        )
        self.cscan.add_glyph(
            self.cscan_source,
            Image(image="image", x="x", y="y", dw="dw", dh="dh", color_mapper=self.cscan_mapper),
        )
        # Up to one value per pixel of the frame in view (768 x 768 at most), each further
        # block reduced to one: the browser drawing more values than pixels would drop some,
        # a defect among them.
        self.cscan_image = DetailedImage(
            lambda: self.doc,
            self.cscan_source,
            self.cscan_x,
            self.cscan_y,
            max_x=768,
            max_y=768,
            how="max",
            on_send=self._detail_sent,
        )
        self._blocks = (1, 1)
        for side in ("frame_width", "frame_height"):
            self.cscan.on_change(side, lambda _a, _o, _n: self._frame_resized())
        self.colorbar = ColorBar(color_mapper=self.cscan_mapper, width=12, title="absmax")
        self.cscan.add_layout(self.colorbar, "right")
        self.pick = ColumnDataSource(name="pick", data={"line": [0], "col": [0]})
        self.cscan.scatter(
            x="col", y="line", source=self.pick, marker="cross", size=18, line_width=2, color="red"
        )
        self.outlines: list[GlyphRenderer[Any]] = []
        self.classes = CheckboxGroup(name="classes", labels=[], active=[], inline=True)
        self.classes.js_on_change(
            "active",
            CustomJS(
                args={"plot": self.cscan},
                code="""
            for (const r of plot.renderers) {
                if (r.name && r.name.startsWith("outline-")) {
                    r.visible = this.active.includes(Number(r.name.slice(8)));
                }
            }""",
            ),
        )
        # Regions of interest (dashed) and the defects of the C-scan shown (a threshold
        # typed), with their areas under the C-scan (OverlayView draws them).
        self.roi_outlines: list[GlyphRenderer[Any]] = []
        self._region_masks: list[tuple[str, npt.NDArray[np.bool_]]] = []
        self.defect_outlines = ColumnDataSource(name="defect_outlines", data={"xs": [], "ys": []})
        self.defects_drawn = self.cscan.multi_line(
            xs="xs",
            ys="ys",
            source=self.defect_outlines,
            line_width=2,
            color=DEFECT_COLOR,
            name="defects",
        )
        self.defect_threshold = NumericInput(
            name="defect_threshold", title="defects at >=", mode="float", width=100
        )
        self.defect_below = CheckboxGroup(name="defect_below", labels=["below"], active=[])
        self.defect_threshold.on_change("value", lambda _a, _o, _n: self._show_overlay())
        self.defect_below.on_change("active", lambda _a, _o, _n: self._show_overlay())
        self.overlay_info = text_div("overlay_info", width=560, styles={"white-space": "pre-wrap"})
        # A region drawn by hand (Shift and drag with the box edit tool): counted as the
        # loaded ones are, its JSON shown to be saved as a region file.
        self.drawn_region = ColumnDataSource(
            name="drawn_region", data={"x": [], "y": [], "width": [], "height": []}
        )
        drawn = self.cscan.rect(
            x="x",
            y="y",
            width="width",
            height="height",
            source=self.drawn_region,
            fill_alpha=0.08,
            fill_color=REGION_COLOR,
            line_color=REGION_COLOR,
            line_dash="dotted",
            line_width=2,
            name="drawn_box",
        )
        # The tool's stubs take renderers of its own glyph union only (the list is invariant).
        editable: list[Any] = [drawn]
        self.cscan.add_tools(BoxEditTool(renderers=editable, num_objects=1))
        self.drawn_region.on_change("data", lambda _a, _o, _n: self._region_drawn())
        self._drawn_mask: tuple[str, npt.NDArray[np.bool_]] | None = None
        self.drawn_json = text_div(
            "drawn_json", width=560, styles={"font-family": "monospace"}, visible=False
        )
        self.mm_x = Range1d(start=0, end=1)
        self.mm_y = Range1d(start=0, end=1)
        self.cscan.extra_x_ranges = {"mm": self.mm_x}
        self.cscan.extra_y_ranges = {"mm": self.mm_y}
        self.cscan.add_layout(LinearAxis(x_range_name="mm", axis_label="x (mm)"), "above")
        self.cscan.add_layout(LinearAxis(y_range_name="mm", axis_label="y (mm)"), "left")
        self.mm_per_pixel = ColumnDataSource(
            name="mm_per_pixel", data={"k": [0.0], "size": [[1, 1]]}
        )
        for axis_range, mm in ((self.cscan_x, self.mm_x), (self.cscan_y, self.mm_y)):
            sync = CustomJS(
                args={"r": axis_range, "mm": mm, "scale": self.mm_per_pixel},
                code="""
                const k = scale.data.k[0];
                mm.setv({start: r.start * k, end: r.end * k});""",
            )
            axis_range.js_on_change("start", sync)
            axis_range.js_on_change("end", sync)
        self.cscan.js_on_event(
            Tap,
            CustomJS(
                args={"pick": self.pick, "grid": self.mm_per_pixel}, code=self._pick_js(tap=True)
            ),
        )
        self.readout_info = ColumnDataSource(
            name="readout_info", data={"kind": ["absmax"], "unit": [""], "rule": ["max"]}
        )
        self.cscan.js_on_event(
            MouseMove,
            CustomJS(
                args={"pick": self.pick, "grid": self.mm_per_pixel}, code=self._pick_js(tap=False)
            ),
        )
        self.cscan.js_on_event(
            MouseMove,
            CustomJS(
                args={
                    "grid": self.mm_per_pixel,
                    "image": self.cscan_source,
                    "info": self.readout_info,
                    "readout": self.readout,
                },
                code=_READOUT_JS,
            ),
        )
        self.pick.on_change("data", lambda _attr, old, new: self._picked(old, new))

        # A-scan with the gate.
        self.ascan_source = ColumnDataSource(name="ascan_source", data={"t": [], "v": []})
        self.ascan = figure(
            name="ascan",
            height=240,
            sizing_mode="stretch_width",
            tools="pan,wheel_zoom,box_zoom,reset,save",
            x_axis_label="time (ns)",
            y_axis_label="amplitude",
            title=" ",
        )
        self.ascan.line(x="t", y="v", source=self.ascan_source, line_width=1)
        self.gate_box = BoxAnnotation(fill_alpha=0.12, fill_color="orange", line_color="orange")
        self.ascan.add_layout(self.gate_box)

        # The gate: a slider and its two numbers, fixed or following an interface.
        self.gate = RangeSlider(
            name="gate", title="gate (ns)", start=0, end=1, value=(0, 1), step=1, width=300
        )
        self.gate.on_change(
            "value_throttled", lambda _a, _o, new: self._gate_slid(float(new[0]), float(new[1]))
        )
        self.gate_start = NumericInput(name="gate_start", title="from", mode="float", width=90)
        self.gate_end = NumericInput(name="gate_end", title="to", mode="float", width=90)
        for entry in (self.gate_start, self.gate_end):
            entry.on_change("value", lambda _a, _o, _n: self._gate_typed())
        self.follow = CheckboxGroup(name="follow", labels=["follow the surface"], active=[])
        self.follow.on_change("active", lambda _a, _o, new: self._follow_changed(bool(new)))
        self.follow_threshold = NumericInput(
            name="follow_threshold",
            title="interface at |x| >=",
            mode="float",
            value=DEFAULT_FOLLOW_LEVEL,
            low=0,
            high=128,
            width=120,
        )
        self.follow_polarity = Select(
            name="follow_polarity",
            title="crossing",
            value="absolute",
            options=options_of(POLARITIES),
            width=100,
        )
        self.follow_edge = Select(
            name="follow_edge", title="edge", value="crossing", options=options_of(EDGES), width=90
        )
        self.search_start = NumericInput(
            name="search_start", title="search from", mode="float", width=95, placeholder="start"
        )
        self.search_end = NumericInput(
            name="search_end", title="to", mode="float", width=95, placeholder="end"
        )
        for widget in (self.follow_threshold, self.search_start, self.search_end):
            widget.on_change("value", lambda _a, _o, _n: self._settings_changed())
        for select in (self.follow_polarity, self.follow_edge):
            select.on_change("value", lambda _a, _o, _n: self._settings_changed())
        self.level = NumericInput(
            name="level",
            title="level (polarity, crossing)",
            mode="float",
            value=DEFAULT_LEVEL,
            low=0,
            high=128,
            width=150,
        )
        self.level.on_change("value", lambda _a, _o, _n: self._settings_changed())
        self.mode_select = Select(
            name="mode", title="C-scan", value=self.mode, options=options_of(KINDS_SHOWN), width=110
        )
        self.mode_select.on_change("value", lambda _a, _o, new: self._mode_changed(new))
        # The colour range, kept per kind once locked (ticked, or typed): the same colours
        # for the same values across gates, cubes and viewers, to compare parts by eye.
        self._locked: dict[str, tuple[float, float]] = {}
        self._shown_kind = "absmax"
        self._shown_range = (0.0, 1.0)
        self._range_updating = False
        self.lock = CheckboxGroup(name="lock_range", labels=["lock colours"], active=[])
        self.lock.on_change("active", lambda _a, _o, new: self._lock_changed(bool(new)))
        self.range_low = NumericInput(
            name="range_low", title="colours from", mode="float", width=95
        )
        self.range_high = NumericInput(name="range_high", title="to", mode="float", width=95)
        for entry in (self.range_low, self.range_high):
            entry.on_change("value", lambda _a, _o, _n: self._range_typed())
        self.cube_select = Select(
            name="cube", title="cube", options=[], value="", width=240, visible=False
        )
        self.cube_select.on_change("value", lambda _a, _o, new: self._cube_changed(new))

        # B-scans.
        self.line_bscan = _BScan(self, "line_bscan", "column")
        self.column_bscan = _BScan(self, "column_bscan", "line")
        # A click on a B-scan moves the position along it.
        self.line_bscan.plot.js_on_event(
            Tap,
            CustomJS(
                args={"pick": self.pick},
                code="""
            const d = pick.data;
            pick.data = {line: [d.line[0]], col: [Math.round(cb_obj.x)]};""",
            ),
        )
        self.column_bscan.plot.js_on_event(
            Tap,
            CustomJS(
                args={"pick": self.pick},
                code="""
            const d = pick.data;
            pick.data = {line: [Math.round(cb_obj.x)], col: [d.col[0]]};""",
            ),
        )

        self.following = row(
            self.follow_threshold,
            self.follow_polarity,
            self.follow_edge,
            self.search_start,
            self.search_end,
            visible=False,
        )
        controls = column(
            row(
                self.mode_select,
                self.level,
                self.cube_select,
                self.gate,
                self.gate_start,
                self.gate_end,
                column(self.follow, self.following),
            ),
            row(
                self.lock,
                self.range_low,
                self.range_high,
                self.defect_threshold,
                self.defect_below,
                self.classes,
                self.status,
            ),
        )
        bscans = row(self.line_bscan.plot, self.column_bscan.plot, sizing_mode="stretch_width")
        self._root = column(
            self.title,
            controls,
            row(
                column(self.cscan, self.readout, self.no_value, self.overlay_info, self.drawn_json),
                column(self.ascan, bscans, sizing_mode="stretch_width"),
                sizing_mode="stretch_width",
                name="plots",
            ),
            self.header,
            name="viewer",
            sizing_mode="stretch_width",
        )
        self._fit_args = {
            "grid": self.mm_per_pixel,
            "cscan": self.cscan,
            "ascan": self.ascan,
            "line_bscan": self.line_bscan.plot,
            "column_bscan": self.column_bscan.plot,
        }
        # A new grid (another cube) takes its own frame.
        self.mm_per_pixel.js_on_change(
            "data", CustomJS(code="if (window.sonivex_fit) window.sonivex_fit();")
        )

    @staticmethod
    def _pick_js(*, tap: bool) -> str:
        # The grid size rides along in the mm scale source; a move without
        # Shift, or within the same pixel, sends nothing.
        guard = "" if tap else "if (!cb_obj.modifiers || !cb_obj.modifiers.shift) return;"
        return (
            guard
            + """
            const col = Math.round(cb_obj.x), line = Math.round(cb_obj.y);
            const size = grid.data.size[0];
            if (col < 0 || line < 0 || col >= size[1] || line >= size[0]) return;
            const d = pick.data;
            if (d.col[0] === col && d.line[0] === line) return;
            pick.data = {line: [line], col: [col]};"""
        )

    def _set_status(self, text: str) -> None:
        self.status.text = text

    def _show_error(self, error: Exception) -> None:
        self._set_status(f"error: {type(error).__name__}: {error}")


class _BScan:
    """A B-scan figure: positions across, time downwards, the position and the gate marked.

    The page gets the part in view at up to 768 positions x 384 samples,
    each further block reduced to its largest-magnitude sample (sign kept),
    and finer as the user zooms in (:class:`DetailedImage`). A fixed gate is
    a band across; a following one two lines, where it starts and ends in
    each A-scan.
    """

    def __init__(self, page: PageLayout, name: str, along: str) -> None:
        self.page = page
        source = ColumnDataSource(name=f"{name}_source", data=_empty_image())
        x_range, self.y_range = Range1d(start=-0.5, end=0.5), Range1d(start=1, end=0)
        self.x_range = x_range
        self.plot = figure(
            name=name,
            height=300,
            sizing_mode="stretch_width",
            tools="pan,wheel_zoom,box_zoom,reset,save",
            x_range=x_range,
            y_range=self.y_range,
            x_axis_label=along,
            y_axis_label="time (ns)",
            title=" ",
        )
        self.mapper = LinearColorMapper(palette=palette_colors(DIVERGING), low=-128, high=127)
        self.plot.add_glyph(
            source, Image(image="image", x="x", y="y", dw="dw", dh="dh", color_mapper=self.mapper)
        )
        self.plot.add_layout(ColorBar(color_mapper=self.mapper, width=10), "right")
        self.marker = Span(location=0, dimension="height", line_color="black", line_dash="dashed")
        self.gate = BoxAnnotation(fill_alpha=0.0, line_color="orange", line_width=2)
        self.plot.add_layout(self.marker)
        self.plot.add_layout(self.gate)
        self.gate_lines = ColumnDataSource(name=f"{name}_gate", data={"xs": [], "ys": []})
        self.plot.add_glyph(
            self.gate_lines, MultiLine(xs="xs", ys="ys", line_color="orange", line_width=2)
        )
        self.image = DetailedImage(
            lambda: page.doc, source, x_range, self.y_range, max_x=768, max_y=384, how="peak"
        )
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
            self.x_range.update(
                start=-0.5, end=n_positions - 0.5, reset_start=-0.5, reset_end=n_positions - 0.5
            )
            bottom = t0 + dt * scanlen
            self.y_range.update(start=bottom, end=t0, reset_start=bottom, reset_end=t0)
        # Symmetric around 0; in float, since |-128| is not an int8.
        high = max(float(values.max()), -float(values.min())) if values.size else 0.0
        high = high if high > 0 else 1.0
        self.mapper.update(low=-high, high=high)
        # One image row per time bin.
        self.image.show(values.T, -0.5, step, t0, dt)

    def show_gate_lines(
        self, start: npt.NDArray[np.float64], end: npt.NDArray[np.float64], step: int
    ) -> None:
        """A following gate's start and end at each position (every ``step``-th); NaN where
        the interface is not found leaves a gap."""
        x = (np.arange(len(start)) * step).astype(np.float64)
        self.gate_lines.data = {"xs": [x, x], "ys": [start, end]}
