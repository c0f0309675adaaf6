"""Two scans of one part (before and after a stress, a reflow say): :func:`compare`.

The part rarely lies at the same place twice, so the lateral offset is
registered first: phase correlation of two C-scans (their cross-power
spectrum, normalised, whose inverse transform peaks at the offset), refined
to a hundredth of an A-scan by the matrix-product DFT of the spectrum around
the peak (Guizar-Sicairos, Thurman and Fienup, Optics Letters 33, 2008). The
difference image is the later C-scan resampled (bilinear) onto the earlier
one's grid minus the earlier one; the defects of each region are found in
each scan, the region moved with the part (by whole A-scans) in the later
one, and their change reported.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from .defects import DefectTable, Threshold, find_defects
from .gates import CScan, Gate, Level
from .regions import Region

if TYPE_CHECKING:
    from .scan import Scan

__all__ = ["Comparison", "Registration", "compare", "register"]


@dataclass(frozen=True, slots=True)
class Registration:
    """Where the content of the later image lies relative to the earlier one:
    ``later[line + lines, col + cols] ~ earlier[line, col]``."""

    #: Offset along the lines and the columns, in A-scans (sub-pixel).
    lines: float
    cols: float
    #: The correlation's peak, 0 to 1 (1: the same picture, moved).
    peak: float

    def mm(self, resolution_um: float) -> tuple[float, float]:
        """(x, y) offset in mm: along the columns, then the lines."""
        return self.cols * resolution_um / 1000.0, self.lines * resolution_um / 1000.0


def _filled(image: npt.ArrayLike, measured: npt.ArrayLike | None) -> npt.NDArray[np.float64]:
    """The image as float64, mean removed, its unmeasured and NaN pixels at 0 (the mean)."""
    values = np.array(image, dtype=np.float64)
    if values.ndim != 2:
        raise ValueError(f"images to register must be 2-D, got shape {values.shape}")
    known = np.isfinite(values)
    if measured is not None:
        known &= np.asarray(measured, dtype=bool)
    if not known.any():
        raise ValueError("an image to register has no measured pixel")
    values -= values[known].mean()
    values[~known] = 0.0
    return values


def _upsampled_dft(
    spectrum: npt.NDArray[np.complex128], size: int, factor: int, offsets: tuple[float, float]
) -> npt.NDArray[np.complex128]:
    """The inverse DFT of ``spectrum`` on a ``size`` x ``size`` patch of a grid ``factor``
    times finer, starting at ``offsets`` (fine samples), by two matrix products."""
    data = spectrum
    for n, offset in zip(spectrum.shape[::-1], offsets[::-1], strict=True):
        kernel = np.exp(
            -2j * np.pi * (np.arange(size) - offset)[:, None] * np.fft.fftfreq(n, factor)[None, :]
        )
        data = np.tensordot(kernel, data, axes=(1, -1))
    return data


def register(
    earlier: npt.ArrayLike | CScan[Any],
    later: npt.ArrayLike | CScan[Any],
    *,
    upsample: int = 100,
) -> Registration:
    """The lateral offset of ``later`` against ``earlier`` (two C-scans of one shape), to
    ``1 / upsample`` of an A-scan.

    Unmeasured and NaN pixels count as the image's mean. Offsets are found
    modulo the grid, within half of it either way.
    """
    a = _filled(*_values(earlier))
    b = _filled(*_values(later))
    if a.shape != b.shape:
        raise ValueError(f"images to register must have one shape, got {a.shape} and {b.shape}")
    if isinstance(upsample, bool) or not isinstance(upsample, int) or upsample < 1:
        raise ValueError(f"upsample must be a positive int, got {upsample!r}")
    cross = np.fft.fft2(b) * np.conj(np.fft.fft2(a))
    # Halfway between phase-only correlation (every frequency weighed alike, so the
    # aliased top of the band pulls the sub-pixel peak) and plain cross-correlation (a
    # broad peak): the cross-power spectrum over the square root of its magnitude.
    cross = cross / np.maximum(np.sqrt(np.abs(cross)), 1e-300)
    correlation = np.fft.ifft2(cross).real
    peak_at = np.unravel_index(int(np.argmax(correlation)), correlation.shape)
    shape = np.array(correlation.shape)
    shift = np.array(peak_at, dtype=np.float64)
    shift[shift > shape // 2] -= shape[shift > shape // 2]
    # What the peak would be for two copies of one picture: 1.
    perfect = max(float(np.abs(cross).sum()) / cross.size, 1e-300)
    peak = float(correlation.max()) / perfect
    if upsample > 1:
        size = math.ceil(upsample * 1.5)
        centre = float(size // 2)
        offsets = centre - shift * upsample
        fine = np.conj(
            _upsampled_dft(np.conj(cross), size, upsample, (offsets[0], offsets[1]))
        ).real
        fine_at = np.array(np.unravel_index(int(np.argmax(fine)), fine.shape), dtype=np.float64)
        shift = shift + (fine_at - centre) / upsample
        peak = float(fine.max()) / cross.size / perfect
    return Registration(float(shift[0]), float(shift[1]), min(max(peak, 0.0), 1.0))


def _values(image: npt.ArrayLike | CScan[Any]) -> tuple[Any, Any]:
    if isinstance(image, CScan):
        return image.values, image.measured
    return image, None


def resampled(
    image: npt.ArrayLike, measured: npt.ArrayLike | None, lines: float, cols: float
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.bool_]]:
    """``image`` read at ``(line + lines, col + cols)`` for every pixel (bilinear), and
    where that is known: all four neighbours inside and measured."""
    values = np.asarray(image, dtype=np.float64)
    known = np.isfinite(values)
    if measured is not None:
        known &= np.asarray(measured, dtype=bool)
    h, w = values.shape
    y = np.arange(h, dtype=np.float64) + lines
    x = np.arange(w, dtype=np.float64) + cols
    y0, x0 = np.floor(y).astype(np.int64), np.floor(x).astype(np.int64)
    fy, fx = y - y0, x - x0
    inside_y = (y0 >= 0) & (y0 + 1 <= h - 1) | ((y0 == h - 1) & (fy == 0))
    inside_x = (x0 >= 0) & (x0 + 1 <= w - 1) | ((x0 == w - 1) & (fx == 0))
    y0c, x0c = np.clip(y0, 0, h - 1), np.clip(x0, 0, w - 1)
    y1c, x1c = np.clip(y0 + 1, 0, h - 1), np.clip(x0 + 1, 0, w - 1)
    filled = np.where(known, values, 0.0)
    top = filled[y0c][:, x0c] * (1 - fx) + filled[y0c][:, x1c] * fx
    bottom = filled[y1c][:, x0c] * (1 - fx) + filled[y1c][:, x1c] * fx
    out = top * (1 - fy)[:, None] + bottom * fy[:, None]
    ok = (known[y0c][:, x0c] & known[y0c][:, x1c] & known[y1c][:, x0c] & known[y1c][:, x1c]) & (
        inside_y[:, None] & inside_x[None, :]
    )
    out[~ok] = np.nan
    return out, ok


@dataclass(frozen=True, slots=True, eq=False)
class Comparison:
    """What :func:`compare` finds."""

    #: The offset of the later scan (see :class:`Registration`).
    registration: Registration
    #: The later C-scan on the earlier one's grid minus the earlier one; NaN where either
    #: has no value.
    difference: npt.NDArray[np.float64]
    #: Per region, in order: name, the defect tables of both scans, and the change.
    regions: tuple[dict[str, Any], ...]
    resolution_um: float | None

    def summary(self) -> dict[str, Any]:
        """Plain values for JSON: the offset (A-scans and mm) and each region's change."""
        r = self.registration
        known = (
            self.resolution_um is not None
            and math.isfinite(self.resolution_um)
            and self.resolution_um > 0
        )
        x_mm, y_mm = r.mm(self.resolution_um) if known else (None, None)  # type: ignore[arg-type]
        return {
            "offset_lines": r.lines,
            "offset_cols": r.cols,
            "offset_x_mm": x_mm,
            "offset_y_mm": y_mm,
            "peak": r.peak,
            "regions": [
                {k: v for k, v in region.items() if k not in ("before", "after")}
                for region in self.regions
            ],
        }


def _cscan(
    item: Scan | CScan[Any] | npt.ArrayLike, gate: Gate | None, kind: str, level: Level | None
) -> tuple[CScan[Any], float | None]:
    from .scan import Scan

    if isinstance(item, Scan):
        if gate is None:
            raise ValueError("compare needs gate= to make C-scans of scans")
        return item.cscan(gate, kind, threshold=level, measured=True), item.resolution_um
    if isinstance(item, CScan):
        return item, None
    values = np.asarray(item)
    return CScan(
        values, np.isfinite(values) if values.dtype.kind == "f" else np.ones(values.shape, bool)
    ), None


def compare(
    before: Scan | CScan[Any] | npt.ArrayLike,
    after: Scan | CScan[Any] | npt.ArrayLike,
    gate: Gate | None = None,
    *,
    kind: str = "absmax",
    level: Level | None = None,
    threshold: Threshold = "50%",
    above: bool = True,
    regions: Sequence[Region] | Region | None = None,
    resolution_um: float | None = None,
    min_area_mm2: float = 0.0,
    connectivity: int = 8,
    upsample: int = 100,
) -> Comparison:
    """Registers two scans of one part, their difference and the change of their defects.

    Parameters
    ----------
    before, after : Scan, CScan or array_like
        Scans of one grid shape (C-scans of them are made over ``gate``), or
        C-scans.
    gate : Gate, optional
        The gate of the C-scans of scans (``kind`` with ``level``, as
        :meth:`Scan.cscan <sonivex.Scan.cscan>`).
    threshold, above, min_area_mm2, connectivity
        How defects are found (:func:`sonivex.find_defects`).
    regions : Region or sequence of Region, optional
        Regions of the earlier scan (the die); default the whole grid. In the
        later scan each is moved by the registered offset.
    resolution_um : float, optional
        um per A-scan; default the scans' (the earlier one's).
    upsample : int, optional
        Sub-pixel precision of the offset: 1 / upsample of an A-scan.

    Returns
    -------
    Comparison
        ``regions`` rows hold ``name``, ``before`` and ``after``
        (:class:`~sonivex.DefectTable`), ``before_share``, ``after_share``
        (defect pixels over the measured pixels of the region), ``change_percent``
        (after minus before, in percentage points), ``before_area_mm2``,
        ``after_area_mm2`` and ``change_area_mm2`` (None without a resolution).

    Examples
    --------
    >>> scan = sx.open_scan(sx.examples.part())
    >>> moved = scan.crop(lines=(4, 64)); kept = scan.crop(lines=(0, 60))
    >>> result = sx.compare(kept, moved, sx.Gate(1300, 1500))
    >>> round(result.registration.lines), round(result.registration.cols)
    (-4, 0)
    """
    early, early_res = _cscan(before, gate, kind, level)
    late, _ = _cscan(after, gate, kind, level)
    if np.shape(early.values) != np.shape(late.values):
        raise ValueError(
            f"the scans must have one grid shape, got {np.shape(early.values)} and "
            f"{np.shape(late.values)}"
        )
    resolution = resolution_um if resolution_um is not None else early_res
    known = resolution is not None and math.isfinite(resolution) and resolution > 0
    registration = register(early, late, upsample=upsample)
    moved, _ok = resampled(late.values, late.measured, registration.lines, registration.cols)
    base = np.where(early.measured, np.asarray(early.values, np.float64), np.nan)
    difference = moved - base

    if regions is None:
        region_list: list[Region] = [
            Region.from_mask(np.ones(np.shape(early.values), bool), name="all")
        ]
    elif isinstance(regions, Region):
        region_list = [regions]
    else:
        region_list = list(regions)
    rows = []
    for region in region_list:
        # By whole A-scans: a region holds A-scans, and a fraction of one would move its
        # edge by one where the positions happen to fall.
        lines, cols = round(registration.lines), round(registration.cols)
        if region.units == "mm" and region.shape != "mask":
            assert known and resolution is not None
            dx, dy = cols * resolution / 1000.0, lines * resolution / 1000.0
        else:
            dx, dy = cols, lines
        settings: dict[str, Any] = {
            "above": above,
            "resolution_um": resolution if known else None,
            "min_area_mm2": min_area_mm2,
            "connectivity": connectivity,
        }
        first = find_defects(early, threshold, region=region, **settings)
        second = find_defects(late, threshold, region=region.translated(dx, dy), **settings)
        rows.append(_change(region.name, first, second))
    return Comparison(registration, difference, tuple(rows), resolution if known else None)


def _change(name: str, before: DefectTable, after: DefectTable) -> dict[str, Any]:
    a, b = before.summary(), after.summary()
    change = None if a["share"] is None or b["share"] is None else 100.0 * (b["share"] - a["share"])
    area = (
        None
        if a["defect_area_mm2"] is None or b["defect_area_mm2"] is None
        else b["defect_area_mm2"] - a["defect_area_mm2"]
    )
    return {
        "name": name,
        "before": before,
        "after": after,
        "before_share": a["share"],
        "after_share": b["share"],
        "change_percent": change,
        "before_count": a["count"],
        "after_count": b["count"],
        "before_area_mm2": a["defect_area_mm2"],
        "after_area_mm2": b["defect_area_mm2"],
        "change_area_mm2": area,
    }
