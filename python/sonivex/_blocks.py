"""Images reduced over blocks of values, for showing more values than there are pixels.

A C-scan of 2048 x 2048 A-scans drawn 600 pixels wide shows one value in three
or four; the viewer and the annotated pictures of the command line draw one
value per block of values instead, chosen by a rule that keeps the rare value
(a defect is a few A-scans among many healthy ones), never an average. The
rule of each kind is :data:`REDUCTIONS`, the one table both use:

- amplitudes (``absmax``, ``power``, the amplitude at a frequency): the largest,
  since a defect reflects more;
- signed samples (``peak``, ``max``, ``min``): the one of largest magnitude, its
  sign kept;
- ``polarity``: -1 when any A-scan of the block is inverted, else +1 when any is
  positive, else 0;
- times (``tof``, ``crossing``, ``interface``): the block's smallest or largest
  value, whichever is farther from the bulk of its values, so that an echo
  earlier *or* later than its neighbours' shows (the smallest alone would hide a
  defect that moves the echo later);
- ``found``: False when any A-scan of the block has no gated sample.

NaN (no value) shows only where a whole block has no value.
"""

from __future__ import annotations

import warnings
from collections.abc import Callable, Mapping
from types import MappingProxyType
from typing import Any, Final, Literal, TypeAlias

import numpy as np
import numpy.typing as npt

__all__ = [
    "REDUCTIONS",
    "RULE_NAMES",
    "Reduction",
    "peak_of",
    "reduce_blocks",
    "reduced_caption",
    "reduction_of",
]

Reduction: TypeAlias = Literal["max", "min", "peak", "inverted", "outlier"]

#: The rule of each kind's blocks (the C-scan kinds of ``sonivex.gates.KINDS`` and
#: ``frequency``, the amplitude at a frequency).
REDUCTIONS: Final[Mapping[str, Reduction]] = MappingProxyType(
    {
        "absmax": "max",
        "power": "max",
        "frequency": "max",
        "peak": "peak",
        "max": "peak",
        "min": "peak",
        "polarity": "inverted",
        "tof": "outlier",
        "crossing": "outlier",
        "interface": "outlier",
        "found": "min",
    }
)

#: How a picture names a rule ("1 px = 3 x 3 A-scans, max").
RULE_NAMES: Final[Mapping[Reduction, str]] = MappingProxyType(
    {
        "max": "max",
        "min": "min",
        "peak": "largest magnitude",
        "inverted": "any inverted",
        "outlier": "farthest from median",
    }
)


def reduction_of(kind: str) -> Reduction:
    """The rule of a kind's blocks (the largest for a kind this table does not know)."""
    return REDUCTIONS.get(kind, "max")


def reduced_caption(fy: int, fx: int, how: Reduction, unit: str = "A-scans") -> str:
    """``'1 px = 3 x 3 A-scans, max'`` for blocks of ``fy`` x ``fx`` values; ``''`` for one."""
    if fy == 1 and fx == 1:
        return ""
    return f"1 px = {fy} x {fx} {unit}, {RULE_NAMES[how]}"


def reduce_blocks(values: npt.NDArray[Any], fy: int, fx: int, how: Reduction) -> npt.NDArray[Any]:
    """One value per block of ``fy`` x ``fx`` values (partial blocks at the end included).

    ``'max'`` the largest, ``'min'`` the smallest, ``'peak'`` the one of largest
    magnitude, sign kept (the positive one on a tie), ``'inverted'`` the smallest
    when it is negative, else the largest, ``'outlier'`` the smallest or the largest,
    whichever lies on the side of the block's mid-range that holds fewer of its
    values: the one farther from its median (on a tie, the one farther from the
    median of the picture; then the smallest). Booleans are reduced as 0 and 1.
    NaN is ignored; a block of NaN only is NaN.
    """
    if fy == 1 and fx == 1:
        return values
    if values.dtype == np.bool_:
        values = values.view(np.uint8)
    if how == "outlier":
        return _outlier(values, fy, fx)
    fill: Any
    if values.dtype.kind not in "iu":
        fill = np.nan  # ignored by fmax and fmin
    elif how in ("peak", "inverted"):
        fill = 0  # never the larger magnitude, never negative
    else:
        info = np.iinfo(values.dtype)
        fill = info.min if how == "max" else info.max
    padded = _padded(values, fy, fx, fill)
    if how == "max":
        return _extreme(padded, fy, fx, np.fmax)
    if how == "min":
        return _extreme(padded, fy, fx, np.fmin)
    hi, lo = _extreme(padded, fy, fx, np.fmax), _extreme(padded, fy, fx, np.fmin)
    if how == "peak":
        return peak_of(hi, lo)
    inverted: npt.NDArray[Any] = np.where(lo < 0, lo, hi)
    return inverted


def peak_of(hi: npt.NDArray[Any], lo: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """Of a largest and a smallest value, the one of larger magnitude (hi on a tie)."""
    # -(-128) needs more than int8.
    larger = -lo.astype(np.int16) > hi if hi.dtype.kind == "i" else -lo > hi
    result: npt.NDArray[Any] = np.where(larger, lo, hi)
    return result


def _padded(values: npt.NDArray[Any], fy: int, fx: int, fill: Any) -> npt.NDArray[Any]:
    ny, nx = -(-values.shape[0] // fy), -(-values.shape[1] // fx)
    padded = np.full((ny * fy, nx * fx), fill, values.dtype)
    padded[: values.shape[0], : values.shape[1]] = values
    return padded


def _extreme(
    padded: npt.NDArray[Any], fy: int, fx: int, op: Callable[..., Any]
) -> npt.NDArray[Any]:
    # Element-wise steps over the block's offsets: far faster than reductions over the
    # short axes of a 4-D view.
    across = padded[:, 0::fx].copy()
    for k in range(1, fx):
        op(across, padded[:, k::fx], out=across)
    result: npt.NDArray[Any] = across[0::fy].copy()
    for k in range(1, fy):
        op(result, across[k::fy], out=result)
    return result


def _outlier(values: npt.NDArray[Any], fy: int, fx: int) -> npt.NDArray[Any]:
    # Farther from the median means on the minority side of the mid-range: counting the
    # values on each side takes a few element-wise passes, where a median per block
    # would sort every block.
    padded = _padded(values.astype(np.float64, copy=False), fy, fx, np.nan)
    hi, lo = _extreme(padded, fy, fx, np.fmax), _extreme(padded, fy, fx, np.fmin)
    mid = 0.5 * (lo + hi)
    above = np.zeros(mid.shape, np.int32)
    below = np.zeros(mid.shape, np.int32)
    for j in range(fy):
        for i in range(fx):
            part = padded[j::fy, i::fx]
            above += part > mid  # NaN on neither side
            below += part < mid
    pick_low = above > below
    tie = (above == below) & (lo < hi)
    if tie.any():
        reference = _median(padded[::fy, ::fx])  # a value of every block
        pick_low |= tie & (np.isnan(reference) | (reference - lo >= hi - reference))
    result: npt.NDArray[Any] = np.where(pick_low, lo, hi)
    # Either extreme is one of the block's values: the integer kinds keep their type.
    return result if values.dtype == np.float64 else result.astype(values.dtype)


def _median(values: npt.NDArray[np.float64]) -> float:
    finite = values[np.isfinite(values)]
    if not finite.size:
        return float("nan")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return float(np.median(finite))
