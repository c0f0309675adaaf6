"""Colours shared by the pictures of the command line and the viewer.

One fixed colour per class value, so that a class has the same colour in a
PNG of ``sonivex image`` and in the viewer's outlines and legend; and the
colour maps of the values (sequential for magnitudes, powers and times,
diverging around zero for signed values).
"""

from __future__ import annotations

from typing import Final

import numpy as np
import numpy.typing as npt

__all__ = [
    "CLASS_COLORS",
    "COLORMAPS",
    "DIVERGING",
    "SIGNED_KINDS",
    "UNMEASURED_NAME",
    "UNMEASURED_RGB",
    "class_color",
    "class_color_name",
    "class_rgb",
    "colormap_rgb",
    "hex_color",
]

#: Outline and legend colours of classes 1, 2, 3, ... (cycled), by name and RGB:
#: chosen to stand out on the gray, viridis and diverging maps alike.
CLASS_COLORS: Final[tuple[tuple[str, tuple[int, int, int]], ...]] = (
    ("magenta", (255, 0, 255)),
    ("orange", (255, 127, 14)),
    ("cyan", (0, 255, 255)),
    ("lime", (127, 255, 0)),
    ("red", (255, 0, 0)),
    ("black", (0, 0, 0)),
)
# Healthy (0) and unlabeled (-1) A-scans: not outlined by default.
_HEALTHY = ("white", (255, 255, 255))
_UNLABELED = ("gray", (128, 128, 128))

#: Colour maps as anchors (position, r, g, b) interpolated linearly; viridis is
#: matplotlib's perceptually uniform map sampled at nine points, diverging runs
#: from blue through white (zero) to red.
COLORMAPS: Final[dict[str, list[tuple[float, int, int, int]]]] = {
    "gray": [(0.0, 0, 0, 0), (1.0, 255, 255, 255)],
    "viridis": [
        (0.0, 68, 1, 84),
        (0.125, 71, 44, 122),
        (0.25, 59, 81, 139),
        (0.375, 44, 113, 142),
        (0.5, 33, 144, 141),
        (0.625, 39, 173, 129),
        (0.75, 92, 200, 99),
        (0.875, 170, 220, 50),
        (1.0, 253, 231, 37),
    ],
    "diverging": [(0.0, 0, 0, 255), (0.5, 255, 255, 255), (1.0, 255, 0, 0)],
}
#: The map of signed values (the ``peak`` sample, ``polarity``, B-scans).
DIVERGING: Final = "diverging"
#: The C-scan kinds whose sign carries meaning, pictured on the diverging map (zero at
#: its centre) by the command line and the viewer alike.
SIGNED_KINDS: Final = frozenset({"peak", "max", "min", "polarity"})

#: Colour of the A-scans that were not measured (no surface echo found, the gate outside
#: the A-scan, no echo reaching the level) and of values that are NaN, in every picture: a
#: brown that no colour map above passes through (gray has r = g = b, the diverging map
#: b = 255 or r = 255, viridis never r > g > b) and no class colour is near, so it can
#: never be read as a value ("no echo", a plausible time) or a labelled region.
UNMEASURED_RGB: Final = (160, 82, 45)
#: Its name, for the texts.
UNMEASURED_NAME: Final = "brown"


def _entry(value: int) -> tuple[str, tuple[int, int, int]]:
    if value == 0:
        return _HEALTHY
    if value < 0:
        return _UNLABELED
    return CLASS_COLORS[(value - 1) % len(CLASS_COLORS)]


def class_rgb(value: int) -> tuple[int, int, int]:
    """The colour of class ``value`` as (r, g, b), 0 to 255."""
    return _entry(value)[1]


def class_color_name(value: int) -> str:
    """The name of the colour of class ``value`` ("magenta", "orange", ...)."""
    return _entry(value)[0]


def hex_color(rgb: tuple[int, int, int]) -> str:
    """``#rrggbb``."""
    return "#{:02x}{:02x}{:02x}".format(*rgb)


def class_color(value: int) -> str:
    """The colour of class ``value`` as ``#rrggbb``."""
    return hex_color(class_rgb(value))


def colormap_rgb(name: str, n: int = 256) -> npt.NDArray[np.uint8]:
    """``n`` colours of map ``name`` evenly spaced from its low end to its high end, (n, 3)."""
    anchors = np.array(COLORMAPS[name], dtype=np.float64)
    t = np.linspace(0.0, 1.0, n)
    rgb = np.stack([np.interp(t, anchors[:, 0], anchors[:, c]) for c in (1, 2, 3)], axis=-1)
    colours: npt.NDArray[np.uint8] = np.rint(rgb).astype(np.uint8)
    return colours
