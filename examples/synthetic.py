"""Synthetic SAM acquisitions with realistic structure.

Every A-scan holds a front-wall echo, a back-wall echo and, inside a few
defect regions, an extra echo between the two, each a Gaussian-modulated
pulse; the depth of the part varies smoothly over the grid (tilt and waviness)
and every sample carries noise. Defect regions are returned as labels.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

import sonivex as sx

LABEL_NAMES = ["healthy", "delamination", "void"]


def _pulse(
    offsets: npt.NDArray[np.floating], centre_freq: float, sigma: float
) -> npt.NDArray[np.float64]:
    """Gaussian-modulated cosine sampled at `offsets` (in samples)."""
    t = np.asarray(offsets, np.float64)
    pulse: npt.NDArray[np.float64] = np.exp(-0.5 * (t / sigma) ** 2) * np.cos(
        2 * np.pi * centre_freq * t
    )
    return pulse


def _defect_map(
    nlines: int, cols: int, rng: np.random.Generator, count: int
) -> npt.NDArray[np.int8]:
    """Label image: 0 healthy, 1 delamination (ellipses), 2 void (small discs)."""
    labels = np.zeros((nlines, cols), np.int8)
    yy, xx = np.mgrid[0:nlines, 0:cols]
    for k in range(count):
        cy, cx = rng.uniform(0.15, 0.85) * nlines, rng.uniform(0.15, 0.85) * cols
        if k % 2 == 0:
            ry, rx = rng.uniform(0.06, 0.14) * nlines, rng.uniform(0.06, 0.14) * cols
            labels[((yy - cy) / ry) ** 2 + ((xx - cx) / rx) ** 2 <= 1] = 1
        else:
            r = rng.uniform(0.02, 0.05) * min(nlines, cols)
            labels[(yy - cy) ** 2 + (xx - cx) ** 2 <= r * r] = 2
    return labels


def synthesize(
    nlines: int = 128,
    cols: int = 128,
    scanlen: int = 512,
    samplerate: float = 500.0,
    seed: int = 0,
    defects: int = 5,
    noise: float = 2.0,
    block_rows: int = 8192,
    tilt: float = 0.03,
) -> tuple[npt.NDArray[np.int8], sx.Header, sx.Labels]:
    """Return (data, header, labels) of a synthetic acquisition sampled at `samplerate` MHz.

    data is int8 of shape (nlines * cols, scanlen), grid row-major. `tilt` is how far the
    front wall descends across the columns, as a fraction of `scanlen`.
    """
    rng = np.random.default_rng(seed)
    n = nlines * cols
    label_grid = _defect_map(nlines, cols, rng, defects)
    yy, xx = np.mgrid[0:nlines, 0:cols] / np.array([max(nlines, 1), max(cols, 1)])[:, None, None]
    # Front wall: a slightly tilted, wavy surface; back wall a roughly constant thickness below.
    front = (0.18 + tilt * xx + 0.02 * yy + 0.005 * np.sin(12 * xx) * np.cos(9 * yy)) * scanlen
    thickness = (0.55 + 0.01 * np.sin(5 * yy)) * scanlen
    back = front + thickness
    defect_depth = front + thickness * np.where(label_grid == 1, 0.35, 0.6)
    front, back, defect_depth = (a.reshape(-1) for a in (front, back, defect_depth))
    has_defect = label_grid.reshape(-1) > 0

    width = 48
    offsets = np.arange(width) - width // 2
    freq = 0.08  # cycles per sample (40 MHz at 500 MHz sampling)
    sigma = 4.5
    data = np.empty((n, scanlen), np.int8)
    for start in range(0, n, block_rows):
        rows = np.arange(start, min(n, start + block_rows))
        block = rng.normal(0.0, noise, size=(rows.size, scanlen)).astype(np.float32)
        for depth, amp, mask in (
            (front, 110.0, None),
            (back, -70.0, ~has_defect),  # the defect shadows the back wall
            (back, -25.0, has_defect),
            (defect_depth, -90.0, has_defect),
        ):
            sel = rows if mask is None else rows[mask[rows]]
            if sel.size == 0:
                continue
            pos = depth[sel]
            centre = np.floor(pos).astype(np.int64)
            frac = pos - centre
            cols_idx = centre[:, None] + offsets[None, :]
            valid = (cols_idx >= 0) & (cols_idx < scanlen)
            gain = amp * (0.9 + 0.2 * rng.random(sel.size))
            values = gain[:, None] * _pulse(offsets[None, :] - frac[:, None], freq, sigma)
            r = np.broadcast_to((sel - start)[:, None], cols_idx.shape)
            block[r[valid], cols_idx[valid]] += values[valid].astype(np.float32)
        np.clip(np.rint(block), -128, 127, out=block)
        data[rows] = block.astype(np.int8)

    header = sx.Header(
        nlines=nlines,
        cols=cols,
        scanlen=scanlen,
        sample_rate_mhz=samplerate,
        tzero_ns=1200,
        resolution_um=50.0,
        mode="echo",
        transducer_in="50 MHz focused",
        cellid="synthetic",
        extra={"seed": seed, "generator": "examples/synthetic.py"},
    )
    labels = sx.Labels(label_grid.reshape(-1), LABEL_NAMES)
    return data, header, labels
