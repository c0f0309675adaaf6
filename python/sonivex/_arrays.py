"""Argument checks shared by the array functions: clear errors instead of binding failures."""

from __future__ import annotations

import operator

import numpy as np
import numpy.typing as npt


def signals(data: npt.ArrayLike, name: str = "data") -> npt.NDArray[np.float32]:
    """``data`` as a C-ordered float32 matrix (no copy when it already is one)."""
    array = np.asarray(data)
    if array.ndim != 2:
        raise ValueError(f"{name} must be 2-D (n_signals, n_samples), got shape {array.shape}")
    return np.ascontiguousarray(array, dtype=np.float32)


def vector(data: npt.ArrayLike, name: str) -> npt.NDArray[np.float32]:
    """``data`` as a contiguous float32 vector (no copy when it already is one)."""
    array = np.asarray(data)
    if array.ndim != 1:
        raise ValueError(f"{name} must be 1-D, got shape {array.shape}")
    return np.ascontiguousarray(array, dtype=np.float32)


def count(name: str, value: int, minimum: int = 0) -> int:
    """An integer parameter that must be at least ``minimum``."""
    value = operator.index(value)
    if value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {value}")
    return value


def choice(name: str, value: str, valid: tuple[str, ...]) -> str:
    """A name that must be one of ``valid``; the error lists them."""
    if value not in valid:
        raise ValueError(f"unknown {name} {value!r}; valid: " + ", ".join(map(repr, valid)))
    return value
