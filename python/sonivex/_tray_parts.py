"""What the tray report's workers return for each part, and how its numbers are written:
shared by the HTML page (:mod:`sonivex.tray`) and the PDF (``_tray_pdf``)."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

__all__ = ["PartReport", "number"]


@dataclass(frozen=True)
class PartReport:
    """What a worker returns for one part: plain values and the names of its files."""

    index: int
    path: str
    facts: dict[str, str]
    verdict: dict[str, Any]
    tables: list[dict[str, Any]]
    pictures: list[tuple[str, str]]  # (measure, file name)


def number(value: object) -> str:
    """A value of a table: ``-`` for none or NaN, floats to 4 significant digits."""
    if value is None:
        return "-"
    if isinstance(value, float):
        return "-" if math.isnan(value) else f"{value:.4g}"
    return str(value)
