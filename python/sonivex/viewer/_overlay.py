"""What the page draws over its C-scan: outlines of the classes, of regions of interest (a
die outline loaded from a region file) and of the defects found in the C-scan shown, with
the area shares the lines under it tell."""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from .._files import StrPath
from ..defects import find_defects
from ..regions import Region, load_regions

__all__ = ["Overlay", "class_outlines", "overlay", "regions_of"]


def regions_of(regions: Sequence[Region] | StrPath | None) -> tuple[Region, ...]:
    """The regions given, or those of a region file (:func:`~sonivex.regions.load_regions`)."""
    if regions is None:
        return ()
    if isinstance(regions, Region):
        return (regions,)
    if isinstance(regions, str | bytes) or hasattr(regions, "__fspath__"):
        return tuple(load_regions(regions))
    out = tuple(regions)
    for r in out:
        if not isinstance(r, Region):
            raise TypeError(f"regions must be sonivex.Region objects or a file, got {r!r}")
    return out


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


@dataclass(frozen=True)
class Overlay:
    """The defect outlines (in grid units) and the lines of text under the C-scan."""

    #: Per defect's boundary piece: x (column) and y (line) coordinates.
    xs: list[list[float]]
    ys: list[list[float]]
    lines: list[str]


def _area(pixels: int, pixel_mm2: float | None) -> str:
    return f"{pixels:,} A-scans" + ("" if pixel_mm2 is None else f", {pixels * pixel_mm2:.4g} mm²")


def overlay(
    image: npt.NDArray[np.generic],
    masks: Sequence[tuple[str, npt.NDArray[np.bool_]]],
    threshold: float | None,
    above: bool,
    resolution_um: float,
) -> Overlay:
    """The defects of ``image`` (NaN where not measured) beyond ``threshold`` in the union of
    the regions (the whole grid without any), and per region its area, its share of the
    grid and, with a threshold, its defects' share of its measured A-scans."""
    known = math.isfinite(resolution_um) and resolution_um > 0
    pixel_mm2 = (resolution_um / 1000.0) ** 2 if known else None
    values = np.asarray(image)
    measured = np.isfinite(values) if values.dtype.kind == "f" else np.ones(values.shape, bool)
    lines: list[str] = []
    xs: list[list[float]] = []
    ys: list[list[float]] = []
    found: npt.NDArray[np.bool_] | None = None
    if threshold is not None:
        union = np.zeros(values.shape, bool)
        for _, mask in masks:
            union |= mask
        table = find_defects(
            values,
            threshold,
            above=above,
            measured=measured,
            region=union if masks else None,
            resolution_um=resolution_um if known else None,
        )
        found = table.labels > 0
        xs, ys = class_outlines(found.astype(np.int8), 1)
        sign = ">=" if above else "<"
        largest = table.largest
        biggest = "" if largest is None else f"; the largest {_area(largest.pixels, pixel_mm2)}"
        lines.append(
            f"defects ({sign} {threshold:g}): {table.count:,}, "
            f"{_area(table.defect_pixels, pixel_mm2)}{biggest}"
        )
    rows = list(masks) if masks else [("grid", np.ones(values.shape, bool))]
    for name, mask in rows:
        pixels = int(mask.sum())
        text = (
            f"{name}: {_area(pixels, pixel_mm2)} ({100.0 * pixels / mask.size:.3g} % of the grid)"
        )
        if found is not None:
            n = int((mask & measured).sum())
            share = "-" if not n else f"{100.0 * int((found & mask & measured).sum()) / n:.3g} %"
            text += f"; defects {share} of its {n:,} measured A-scans"
        lines.append(text)
    return Overlay(xs, ys, lines)
