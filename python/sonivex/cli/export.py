"""C-scan values written for other programs: ``sonivex image --export VALUES.npy|.csv|.tiff``."""

from __future__ import annotations

import io
import struct
from typing import Any

import numpy as np
import numpy.typing as npt

from .._files import write_replacing

__all__ = ["EXPORT_SUFFIXES", "export_values"]

EXPORT_SUFFIXES = (".npy", ".csv", ".tif", ".tiff")


def _tiff(values: npt.NDArray[np.float32]) -> bytes:
    """A baseline little-endian TIFF of one float32 plane (one strip, no compression)."""
    h, w = values.shape
    data = values.astype("<f4").tobytes()
    entries = [  # tag, type (3 short, 4 long), count, value
        (256, 4, 1, w),
        (257, 4, 1, h),
        (258, 3, 1, 32),  # bits per sample
        (259, 3, 1, 1),  # no compression
        (262, 3, 1, 1),  # black is zero
        (273, 4, 1, 8),  # the strip right after the header
        (277, 3, 1, 1),  # samples per pixel
        (278, 4, 1, h),  # rows per strip
        (279, 4, 1, len(data)),
        (339, 3, 1, 3),  # sample format: IEEE float
    ]
    ifd = struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        packed = struct.pack("<HH", value, 0) if kind == 3 else struct.pack("<I", value)
        ifd += struct.pack("<HHI", tag, kind, count) + packed
    ifd += struct.pack("<I", 0)
    return b"II*\x00" + struct.pack("<I", 8 + len(data)) + data + ifd


def export_values(path: str, values: npt.ArrayLike, measured: npt.ArrayLike) -> str:
    """Writes the values (NaN where not measured) by the suffix of ``path``: ``.npy`` any
    shape (float64), ``.csv`` one line per grid line (empty where not measured), ``.tiff``
    one float32 plane. Returns what was written, in words."""
    array: npt.NDArray[Any] = np.where(
        np.asarray(measured, bool), np.asarray(values, np.float64), np.nan
    )
    suffix = path.lower()[path.rfind(".") :] if "." in path else ""
    if suffix not in EXPORT_SUFFIXES:
        raise ValueError(f"--export {path!r}: the values go to a .npy, .csv or .tiff file")
    if suffix != ".npy" and array.ndim != 2:
        raise ValueError(f"--export {path!r}: .csv and .tiff take one image; use .npy for slices")
    if suffix == ".npy":
        buffer = io.BytesIO()
        np.save(buffer, array)
        payload = buffer.getvalue()
    elif suffix == ".csv":
        lines = (",".join("" if np.isnan(v) else repr(float(v)) for v in row) for row in array)
        payload = ("\n".join(lines) + "\n").encode()
    else:
        payload = _tiff(array.astype(np.float32))
    with write_replacing(path) as f:
        f.write(payload)
    return f"{path} ({' x '.join(map(str, array.shape))} values)"
