"""Annotated pictures: matplotlib's Agg backend (the ``plot`` extra), without pyplot.

A C-scan (or a stack of them) in mm from ``resolution_um`` with square pixels,
a colour bar with units, a scale bar, a title naming the file, the measure and
the gate, and the labelled regions outlined in the class colours shared with
the viewer, with a legend. The outlines are lines of a fixed width in points,
so they show whatever the size of the grid. The layout is fixed in fractions
of the picture (:data:`IMAGE_BOX`, :data:`COLORBAR_BOX`, :data:`LEGEND_ANCHOR`),
so the parts sit in the same places at every size.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Final, Literal

import numpy as np
import numpy.typing as npt

from .._blocks import Reduction, reduce_blocks, reduced_caption
from .._palette import class_color, colormap_rgb
from .png import NO_VALUE_RGB, write_png
from .text import percent, shown

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.colors import Colormap

__all__ = [
    "COLORBAR_BOX",
    "IMAGE_BOX",
    "LEGEND_ANCHOR",
    "Outlines",
    "Panel",
    "render",
    "require_matplotlib",
]

_HINT = (
    'annotated pictures need matplotlib: python -m pip install "sonivex[plot]" (or use '
    "--bare for the one-pixel-per-value picture)"
)

#: Figure fractions (left, bottom, width, height) of the picture area (all panels, below
#: the title) and of the colour bar; the legends (not measured, then the labelled regions)
#: sit below the colour bar, from LEGEND_ANCHOR (left, top) to the picture's right edge,
#: right-aligned so that no text is cut there.
IMAGE_BOX: Final = (0.08, 0.10, 0.70, 0.78)
COLORBAR_BOX: Final = (0.84, 0.38, 0.025, 0.50)
LEGEND_ANCHOR: Final = (0.80, 0.33)
_DPI: Final = 100


def require_matplotlib() -> None:
    """Fails the command in one line, with the extra to install, when matplotlib is missing."""
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        from .app import fail

        fail(_HINT)


@dataclass(frozen=True)
class Panel:
    """One image (rows drawn top to bottom) and its caption; more values than the panel has
    pixels are drawn one per block, each block's ``reduction``. Where ``measured`` is False
    (and where a value is NaN) the panel shows the colour of unmeasured A-scans."""

    values: npt.NDArray[Any]
    caption: str
    reduction: Reduction = "max"
    measured: npt.NDArray[np.bool_] | None = None

    def drawn(self) -> npt.NDArray[Any]:
        """The values, NaN where not measured (so that a block reduces over the measured
        ones, and is unmeasured only when none of it was measured)."""
        if self.measured is None or self.measured.all():
            return self.values
        return np.where(self.measured, self.values.astype(np.float64), np.nan)


@dataclass(frozen=True)
class Outlines:
    """Classes to outline: the grid of class values, and the classes by (value, name)."""

    grid: npt.NDArray[np.integer]
    classes: Sequence[tuple[int, str]]


def _rgb(colour: tuple[int, int, int]) -> tuple[float, float, float]:
    r, g, b = (c / 255.0 for c in colour)
    return r, g, b


def _colormap(name: str) -> Colormap:
    from matplotlib.colors import ListedColormap

    cmap = ListedColormap(colormap_rgb(name) / 255.0, name=name)
    r, g, b = (c / 255.0 for c in NO_VALUE_RGB)
    cmap.set_bad((r, g, b))
    return cmap


def _heading(fig: Any, lines: list[str], width: int) -> float:
    """Writes the title, each line wrapped to the picture's width, and gives the figure
    fraction of its bottom edge."""
    import textwrap

    renderer = fig.canvas.get_renderer()
    text = fig.suptitle("\n".join(lines), fontsize=11, y=0.975, parse_math=False)
    wide = text.get_window_extent(renderer).width
    if wide > 0.96 * width:
        longest = max(len(line) for line in lines)
        budget = max(20, int(longest * 0.96 * width / wide))
        text.set_text("\n".join(textwrap.fill(line, budget) for line in lines))
    box = text.get_window_extent(renderer)
    return float(box.y0) / float(fig.bbox.height)


def _nice_length(span: float) -> float:
    """A length of 1, 2 or 5 times a power of ten near a fifth of ``span``."""
    target = span / 5
    if not target > 0:
        return 0.0
    power = 10.0 ** math.floor(math.log10(target))
    return max(m * power for m in (1.0, 2.0, 5.0) if m * power <= target)


def _scale_bar(ax: Axes, width: float, unit: str) -> None:
    from mpl_toolkits.axes_grid1.anchored_artists import (  # type: ignore[import-untyped]
        AnchoredSizeBar,
    )

    length = _nice_length(width)
    if length <= 0:
        return
    label = f"{length:g} {unit}"
    ax.add_artist(
        AnchoredSizeBar(
            ax.transData,
            length,
            label,
            "lower right",
            pad=0.4,
            color="white",
            frameon=True,
            size_vertical=width / 150,
            fontproperties={"size": 8},
        )
    )
    for child in ax.artists[-1:]:
        patch = getattr(child, "patch", None)
        if patch is not None:
            patch.set(facecolor="black", alpha=0.6, edgecolor="none")


def _outline(ax: Axes, outlines: Outlines, step: float, factor: int) -> None:
    grid = outlines.grid
    for value, _ in outlines.classes:
        region = reduce_blocks(grid == value, factor, factor, "max")  # any of the block's
        h, w = region.shape
        # Block centres, one block of margin around the grid so regions at its edge close.
        x = (np.arange(-1, w + 1) + 0.5) * step * factor
        y = (np.arange(-1, h + 1) + 0.5) * step * factor
        mask = np.zeros((h + 2, w + 2))
        mask[1:-1, 1:-1] = region
        if mask.any():
            ax.contour(x, y, mask, levels=[0.5], colors=[class_color(value)], linewidths=1.6)


def render(
    output: str,
    panels: Sequence[Panel],
    *,
    title: str | Sequence[str],
    colormap: str,
    limits: tuple[float, float],
    colorbar_label: str,
    extent: tuple[float, float, float, float],
    axis_labels: tuple[str, str],
    square: bool = True,
    outlines: Outlines | None = None,
    scale_unit: str | None = None,
    size: tuple[int, int] = (1024, 768),
    ticks: Sequence[float] | None = None,
    decorate: Callable[[Axes], None] | None = None,
    unmeasured: float | None = None,
    extend: Literal["neither", "both", "min", "max"] = "neither",
    block_unit: str | None = None,
) -> str:
    """Draws the panels (several in a grid sharing one colour bar) and writes the PNG.

    ``title`` is one line, or several (each shown as one line: a newline in a
    file name stays escaped). ``extent`` (left, right, bottom, top) places every panel's values in axis
    units (y grows downwards when bottom > top); ``square`` keeps the values
    square (C-scans, whose axes are both mm), else each panel fills its cell
    (B-scans: position and time). ``outlines`` need ``square`` values of one
    axis unit each way; ``scale_unit`` adds a scale bar in that unit.
    ``unmeasured``, the share of the A-scans not measured, adds the legend
    entry "not measured (N %)" in their colour; ``extend`` puts arrows on the
    colour bar ("min", "max", "both") when values lie beyond its range. With
    ``block_unit`` (what one value is: ``'A-scans'``), panels drawn one pixel
    per block of values say so in a caption ("1 px = 3 x 3 A-scans, max"),
    which is returned ("" for none).
    """
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch

    width, height = size
    fig = Figure(figsize=(width / _DPI, height / _DPI), dpi=_DPI)
    FigureCanvasAgg(fig)
    # File names and class names are text, never mathtext ("$" is common in neither, but
    # an unmatched one would fail the picture) and never control characters.
    lines = [title] if isinstance(title, str) else list(title)
    heading = _heading(fig, [shown(line) for line in lines], width)
    n = len(panels)
    columns = math.ceil(math.sqrt(n))
    rows = math.ceil(n / columns)
    left, bottom, box_w, box_h = IMAGE_BOX
    # The panels start below the title, however many lines it took, and their captions.
    captioned = any(panel.caption for panel in panels)
    room = (heading - (26 if captioned else 8) / height) - bottom
    box_h = min(box_h, room)
    gap_w, gap_h = (0.04, 0.07) if n > 1 else (0.0, 0.0)
    cell_w = (box_w - gap_w * (columns - 1)) / columns
    cell_h = (box_h - gap_h * (rows - 1)) / rows
    cmap = _colormap(colormap)
    lo, hi = limits
    if not hi > lo:
        lo, hi = lo - 0.5, lo + 0.5
    x0, x1, y0, y1 = extent
    image = None
    caption = ""
    for k, panel in enumerate(panels):
        r, c = divmod(k, columns)
        ax = fig.add_axes(
            (
                left + c * (cell_w + gap_w),
                bottom + (rows - 1 - r) * (cell_h + gap_h),
                cell_w,
                cell_h,
            )
        )
        # Drawing costs memory by the value, so values beyond the panel's pixels go in blocks
        # (the same factor both ways keeps them square); the picture cannot show more.
        h, w = panel.values.shape
        fy = max(1, math.ceil(h / (cell_h * height)))
        fx = max(1, math.ceil(w / (cell_w * width)))
        fy, fx = (max(fy, fx),) * 2 if square else (fy, fx)
        shown_values = reduce_blocks(panel.drawn(), fy, fx, panel.reduction)
        if block_unit is not None:
            caption = caption or reduced_caption(fy, fx, panel.reduction, block_unit)
        values = np.ma.masked_invalid(np.asarray(shown_values, dtype=np.float64))
        # Partial blocks at the far edges reach beyond the extent; it is cut there.
        covered = (
            x0,
            x0 + (x1 - x0) * fx * values.shape[1] / w,
            y1 + (y0 - y1) * fy * values.shape[0] / h,
            y1,
        )
        image = ax.imshow(
            values,
            cmap=cmap,
            vmin=lo,
            vmax=hi,
            interpolation="nearest",
            extent=covered,
            aspect="equal" if square else "auto",
        )
        ax.set_title(panel.caption, fontsize=9, parse_math=False)
        ax.tick_params(labelsize=8)
        if c == 0:
            ax.set_ylabel(axis_labels[1], fontsize=9)
        if r == rows - 1:
            ax.set_xlabel(axis_labels[0], fontsize=9)
        if outlines is not None:
            _outline(ax, outlines, (x1 - x0) / w, fx)
        if decorate is not None:
            decorate(ax)
        ax.set_xlim(x0, x1)
        ax.set_ylim(y0, y1)
        if scale_unit is not None and k == 0:
            _scale_bar(ax, abs(x1 - x0), scale_unit)
    assert image is not None
    if caption:
        fig.text(0.01, 0.012, caption, fontsize=8, ha="left", va="bottom", parse_math=False)
    bar_ax = fig.add_axes(COLORBAR_BOX)
    bar = fig.colorbar(image, cax=bar_ax, extend=extend)
    bar.set_label(colorbar_label, fontsize=9)
    bar.ax.tick_params(labelsize=8)
    if ticks is not None:
        bar.set_ticks(list(ticks))
    anchor_x, anchor_y = 0.995, LEGEND_ANCHOR[1]
    if unmeasured is not None:
        fig.legend(
            [Patch(facecolor=_rgb(NO_VALUE_RGB), edgecolor="black", linewidth=0.5)],
            [f"not measured ({percent(unmeasured)} %)"],
            loc="upper right",
            bbox_to_anchor=(anchor_x, anchor_y),
            fontsize=9,
            frameon=True,
            facecolor="#dddddd",
        )
        anchor_y -= 34 / height  # one row of 9 pt text, its frame and a gap
    if outlines is not None and outlines.classes:
        # Labels given explicitly: matplotlib would leave out a name starting with "_".
        handles = [Line2D([], [], color=class_color(v), linewidth=4) for v, _ in outlines.classes]
        names = [shown(name) for _, name in outlines.classes]
        legend = fig.legend(
            handles,
            names,
            loc="upper right",
            bbox_to_anchor=(anchor_x, anchor_y),
            fontsize=9,
            title="labelled regions",
            title_fontsize=9,
            frameon=True,
            facecolor="#dddddd",
        )
        for text in legend.get_texts():
            text.set_parse_math(False)
    canvas: Any = fig.canvas  # FigureCanvasAgg, whose methods matplotlib leaves untyped
    canvas.draw()
    # Opaque RGB through the picture writer of --bare: no date or version in the file, so
    # the same picture twice is the same bytes.
    write_png(output, np.ascontiguousarray(np.asarray(canvas.buffer_rgba())[..., :3]))
    return caption
