"""Time gates and C-scan measures: :class:`Gate`, :class:`Interface` and the table of kinds.

A :class:`Gate` selects the samples of every A-scan between two times; with
``follow=Interface(...)`` the two times are offsets from an echo found in each
A-scan (the front wall, say), so the gate stays on one interface however the
part is tilted or warped. :meth:`Scan.cscans <sonivex.Scan.cscans>` reduces
the gated samples of every A-scan to the values of :data:`KINDS` in one pass;
:meth:`~sonivex.Scan.slices` gives a stack of consecutive gates and
:meth:`~sonivex.Scan.frequency_cscan` amplitudes at chosen frequencies.

Thresholds and levels are in sample units: the int8 values of the A-scans,
whose magnitudes reach 128 at full scale. Wherever one is taken, a string
such as ``"25%"`` gives it in percent of full screen height (FSH), 128 sample
units being 100 % (``"25%"`` is 32, ``"50%"`` is 64): :func:`sample_units`.

Coverage: every gated result says which A-scans were measured. An A-scan is
not measured where the gate holds no sample (the surface echo a following
gate looks for was not found, or the gate fell outside the A-scan) and, for
``'polarity'`` and ``'crossing'``, where no sample reaches the level (no echo:
the sign of noise is not an answer). Float kinds hold NaN there; the masks of
:class:`CScans` (``Scan.cscans(...).measured``) and :class:`CScan`
(``Scan.cscan(..., measured=True)``) say it for every kind.
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Sequence
from typing import Any, overload

import numpy as np
import numpy.typing as npt

from ._arrays import flag, real
from ._gate_values import (
    EDGES as EDGES,
    FULL_SCALE,
    KINDS,
    POLARITIES as POLARITIES,
    POLARITY_LEVEL,
    CScan,
    CScanKind,
    CScans,
    Edge,
    Gate,
    Interface,
    KindInfo,
    Level,
    Polarity,
    sample_index,
    sample_units,
)
from .labels import Labels
from .regions import Region

__all__ = [
    "FULL_SCALE",
    "KINDS",
    "POLARITY_LEVEL",
    "CScan",
    "CScanKind",
    "CScans",
    "Edge",
    "Gate",
    "Interface",
    "KindInfo",
    "Level",
    "Polarity",
    "area_fraction",
    "depth_mm",
    "sample_index",
    "sample_units",
]

# The value types are defined with the gate pass; they are documented, pickled and shown
# under this module.
for _public in (CScan, CScans, Gate, Interface, KindInfo):
    _public.__module__ = __name__
del _public


# ---------------------------------------------------------------- analysis


@overload
def depth_mm(tof_ns: float, velocity_m_s: float) -> float: ...
@overload
def depth_mm(tof_ns: npt.ArrayLike, velocity_m_s: float) -> npt.NDArray[np.float64]: ...


def depth_mm(tof_ns: npt.ArrayLike, velocity_m_s: float) -> float | npt.NDArray[np.float64]:
    """Depth in mm of a reflector from its two-way time of flight.

    ``velocity_m_s * tof_ns / 2 * 1e-6``: the sound travels to the
    reflector and back. NaN times (pixels without a value) stay NaN.

    Parameters
    ----------
    tof_ns : float or array_like
        Time of flight in ns, e.g. a ``'tof'`` image of a gate that follows
        the front-wall echo (so the time is measured from the surface).
    velocity_m_s : float
        Sound velocity in the material in m/s, positive (about 2900 for
        mould compound, 8400 for silicon).

    Returns
    -------
    float or ndarray of float64
        A float for a number, else an array of the shape of ``tof_ns``.
    """
    velocity = real("velocity_m_s", velocity_m_s)
    if velocity <= 0.0:
        raise ValueError(f"velocity_m_s must be positive, got {velocity!r}")
    if isinstance(tof_ns, numbers.Real) and not isinstance(tof_ns, bool | np.bool_):
        return velocity * float(tof_ns) / 2 * 1e-6
    times = np.asarray(tof_ns, dtype=np.float64)
    depth: npt.NDArray[np.float64] = velocity * times / 2 * 1e-6
    return depth


def _selected(
    image: npt.NDArray[Any],
    threshold: float,
    above: bool,
    measured: npt.NDArray[np.bool_] | None = None,
) -> tuple[npt.NDArray[np.bool_], npt.NDArray[np.bool_]]:
    """(valid, selected) pixels: valid are measured and not NaN, selected are valid and
    >= threshold (``above``) or < threshold."""
    valid = ~np.isnan(image) if image.dtype.kind in "fc" else np.ones(image.shape, np.bool_)
    if measured is not None:
        valid &= measured
    with np.errstate(invalid="ignore"):
        hit = image >= threshold if above else image < threshold
    return valid, hit & valid


def _image(image: npt.ArrayLike, name: str = "image") -> npt.NDArray[Any]:
    array = np.asarray(image)
    if array.ndim != 2:
        raise ValueError(f"{name} must be 2-D (nlines, cols), got shape {array.shape}")
    if array.dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold real numbers or booleans, got dtype {array.dtype}")
    return array


def _mask(name: str, mask: npt.ArrayLike, shape: tuple[int, ...]) -> npt.NDArray[np.bool_]:
    region = np.asarray(mask)
    if region.dtype != np.bool_ or region.shape != shape:
        raise ValueError(
            f"{name} must be a boolean array of shape {shape}, got "
            f"{region.dtype} of shape {region.shape}"
        )
    return region


def _image_and_mask(
    image: npt.ArrayLike | CScan[Any], measured: npt.ArrayLike | None
) -> tuple[npt.NDArray[Any], npt.NDArray[np.bool_] | None]:
    """The image and its measured mask, from a :class:`CScan` or the two given apart."""
    if isinstance(image, CScan):
        if measured is not None:
            raise TypeError("measured is given twice: by the CScan and by measured=")
        image, measured = image.values, image.measured
    array = _image(image)
    return array, None if measured is None else _mask("measured", measured, array.shape)


def area_fraction(
    image: npt.ArrayLike | CScan[Any],
    threshold: Level,
    *,
    above: bool = True,
    mask: npt.ArrayLike | None = None,
    measured: npt.ArrayLike | None = None,
) -> float:
    """Fraction of the measured pixels of an image at or above a threshold (or below it).

    Parameters
    ----------
    image : array_like, shape (nlines, cols), or CScan
        A C-scan, e.g. an ``'absmax'`` image of the gate of a die attach.
        NaN pixels (no value) count neither way; nor do those that a
        :class:`CScan`, or ``measured``, marks as not measured.
    threshold : float or str
        In the image's unit; a ``"%"`` string is percent of full screen height
        (:func:`sample_units`), for images in sample units.
    above : bool, optional
        Count ``value >= threshold`` (default) or ``value < threshold``; the
        two fractions add up to 1.
    mask : array_like of bool, shape (nlines, cols), optional
        Only these pixels (a region; :meth:`Labels.mask <sonivex.Labels.mask>`
        reshaped to the grid). Default: all.
    measured : array_like of bool, shape (nlines, cols), optional
        Which pixels hold a value (``Scan.cscans(...).measured[kind]``).

    Returns
    -------
    float
        In [0, 1]; NaN when no pixel is counted.
    """
    array, known = _image_and_mask(image, measured)
    level = sample_units(threshold)
    valid, hit = _selected(array, level, flag("above", above), known)
    if mask is not None:
        region = _mask("mask", mask, array.shape)
        valid, hit = valid & region, hit & region
    n = int(valid.sum())
    return int(hit.sum()) / n if n else math.nan


def _region_report(
    image: npt.ArrayLike | CScan[Any],
    threshold: Level,
    labels: Labels,
    shape: tuple[int, int],
    resolution_um: float,
    *,
    above: bool = True,
    measured: npt.ArrayLike | None = None,
    regions: Sequence[Region] = (),
) -> list[dict[str, Any]]:
    """The table of :meth:`sonivex.Scan.region_report`."""
    array, known = _image_and_mask(image, measured)
    if array.shape != shape:
        raise ValueError(f"image must have the scan's grid shape {shape}, got {array.shape}")
    level = sample_units(threshold)
    valid, hit = _selected(array, level, flag("above", above), known)
    pixel_mm2 = (
        (resolution_um * 1e-3) ** 2 if math.isfinite(resolution_um) and resolution_um > 0 else None
    )
    values = labels.values
    if values.size != array.size:
        raise ValueError(
            f"{values.size} labels for a grid of {array.size} pixels; the labels "
            "must match the scan"
        )
    grid = values.reshape(shape)

    def row(region: str, label: int | None, where: npt.NDArray[np.bool_]) -> dict[str, Any]:
        pixels, n_valid = int(where.sum()), int((valid & where).sum())
        selected = int((hit & where).sum())
        return {
            "region": region,
            "label": label,
            "pixels": pixels,
            "area_mm2": None if pixel_mm2 is None else pixels * pixel_mm2,
            "valid_pixels": n_valid,
            "measured_pixels": n_valid,
            "unmeasured_pixels": pixels - n_valid,
            "unmeasured_share": (pixels - n_valid) / pixels if pixels else None,
            "selected_pixels": selected,
            "selected_area_mm2": None if pixel_mm2 is None else selected * pixel_mm2,
            "fraction": selected / n_valid if n_valid else None,
        }

    report = [row("all", None, np.ones(shape, np.bool_))]
    for value in sorted(int(v) for v in np.unique(values)):
        report.append(row(labels.name_of(value), value, grid == value))
    for region in regions:
        report.append(row(region.name, None, region.mask(shape, resolution_um)))
    return report
