"""Images too large to send whole: the part in view, at the detail the view can show.

A C-scan of 2048 x 2048 A-scans drawn 600 pixels wide shows one value in
three or four; sending all of them costs the page most of a second on every
change. A :class:`DetailedImage` keeps the whole array on the server and sends
the part in view (plus a margin, so that panning shows data at once) at full
resolution when the view holds at most ``max_x`` x ``max_y`` values, else
reduced over blocks of values by a rule that keeps the rare value (see
:mod:`sonivex._blocks`), and sends again, finer, as the user zooms in. Blocks
start at multiples of their size, so a value stays in its block while the view
pans.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any, cast

import numpy as np
import numpy.typing as npt
from bokeh.document import Document
from bokeh.models import ColumnDataSource, Range1d

from .._blocks import Reduction, reduce_blocks

# Range changes arrive continuously while the user pans or zooms; the image is
# sent again this long after the first of them (ms).
_SETTLE_MS = 120


def factor(lo: float, hi: float, unit: float, most: int) -> int:
    """Elements per block so that the ``(hi - lo) / unit`` elements in view make at most
    ``most`` blocks."""
    return max(1, -(-round((hi - lo) / unit) // most))


def window(lo: float, hi: float, origin: float, unit: float, n: int, most: int) -> tuple[int, int]:
    """Indices [first, stop) of the elements ``origin + i * unit`` to ``origin + (i + 1) *
    unit`` between ``lo`` and ``hi``, widened on each side by half the span or less, so as to
    hold about ``most`` elements at most (never fewer than the view), within 0..n."""
    span = hi - lo
    margin = max(0.0, min(span / 2, (most * unit - span) / 2))
    first = min(max(int(np.floor((lo - margin - origin) / unit)), 0), n - 1)
    stop = min(max(int(np.ceil((hi + margin - origin) / unit)), first + 1), n)
    return first, stop


class DetailedImage:
    """An image glyph's data source fed from a whole array kept here.

    ``values[j, i]`` covers x from ``x0 + i * dx`` to ``x0 + (i + 1) * dx``
    and y from ``y0 + j * dy`` to ``y0 + (j + 1) * dy``. Blocks of ``fy`` x
    ``fx`` values are reduced by the rule ``how``; ``on_send(fy, fx)`` runs
    after each send (1, 1 at full resolution).
    """

    def __init__(
        self,
        doc: Callable[[], Document],
        source: ColumnDataSource,
        x_range: Range1d,
        y_range: Range1d,
        *,
        max_x: int,
        max_y: int,
        how: Reduction,
        on_send: Callable[[int, int], None] | None = None,
    ) -> None:
        self._doc = doc
        self.source = source
        self.x_range, self.y_range = x_range, y_range
        self.max_x, self.max_y, self.how = max_x, max_y, how
        self.on_send = on_send
        self.values: npt.NDArray[Any] | None = None
        self._axes = (0.0, 1.0, 0.0, 1.0)
        self._sent: tuple[Any, ...] | None = None
        self._pending = False
        for axis_range in (x_range, y_range):
            axis_range.on_change("start", self._view_changed)
            axis_range.on_change("end", self._view_changed)

    def show(self, values: npt.NDArray[Any], x0: float, dx: float, y0: float, dy: float) -> None:
        """Show a new array (the view, the ranges, is left as it is)."""
        self.values, self._axes = values, (x0, dx, y0, dy)
        self._sent = None
        self.send()

    def resize(self, max_x: int, max_y: int) -> None:
        """At most ``max_x`` x ``max_y`` values sent from now on (sent again if that changes)."""
        if (max_x, max_y) != (self.max_x, self.max_y):
            self.max_x, self.max_y = max_x, max_y
            self.send()

    def clear(self) -> None:
        """Forget the array (until the next :meth:`show`)."""
        self.values, self._sent = None, None

    def _view_changed(self, _attr: str, _old: Any, _new: Any) -> None:
        if not self._pending:
            self._pending = True
            self._doc().add_timeout_callback(self._settled, _SETTLE_MS)

    def _settled(self) -> None:
        self._pending = False
        self.send()

    def send(self) -> None:
        values = self.values
        if values is None:
            return
        x0, dx, y0, dy = self._axes
        ny, nx = values.shape
        # The view alone sets the detail: the full resolution once it holds at most
        # max_x x max_y values, the margin taking only what is left of that.
        lo, hi = sorted((cast(float, self.x_range.start), cast(float, self.x_range.end)))
        fx = factor(lo, hi, dx, self.max_x)
        i0, i1 = window(lo, hi, x0, dx, nx, fx * self.max_x)
        lo, hi = sorted((cast(float, self.y_range.start), cast(float, self.y_range.end)))
        fy = factor(lo, hi, dy, self.max_y)
        j0, j1 = window(lo, hi, y0, dy, ny, fy * self.max_y)
        i0, j0 = i0 - i0 % fx, j0 - j0 % fy
        key = (i0, i1, j0, j1, fx, fy, self.how)
        if key == self._sent:
            return
        part = reduce_blocks(values[j0:j1, i0:i1], fy, fx, self.how)
        self.source.data = {
            "image": [np.ascontiguousarray(part)],
            "x": [x0 + i0 * dx],
            "y": [y0 + j0 * dy],
            "dw": [part.shape[1] * fx * dx],
            "dh": [part.shape[0] * fy * dy],
        }
        self._sent = key
        if self.on_send is not None:
            self.on_send(fy, fx)
