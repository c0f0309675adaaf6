"""Regions of interest on a scan's grid: :class:`Region` (a rectangle, a polygon or a mask).

A region says which A-scans of a grid belong to a part of the sample, the die
outline of a package, say: the pixels whose area percentages, defects and
criteria are counted (:func:`sonivex.find_defects`, :func:`sonivex.compare`,
``sonivex report --roi``, ``sonivex judge``).

Coordinates: ``x`` runs along the columns, ``y`` along the lines. In grid
units A-scan ``(line, col)`` is at ``(x, y) = (col, line)``; in mm it is at
``(col, line) * resolution_um / 1000`` (the positions of
:meth:`Scan.to_xarray <sonivex.Scan.to_xarray>`). A rectangle holds the
A-scans whose position lies in it, its edges included; a polygon the A-scans
whose position lies inside it (even-odd rule; a position exactly on an edge
counts when the edge is a left or top one, so that polygons sharing an edge
never share an A-scan).

Regions are stored and loaded as JSON (:meth:`Region.to_json`,
:meth:`Region.from_json`, :func:`load_regions`): ``{"name": "die", "rectangle":
[x0, y0, x1, y1], "units": "mm"}``, ``{"polygon": [[x, y], ...]}`` or
``{"mask": [[0, 1, ...], ...]}`` (grid units, one row per line).
"""

from __future__ import annotations

import json
import math
import numbers
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Final, Literal, TypeAlias

import numpy as np
import numpy.typing as npt

from ._files import StrPath

__all__ = ["UNITS", "Region", "Units", "load_regions", "region_mask"]

Units: TypeAlias = Literal["mm", "grid"]
UNITS: Final = ("mm", "grid")
Shape: TypeAlias = Literal["rectangle", "polygon", "mask"]


def _finite(name: str, value: object) -> float:
    if isinstance(value, bool | np.bool_) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    number = float(value)
    if not math.isfinite(number):
        raise ValueError(f"{name} must be finite, got {number!r}")
    return number


def _points(points: object) -> tuple[tuple[float, float], ...]:
    try:
        pairs = [tuple(p) for p in points]  # type: ignore[attr-defined]
    except TypeError:
        raise TypeError("polygon points must be a sequence of (x, y) pairs") from None
    if any(len(p) != 2 for p in pairs):
        raise ValueError("polygon points must be (x, y) pairs")
    if len(pairs) < 3:
        raise ValueError(f"a polygon needs at least 3 points, got {len(pairs)}")
    return tuple((_finite("polygon x", x), _finite("polygon y", y)) for x, y in pairs)


@dataclass(frozen=True, slots=True, eq=False)
class Region:
    """A region of a scan's grid: build one with :meth:`rectangle`, :meth:`polygon` or
    :meth:`from_mask`.

    Attributes
    ----------
    name : str
        What the region is (``"die"``); reports and criteria refer to it by it.
    shape : {'rectangle', 'polygon', 'mask'}
    units : {'mm', 'grid'}
        Of the rectangle's or polygon's coordinates (a mask is in grid units).
    bounds : (x0, y0, x1, y1) or None
        The rectangle.
    points : tuple of (x, y)
        The polygon's vertices (empty for the other shapes).
    grid_mask : ndarray of bool or None
        The mask, (lines, cols).

    Examples
    --------
    >>> die = sx.Region.rectangle(0.2, 0.1, 0.8, 0.5, name="die")  # mm
    >>> die.mask((16, 24), resolution_um=50.0).sum()                # 13 columns x 9 lines
    np.int64(117)
    """

    name: str
    shape: Shape
    units: Units = "grid"
    bounds: tuple[float, float, float, float] | None = None
    points: tuple[tuple[float, float], ...] = ()
    grid_mask: npt.NDArray[np.bool_] | None = field(default=None, repr=False)

    @staticmethod
    def rectangle(
        x0: float, y0: float, x1: float, y1: float, *, units: Units = "mm", name: str = "region"
    ) -> Region:
        """The A-scans whose position lies in ``[x0, x1] x [y0, y1]`` (edges included).

        Raises
        ------
        ValueError
            For coordinates that are not finite, ``x1 < x0`` or ``y1 < y0``, or
            unknown units.
        """
        box = tuple(
            _finite(n, v) for n, v in zip(("x0", "y0", "x1", "y1"), (x0, y0, x1, y1), strict=True)
        )
        if box[2] < box[0] or box[3] < box[1]:
            raise ValueError(f"rectangle ends before it starts: {box}")
        return Region(_name(name), "rectangle", _units(units), bounds=box)  # type: ignore[arg-type]

    @staticmethod
    def polygon(
        points: Iterable[Sequence[float]], *, units: Units = "mm", name: str = "region"
    ) -> Region:
        """The A-scans whose position lies inside the polygon of ``points`` (x, y), closed
        from the last point to the first."""
        return Region(_name(name), "polygon", _units(units), points=_points(points))

    @staticmethod
    def from_mask(mask: npt.ArrayLike, *, name: str = "region") -> Region:
        """The A-scans where ``mask`` (bool, (lines, cols)) is True."""
        array = np.asarray(mask)
        if array.ndim != 2 or array.dtype != np.bool_:
            raise ValueError(
                f"a region mask must be a 2-D boolean array, got {array.dtype} of shape "
                f"{array.shape}"
            )
        frozen = array.copy()
        frozen.flags.writeable = False
        return Region(_name(name), "mask", "grid", grid_mask=frozen)

    def mask(
        self, grid: tuple[int, int], resolution_um: float | None = None
    ) -> npt.NDArray[np.bool_]:
        """The region on a grid of ``grid`` = (lines, cols) A-scans: True inside.

        ``resolution_um`` (um per A-scan) places regions in mm; a ValueError
        when it is missing, 0 or NaN for such a region, and for a mask of
        another shape than the grid.
        """
        lines, cols = (int(n) for n in grid)
        if self.shape == "mask":
            assert self.grid_mask is not None
            if self.grid_mask.shape != (lines, cols):
                raise ValueError(
                    f"region {self.name!r} is a mask of shape {self.grid_mask.shape}, not of "
                    f"the grid's {(lines, cols)}"
                )
            return self.grid_mask.copy()
        # In grid units, rounded off the last bits of the division: 0.8 mm at 50 um per
        # A-scan is column 16, not 16.000000000000004.
        step = self._step(resolution_um)
        x = np.arange(cols, dtype=np.float64)
        y = np.arange(lines, dtype=np.float64)
        if self.shape == "rectangle":
            assert self.bounds is not None
            x0, y0, x1, y1 = (_on_grid(v, step) for v in self.bounds)
            inside_x = (x >= x0) & (x <= x1)
            inside_y = (y >= y0) & (y <= y1)
            return inside_y[:, None] & inside_x[None, :]
        points = tuple((_on_grid(px, step), _on_grid(py, step)) for px, py in self.points)
        return _inside_polygon(points, x, y)

    def _step(self, resolution_um: float | None) -> float:
        if self.units == "grid":
            return 1.0
        if resolution_um is None or not math.isfinite(resolution_um) or resolution_um <= 0:
            raise ValueError(
                f"region {self.name!r} is in mm, and the scan's resolution is not known "
                f"({resolution_um!r} um per A-scan); give it in grid units"
            )
        return float(resolution_um) / 1000.0

    def translated(self, dx: float, dy: float) -> Region:
        """The region moved by (dx, dy) in its units (a mask by whole A-scans, rounded),
        as a part moved between two scans."""
        if self.shape == "rectangle":
            assert self.bounds is not None
            x0, y0, x1, y1 = self.bounds
            return Region.rectangle(
                x0 + dx, y0 + dy, x1 + dx, y1 + dy, units=self.units, name=self.name
            )
        if self.shape == "polygon":
            moved = [(x + dx, y + dy) for x, y in self.points]
            return Region.polygon(moved, units=self.units, name=self.name)
        assert self.grid_mask is not None
        return Region.from_mask(_shifted(self.grid_mask, round(dy), round(dx)), name=self.name)

    def to_dict(self) -> dict[str, Any]:
        """The JSON form (see the module)."""
        if self.shape == "mask":
            assert self.grid_mask is not None
            return {"name": self.name, "mask": self.grid_mask.astype(int).tolist()}
        body: list[Any] = (
            list(self.bounds or ()) if self.shape == "rectangle" else [list(p) for p in self.points]
        )
        return {"name": self.name, self.shape: body, "units": self.units}

    def to_json(self) -> str:
        return json.dumps(self.to_dict())

    @staticmethod
    def from_dict(document: dict[str, Any]) -> Region:
        """A region from its JSON form; ValueError naming what is wrong."""
        if not isinstance(document, dict):
            raise ValueError(f"a region is a JSON object, got {type(document).__name__}")
        shapes = [s for s in ("rectangle", "polygon", "mask") if s in document]
        if len(shapes) != 1:
            raise ValueError(
                "a region has exactly one of 'rectangle', 'polygon' or 'mask', got "
                + (", ".join(map(repr, shapes)) or "none")
            )
        name = document.get("name", "region")
        units = document.get("units", "mm")
        body = document[shapes[0]]
        if shapes[0] == "rectangle":
            if not isinstance(body, list) or len(body) != 4:
                raise ValueError(f"region 'rectangle' is [x0, y0, x1, y1], got {body!r}")
            return Region.rectangle(*body, units=units, name=name)
        if shapes[0] == "polygon":
            return Region.polygon(body, units=units, name=name)
        mask = np.asarray(body)
        if mask.ndim != 2 or not np.isin(mask, (0, 1)).all():
            raise ValueError("region 'mask' is a list of rows of 0 and 1")
        return Region.from_mask(mask.astype(bool), name=name)

    @staticmethod
    def from_json(text: str) -> Region:
        return Region.from_dict(json.loads(text))


def _name(name: object) -> str:
    if not isinstance(name, str) or not name:
        raise TypeError(f"a region's name is a non-empty str, got {name!r}")
    return name


def _units(units: object) -> Units:
    if units == "mm" or units == "grid":
        return units
    raise ValueError(f"region units must be 'mm' or 'grid', got {units!r}")


def _on_grid(value: float, step: float) -> float:
    return round(value / step, 9)


def _inside_polygon(
    points: tuple[tuple[float, float], ...],
    x: npt.NDArray[np.float64],
    y: npt.NDArray[np.float64],
) -> npt.NDArray[np.bool_]:
    """Even-odd rule on the grid of positions x (columns) by y (lines): an edge toggles the
    pixels to the right of it on the lines it spans half-open (``y0 <= y < y1``), so a
    position on a left edge is inside and on a right one outside."""
    inside = np.zeros((len(y), len(x)), np.bool_)
    n = len(points)
    for k in range(n):
        (xa, ya), (xb, yb) = points[k], points[(k + 1) % n]
        if ya == yb:
            continue
        lo, hi = (ya, yb) if ya < yb else (yb, ya)
        rows = (y >= lo) & (y < hi)
        if not rows.any():
            continue
        # Where the edge crosses each of those lines; pixels at or right of it toggle.
        cross = xa + (y[rows] - ya) * (xb - xa) / (yb - ya)
        inside[rows] ^= x[None, :] >= cross[:, None]
    return inside


def _shifted(mask: npt.NDArray[np.bool_], dy: int, dx: int) -> npt.NDArray[np.bool_]:
    out = np.zeros_like(mask)
    h, w = mask.shape
    src_y, dst_y = slice(max(0, -dy), min(h, h - dy)), slice(max(0, dy), min(h, h + dy))
    src_x, dst_x = slice(max(0, -dx), min(w, w - dx)), slice(max(0, dx), min(w, w + dx))
    out[dst_y, dst_x] = mask[src_y, src_x]
    return out


def region_mask(
    region: Region | npt.ArrayLike | None, grid: tuple[int, int], resolution_um: float | None
) -> npt.NDArray[np.bool_]:
    """The mask of a :class:`Region`, a boolean array of the grid's shape as it is, or the
    whole grid for None."""
    if region is None:
        return np.ones(grid, np.bool_)
    if isinstance(region, Region):
        return region.mask(grid, resolution_um)
    array = np.asarray(region)
    if array.dtype != np.bool_ or array.shape != tuple(grid):
        raise ValueError(
            f"region must be a sonivex.Region or a boolean array of shape {tuple(grid)}, got "
            f"{array.dtype} of shape {array.shape}"
        )
    return array


def load_regions(path: StrPath) -> list[Region]:
    """The regions of a JSON file: one region object, or a list of them (a die outline
    drawn in the viewer and saved, say)."""
    document = json.loads(Path(path).read_text(encoding="utf-8"))
    items = document if isinstance(document, list) else [document]
    return [Region.from_dict(item) for item in items]
