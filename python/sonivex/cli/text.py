"""Small formatting rules shared by the commands."""

from __future__ import annotations

__all__ = ["byte_size", "number"]


def byte_size(n: int | float) -> str:
    """Binary units with three significant digits: ``512 B``, ``3.06 MiB``, ``1.50 GiB``."""
    value = float(n)
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if abs(value) < 1024 or unit == "TiB":
            return f"{int(value)} B" if unit == "B" else f"{value:.3g} {unit}"
        value /= 1024
    raise AssertionError("unreachable")


def number(n: int) -> str:
    """Thousands separated by commas: ``12,288``."""
    return f"{n:,}"
