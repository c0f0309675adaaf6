"""Images reduced over blocks of values, for showing more values than there are pixels.

A C-scan of 2048 x 2048 A-scans drawn 600 pixels wide shows one value in three
or four; the viewer and the annotated pictures send or draw one value per
block of values instead: the largest, the smallest, or the one of largest
magnitude (its sign kept), so that a small bright defect is not averaged away.
NaN (no value) counts only when a whole block has no value.
"""

from __future__ import annotations

from typing import Any, Literal, TypeAlias

import numpy as np
import numpy.typing as npt

__all__ = ["Reduction", "peak_of", "reduce_blocks"]

Reduction: TypeAlias = Literal["max", "min", "peak"]


def reduce_blocks(values: npt.NDArray[Any], fy: int, fx: int, how: Reduction) -> npt.NDArray[Any]:
    """One value per block of ``fy`` x ``fx`` values (partial blocks at the end included):
    the largest (``'max'``), the smallest (``'min'``) or the one of largest magnitude, sign
    kept, the positive one on a tie (``'peak'``). Booleans are reduced as 0 and 1."""
    if fy == 1 and fx == 1:
        return values
    if values.dtype == np.bool_:
        values = values.view(np.uint8)
    ny, nx = -(-values.shape[0] // fy), -(-values.shape[1] // fx)
    fill: Any
    if values.dtype.kind not in "iu":
        fill = np.nan  # ignored by fmax and fmin
    elif how == "peak":
        fill = 0  # never the larger magnitude, whichever the block's values
    else:
        info = np.iinfo(values.dtype)
        fill = info.min if how == "max" else info.max
    padded = np.full((ny * fy, nx * fx), fill, values.dtype)
    padded[: values.shape[0], : values.shape[1]] = values

    # Element-wise steps over the block's offsets: far faster than reductions
    # over the short axes of a 4-D view.
    def extreme(op: Any) -> npt.NDArray[Any]:
        across = padded[:, 0::fx].copy()
        for k in range(1, fx):
            op(across, padded[:, k::fx], out=across)
        result: npt.NDArray[Any] = across[0::fy].copy()
        for k in range(1, fy):
            op(result, across[k::fy], out=result)
        return result

    if how == "max":
        return extreme(np.fmax)
    if how == "min":
        return extreme(np.fmin)
    return peak_of(extreme(np.fmax), extreme(np.fmin))


def peak_of(hi: npt.NDArray[Any], lo: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """Of a largest and a smallest value, the one of larger magnitude (hi on a tie)."""
    # -(-128) needs more than int8.
    larger = -lo.astype(np.int16) > hi if hi.dtype.kind == "i" else -lo > hi
    result: npt.NDArray[Any] = np.where(larger, lo, hi)
    return result
