"""Bare PNG pictures, written with zlib alone: one pixel per value, scaled up by whole pixels.

A C-scan has one value per A-scan (a B-scan one per sample), so the bare
picture is the value grid mapped through a colour map, with labelled regions
outlined; PNG needs no more than zlib for that, so ``sonivex image --bare``
works with the ``cli`` extra alone and is exact to the pixel.
"""

from __future__ import annotations

import struct
import zlib
from collections.abc import Iterable
from typing import TypeVar

import numpy as np
import numpy.typing as npt

from .._files import write_replacing
from .._palette import COLORMAPS, UNMEASURED_RGB, class_rgb

__all__ = [
    "COLORMAPS",
    "NO_VALUE_RGB",
    "border",
    "colorize",
    "outline",
    "stretch",
    "tile",
    "upscale",
    "write_png",
]

ScalarT = TypeVar("ScalarT", bound=np.generic)

#: Colour of pixels without a value (NaN, or not measured: no surface echo found, a gate
#: clipped away): the palette's own colour for them, which no colour map uses.
NO_VALUE_RGB = UNMEASURED_RGB


def stretch(
    values: npt.ArrayLike,
    *,
    symmetric: bool = False,
    measured: npt.NDArray[np.bool_] | None = None,
) -> tuple[float, float]:
    """The range a picture maps its colours over: the finite (and ``measured``) values'
    minimum and maximum, or ``-m`` to ``m`` for the largest magnitude ``m`` when
    ``symmetric`` (zero at the centre). (0, 0) when no value is finite."""
    v = np.asarray(values, dtype=np.float64)
    keep = np.isfinite(v) if measured is None else np.isfinite(v) & measured
    finite = v[keep]
    if not finite.size:
        return 0.0, 0.0
    if symmetric:
        m = float(np.abs(finite).max())
        return -m, m
    return float(finite.min()), float(finite.max())


def colorize(
    values: npt.ArrayLike,
    colormap: str,
    limits: tuple[float, float] | None = None,
    measured: npt.NDArray[np.bool_] | None = None,
) -> npt.NDArray[np.uint8]:
    """A 2-D array mapped to RGB (h, w, 3): ``(v - lo) / (hi - lo)`` through the colour
    map (clipped to its ends; the low end for every value when ``hi <= lo``), ``limits``
    defaulting to the measured values' own minimum and maximum; NaN pixels and those
    ``measured`` marks False get :data:`NO_VALUE_RGB`."""
    v = np.asarray(values, dtype=np.float64)
    lo, hi = stretch(v, measured=measured) if limits is None else limits
    with np.errstate(invalid="ignore"):
        t = (v - lo) / (hi - lo) if hi > lo else np.zeros_like(v)
    anchors = np.array(COLORMAPS[colormap], dtype=np.float64)
    # Channel by channel into the bytes (no (h, w, 3) array of floats), a channel whose
    # anchors another has already had taken from it: the same values, in less time.
    out = np.empty((*v.shape, 3), np.uint8)
    done: dict[bytes, int] = {}
    for c in range(3):
        levels = anchors[:, c + 1]
        same = done.get(levels.tobytes())
        if same is not None:
            out[..., c] = out[..., same]
            continue
        channel = np.interp(t, anchors[:, 0], levels)
        out[..., c] = np.rint(np.nan_to_num(channel, copy=False))
        done[levels.tobytes()] = c
    out[np.isnan(v)] = NO_VALUE_RGB
    if measured is not None:
        out[~measured] = NO_VALUE_RGB
    return out


def upscale(image: npt.NDArray[ScalarT], factor: int) -> npt.NDArray[ScalarT]:
    """Every pixel repeated ``factor`` times along both axes."""
    return np.repeat(np.repeat(image, factor, axis=0), factor, axis=1)


def border(labels: npt.NDArray[np.integer], width: int = 1) -> npt.NDArray[np.bool_]:
    """Where a pixel up to ``width`` steps away along a row or column (or the picture's
    edge) has another label than the pixel's own."""
    k = width
    padded = np.pad(labels, k, mode="constant", constant_values=np.iinfo(labels.dtype).min)
    h, w = labels.shape
    edge = np.zeros(labels.shape, dtype=bool)
    for step in range(1, k + 1):
        for dy, dx in ((-step, 0), (step, 0), (0, -step), (0, step)):
            edge |= labels != padded[k + dy : k + dy + h, k + dx : k + dx + w]
    return edge


def outline(
    rgb: npt.NDArray[np.uint8],
    labels: npt.NDArray[np.integer],
    classes: Iterable[int],
    width: int = 1,
) -> None:
    """Paints, in place, the border pixels of each class region of ``labels`` (same h, w).

    A pixel of class ``c`` is on the border when a pixel up to ``width``
    steps away along a row or column (or the picture's edge) is of another
    class (:func:`border`). Class ``c`` gets its colour of the shared palette
    (``class_rgb``).
    """
    edge = border(labels, width)
    for c in classes:
        rgb[edge & (labels == c)] = class_rgb(c)


def tile(
    pictures: list[npt.NDArray[np.uint8]], columns: int, gap: int = 4
) -> npt.NDArray[np.uint8]:
    """Pictures of one size side by side, ``columns`` per row, ``gap`` white pixels apart."""
    h, w = pictures[0].shape[:2]
    rows = -(-len(pictures) // columns)
    out = np.full(
        (rows * h + (rows - 1) * gap, columns * w + (columns - 1) * gap, 3), 255, np.uint8
    )
    for k, picture in enumerate(pictures):
        r, c = divmod(k, columns)
        out[r * (h + gap) : r * (h + gap) + h, c * (w + gap) : c * (w + gap) + w] = picture
    return out


def _chunk(kind: bytes, data: bytes) -> bytes:
    return (
        struct.pack(">I", len(data))
        + kind
        + data
        + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    )


def write_png(path: str, rgb: npt.NDArray[np.uint8], level: int = 6) -> None:
    """Writes an (h, w, 3) uint8 image as an 8-bit RGB PNG, deflated at zlib ``level``."""
    h, w, channels = rgb.shape
    assert channels == 3 and rgb.dtype == np.uint8
    # Each scanline is preceded by its filter type (0: none).
    rows = np.concatenate([np.zeros((h, 1), np.uint8), rgb.reshape(h, 3 * w)], axis=1)
    png = (
        b"\x89PNG\r\n\x1a\n"
        + _chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
        + _chunk(b"tEXt", b"Software\x00sonivex")
        + _chunk(b"IDAT", zlib.compress(rows.tobytes(), level))
        + _chunk(b"IEND", b"")
    )
    # Written beside the target and renamed over it: never a half-written picture.
    with write_replacing(path) as f:
        f.write(png)
