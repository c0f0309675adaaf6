"""What the page draws over its C-scan besides the classes: regions of interest (a die
outline loaded from a region file, or a box drawn by hand) and the defects found in the
C-scan shown, with the area shares the lines under it tell."""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from .._files import StrPath
from ..defects import find_defects
from ..regions import Region, load_regions
from ._cscan_view import class_outlines
from ._layout import REGION_COLOR, PageLayout

__all__ = ["Overlay", "OverlayView", "overlay", "regions_of"]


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


class OverlayView(PageLayout):
    """The page's regions of interest and defect outlines (its models: :class:`PageLayout`)."""

    def _draw_regions(self) -> None:
        for renderer in self.roi_outlines:
            self.cscan.renderers.remove(renderer)
        self.roi_outlines, self._region_masks = [], []
        src = self.source
        for k, region in enumerate(self.state.regions):
            try:
                mask = region.mask((src.nlines, src.cols), src.resolution_um)
            except ValueError as error:  # in mm without a resolution, a mask of another grid
                self._show_error(error)
                continue
            self._region_masks.append((region.name, mask))
            xs, ys = class_outlines(mask.astype(np.int8), 1)
            self.roi_outlines.append(
                self.cscan.multi_line(
                    xs=xs,
                    ys=ys,
                    line_width=2,
                    line_dash="dashed",
                    color=REGION_COLOR,
                    name=f"roi-{k}",
                )
            )
        # The defects over the classes' and the regions' outlines drawn since.
        self.cscan.renderers.remove(self.defects_drawn)
        self.cscan.renderers.append(self.defects_drawn)
        self._region_drawn()  # on this grid (another cube)

    def _region_drawn(self) -> None:
        """The box drawn as a region of the A-scans whose centres it holds, in mm where the
        resolution is known (a die outline that fits every scan of the part)."""
        data = self.drawn_region.data
        self._drawn_mask = None
        self.drawn_json.visible = False
        src = self.source
        if len(data["x"]):
            x, y = float(data["x"][0]), float(data["y"][0])
            w, h = abs(float(data["width"][0])), abs(float(data["height"][0]))
            box = [x - w / 2, y - h / 2, x + w / 2, y + h / 2]
            k = src.resolution_um / 1000.0
            if math.isfinite(k) and k > 0:
                region = Region.rectangle(*(round(v * k, 6) for v in box), name="drawn")
            else:
                region = Region.rectangle(*(round(v, 3) for v in box), units="grid", name="drawn")
            self._drawn_mask = ("drawn", region.mask((src.nlines, src.cols), src.resolution_um))
            self.drawn_json.update(text=region.to_json(), visible=True)
        self._show_overlay()

    def _show_overlay(self) -> None:
        """The defects of the C-scan shown, beyond the typed threshold, outlined; the
        regions' areas and their defects' shares under the C-scan."""
        threshold = self.defect_threshold.value
        masks = self._region_masks + ([] if self._drawn_mask is None else [self._drawn_mask])
        if self._images is None or (threshold is None and not masks):
            self.defect_outlines.data = {"xs": [], "ys": []}
            self.overlay_info.text = ""
            return
        kind = self.mode if self.mode in self._images else "absmax"
        shown = overlay(
            self._drawn(kind, self._images),
            masks,
            None if threshold is None else float(threshold),
            not self.defect_below.active,
            self.source.resolution_um,
        )
        self.defect_outlines.data = {"xs": shown.xs, "ys": shown.ys}
        self.overlay_info.text = "\n".join(shown.lines)
