"""Polyphase resampling of rows, the computation of ``scipy.signal.resample_poly`` (its
default Kaiser window, beta 5, and zero padding) as one matrix per row length and ratio."""

from __future__ import annotations

import math
from fractions import Fraction
from functools import lru_cache

import numpy as np
import numpy.typing as npt

__all__ = ["apply", "ratio"]

# Longer filters than 2 * 10 * MAX_FACTOR + 1 taps make a matrix of little use; rates in no
# simple ratio (say 333.3 against 400 MHz) are refused instead.
MAX_FACTOR = 1000


def ratio(fs_hz: float, target_fs_hz: float) -> tuple[int, int]:
    """``(up, down)`` in lowest terms with ``target / fs == up / down``."""
    if not (math.isfinite(fs_hz) and fs_hz > 0):
        raise ValueError(f"fs_hz must be a positive rate in Hz, got {fs_hz!r}")
    if not (math.isfinite(target_fs_hz) and target_fs_hz > 0):
        raise ValueError(f"target_fs_hz must be a positive rate in Hz, got {target_fs_hz!r}")
    exact = Fraction(target_fs_hz) / Fraction(fs_hz)
    close = exact.limit_denominator(MAX_FACTOR)
    if close.numerator > MAX_FACTOR or abs(float(close) - float(exact)) > 1e-9 * float(exact):
        raise ValueError(
            f"resampling from {fs_hz:g} Hz to {target_fs_hz:g} Hz needs a ratio up/down with "
            f"both at most {MAX_FACTOR}; the rates are in no such ratio"
        )
    return close.numerator, close.denominator


def _kaiser_lowpass(taps: int, cutoff: float) -> npt.NDArray[np.float64]:
    # scipy.signal.firwin(taps, cutoff, window=("kaiser", 5.0)): a windowed sinc scaled to
    # unit gain at DC (cutoff relative to Nyquist).
    m = np.arange(taps) - 0.5 * (taps - 1)
    h = cutoff * np.sinc(cutoff * m) * np.kaiser(taps, 5.0)
    result: npt.NDArray[np.float64] = h / h.sum()
    return result


@lru_cache(maxsize=16)
def _taps(n_in: int, up: int, down: int) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    """Per output sample ``n`` the input samples ``index[n]`` and their weights: output ``n``
    is ``sum_k x[index[n, k]] * weight[n, k]`` (weight 0 past the row's ends)."""
    half = 10 * max(up, down)
    h = _kaiser_lowpass(2 * half + 1, 1.0 / max(up, down)) * up
    n_out = -(-n_in * up // down)
    pre_pad = down - half % down
    pre_remove = (half + pre_pad) // down
    post_pad = 0
    while ((n_in - 1) * up + len(h) + pre_pad + post_pad - 1) // down + 1 < n_out + pre_remove:
        post_pad += 1
    h = np.concatenate([np.zeros(pre_pad), h, np.zeros(post_pad)])
    # Output n is upfirdn's sample n + pre_remove: sum_i x[i] h[(n + pre_remove) down - i up]
    # over the inputs i whose tap lies in the filter.
    t0 = (np.arange(n_out, dtype=np.int64) + pre_remove) * down
    first = np.maximum(0, -(-(t0 - len(h) + 1) // up))
    width = -(-len(h) // up) + 1
    index = first[:, None] + np.arange(width)[None, :]
    tap = t0[:, None] - index * up
    inside = (tap >= 0) & (tap < len(h)) & (index < n_in)
    weight = np.where(inside, h[np.clip(tap, 0, len(h) - 1)], 0.0)
    index = np.minimum(index, n_in - 1)
    index.setflags(write=False)
    weight.setflags(write=False)
    return index, weight


def apply(
    data: npt.NDArray[np.float32], up: int, down: int, length: int | None
) -> npt.NDArray[np.float32]:
    """The rows of ``data`` resampled by ``up / down`` (``ceil(n * up / down)`` samples), then
    cut or padded with zeros to ``length`` samples when given."""
    if up == down:
        out = np.array(data, dtype=np.float32)
    else:
        index, weight = _taps(data.shape[1], up, down)
        out = np.empty((data.shape[0], index.shape[0]), np.float32)
        for r in range(0, data.shape[0], 64):  # bounded memory: 64 rows gathered at a time
            rows = data[r : r + 64].astype(np.float64)
            out[r : r + 64] = np.einsum("rnk,nk->rn", rows[:, index], weight)
    if length is None or length == out.shape[1]:
        return out
    if length < out.shape[1]:
        return np.ascontiguousarray(out[:, :length])
    return np.pad(out, ((0, 0), (0, length - out.shape[1])))
