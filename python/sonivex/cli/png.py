"""PNG pictures of C-scans, written with zlib alone.

A C-scan has one value per A-scan, so the picture is the value grid scaled
up by whole pixels, mapped through a colour map, with labelled regions
outlined. PNG needs no more than zlib for that, so ``sonivex image`` works
with the ``cli`` extra alone (no imaging or plotting library).
"""

from __future__ import annotations

import struct
import zlib
from collections.abc import Iterable
from typing import TypeVar

import numpy as np
import numpy.typing as npt

from .._files import write_replacing

__all__ = ["COLORMAPS", "OUTLINE_COLORS", "colorize", "outline", "upscale", "write_png"]

ScalarT = TypeVar("ScalarT", bound=np.generic)

# Colour maps as anchors (position, r, g, b) interpolated linearly; viridis is
# matplotlib's perceptually uniform map sampled at nine points.
COLORMAPS: dict[str, list[tuple[float, int, int, int]]] = {
    "gray": [(0.0, 0, 0, 0), (1.0, 255, 255, 255)],
    "viridis": [(0.0, 68, 1, 84), (0.125, 71, 44, 122), (0.25, 59, 81, 139),
                (0.375, 44, 113, 142), (0.5, 33, 144, 141), (0.625, 39, 173, 129),
                (0.75, 92, 200, 99), (0.875, 170, 220, 50), (1.0, 253, 231, 37)],
}

# Outline colours of classes 1, 2, 3, ... (cycled): orange, red, magenta,
# cyan, green, blue; visible on both maps.
OUTLINE_COLORS: list[tuple[int, int, int]] = [
    (255, 127, 14), (214, 39, 40), (227, 119, 194), (23, 190, 207), (44, 160, 44), (31, 119, 180),
]


def colorize(values: npt.ArrayLike, colormap: str) -> npt.NDArray[np.uint8]:
    """A 2-D array stretched from its minimum to its maximum and mapped to RGB (h, w, 3)."""
    v = np.asarray(values, dtype=np.float64)
    lo, hi = (float(v.min()), float(v.max())) if v.size else (0.0, 0.0)
    t = (v - lo) / (hi - lo) if hi > lo else np.zeros_like(v)
    anchors = np.array(COLORMAPS[colormap], dtype=np.float64)
    rgb = np.stack([np.interp(t, anchors[:, 0], anchors[:, c]) for c in (1, 2, 3)], axis=-1)
    return np.rint(rgb).astype(np.uint8)


def upscale(image: npt.NDArray[ScalarT], factor: int) -> npt.NDArray[ScalarT]:
    """Every pixel repeated ``factor`` times along both axes."""
    return np.repeat(np.repeat(image, factor, axis=0), factor, axis=1)


def outline(rgb: npt.NDArray[np.uint8], labels: npt.NDArray[np.integer],
            classes: Iterable[int], width: int = 1) -> None:
    """Paints, in place, the border pixels of each class region of ``labels`` (same h, w).

    A pixel of class ``c`` is on the border when a pixel up to ``width``
    steps away along a row or column (or the picture's edge) is of another
    class. Class ``c`` gets colour ``OUTLINE_COLORS[(c - 1) % 6]``.
    """
    k = width
    padded = np.pad(labels, k, mode="constant", constant_values=np.iinfo(labels.dtype).min)
    h, w = labels.shape
    border = np.zeros(labels.shape, dtype=bool)
    for step in range(1, k + 1):
        for dy, dx in ((-step, 0), (step, 0), (0, -step), (0, step)):
            border |= labels != padded[k + dy:k + dy + h, k + dx:k + dx + w]
    for c in classes:
        rgb[border & (labels == c)] = OUTLINE_COLORS[(c - 1) % len(OUTLINE_COLORS)]


def _chunk(kind: bytes, data: bytes) -> bytes:
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def write_png(path: str, rgb: npt.NDArray[np.uint8]) -> None:
    """Writes an (h, w, 3) uint8 image as an 8-bit RGB PNG."""
    h, w, channels = rgb.shape
    assert channels == 3 and rgb.dtype == np.uint8
    # Each scanline is preceded by its filter type (0: none).
    rows = np.concatenate([np.zeros((h, 1), np.uint8), rgb.reshape(h, 3 * w)], axis=1)
    png = (b"\x89PNG\r\n\x1a\n" +
           _chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
           _chunk(b"tEXt", b"Software\x00sonivex") +
           _chunk(b"IDAT", zlib.compress(rows.tobytes(), 6)) +
           _chunk(b"IEND", b""))
    # Written beside the target and renamed over it: never a half-written picture.
    with write_replacing(path) as f:
        f.write(png)
