"""The page: one Bokeh document per browser tab, over the grids a viewer serves.

Layout (it fits a 1280 x 800 window and grows with wider and taller ones):
the controls on top (the C-scan kind and its level, the time gate as a slider
and as numbers, fixed or following an interface, the classes with their
colour swatches); below, the C-scan with square pixels, its colour bar, axes
in grid units and mm, label outlines per class, the current position marked
and a readout of the value under the pointer; beside it the A-scan at that
position with the gate, and the B-scans through its grid line and its grid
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
box labels, select options, plot titles). Style sheets hold only colours of
the class palette.
"""

from __future__ import annotations

import logging
import math
import threading
import time
from collections.abc import Callable
from functools import partial
from typing import Any, Final, cast

import numpy as np
import numpy.typing as npt
from bokeh.document import Document
from bokeh.events import ConnectionLost, DocumentReady, MouseMove, Tap
from bokeh.layouts import column, row
from bokeh.models import (
    BoxZoomTool,
    ColumnDataSource,
    CustomJS,
    InlineStyleSheet,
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

from .._blocks import RULE_NAMES, reduced_caption, reduction_of
from .._palette import DIVERGING, UNMEASURED_RGB, class_color, colormap_rgb, hex_color
from .._gate_plan import measured as measured_mask
from ..gates import EDGES, POLARITIES, Edge, Interface, Polarity
from ..header import Header
from ._detail import DetailedImage
from ._grid import Cancelled, ColumnPreview, GridCache
from ._source import DEFAULT_LEVEL, KINDS_SHOWN, Gate, Images, Samples, Source
from ._state import ViewerState

_log = logging.getLogger(__name__)

# Grids up to this many bytes get their first C-scan before the page is sent.
_SYNC_PASS_BYTES: Final = 64 << 20
# A full column read from a file starts this long after the position's answer (ms).
_COLUMN_READ_DELAY_MS: Final = 100
# Progress reports of a C-scan pass, at most this often (s).
_PROGRESS_PERIOD: Final = 0.25
#: Kinds shown on the diverging map (blue, white at zero, red).
SIGNED_KINDS: Final = frozenset({"peak", "max", "min", "polarity"})
#: Colour of the C-scan's pixels without a value (NaN), used by no colour map.
NO_VALUE_COLOR: Final = hex_color(UNMEASURED_RGB)
#: Threshold (sample units) of a followed interface until the page sets another.
DEFAULT_FOLLOW_LEVEL: Final = 40.0


def ordinal(n: int) -> str:
    """``n`` as an English ordinal: 8th, 22nd, 32nd, 111th."""
    suffix = "th" if 10 <= n % 100 <= 20 else {1: "st", 2: "nd", 3: "rd"}.get(n % 10, "th")
    return f"{n}{suffix}"


def _palette(name: str) -> list[str]:
    return [hex_color((int(r), int(g), int(b))) for r, g, b in colormap_rgb(name)]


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


def _options(names: tuple[str, ...]) -> list[str | tuple[Any, str]]:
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
_FIT_JS = """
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
        self._coarse_step = 0
        self._updating = False  # the gate controls being set from here, not by the user
        self._line_values: Samples | None = None
        self._column_values: tuple[Samples, int] | None = None
        doc.title = f"sonivex view: {state.name}"
        # A page whose connection closed (its tab went, or the viewer stopped)
        # does not reconnect: its session is gone by then (reload for a new one).
        doc.config.reconnect_session = False
        self._build()
        self._show_grid(sync=True)
        # Added last: every change to a model of a document's tree makes Bokeh
        # walk the whole tree again, and building the page makes hundreds.
        doc.add_root(self._root)
        doc.js_on_event(DocumentReady, CustomJS(args=self._fit_args, code=_FIT_JS))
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
            options=_options(POLARITIES),
            width=100,
        )
        self.follow_edge = Select(
            name="follow_edge", title="edge", value="crossing", options=_options(EDGES), width=90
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
            name="mode", title="C-scan", value=self.mode, options=_options(KINDS_SHOWN), width=110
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
            row(self.lock, self.range_low, self.range_high, self.classes, self.status),
        )
        bscans = row(self.line_bscan.plot, self.column_bscan.plot, sizing_mode="stretch_width")
        self._root = column(
            self.title,
            controls,
            row(
                column(self.cscan, self.readout, self.no_value),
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
        self.mode_select.update(options=_options(kinds), value=self.mode)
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
        palette = _palette(DIVERGING) if signed else list(Viridis256)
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
        _set_title(self.cscan, "; ".join(parts) or " ")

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
        _set_title(self.ascan, f"A-scan at line {line}, column {col}")
        self._line_values = bline
        self.line_bscan.show(bline)
        _set_title(self.line_bscan.plot, f"B-scan along line {line}")
        if isinstance(column, ColumnPreview):
            self._column_values = (column.values, column.line_step)
            self.column_bscan.show(column.values, column.line_step)
            _set_title(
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
        _set_title(self.column_bscan.plot, f"B-scan along column {col}")
        if self._current_gate.follow is not None:
            self._show_gate_marks()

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

    def __init__(self, page: Page, name: str, along: str) -> None:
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
        self.mapper = LinearColorMapper(palette=_palette(DIVERGING), low=-128, high=127)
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


def make_document(state: ViewerState) -> Callable[[Document], None]:
    """The Bokeh application function of a viewer: one :class:`Page` per document."""

    def modify(doc: Document) -> None:
        Page(doc, state)

    return modify
