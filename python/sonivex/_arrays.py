"""Argument checks shared by the array functions: clear errors instead of binding failures."""

from __future__ import annotations

import math
import numbers
import operator
from collections.abc import Callable, Sequence
from typing import SupportsIndex, TypeAlias

import numpy as np
import numpy.typing as npt

#: Rows of a signal matrix: one index (a Python or NumPy integer), a slice or range, a 1-D
#: sequence or array of indices (any order, repeats allowed; negative indices count from the
#: end), or a boolean mask.
RowSelection: TypeAlias = (
    int
    | np.integer
    | slice
    | range
    | Sequence[int]
    | npt.NDArray[np.integer]
    | npt.NDArray[np.bool_]
)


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


# Counts cross into native code as 64-bit integers; larger ones are refused
# here, by name, instead of failing inside the binding.
_MAX_COUNT = 2**63 - 1


def _integer(name: str, value: object) -> int:
    """``value`` as a Python int; ``bool`` and non-integers are refused with TypeError."""
    if isinstance(value, bool | np.bool_):
        raise TypeError(f"{name} must be an integer, not a bool")
    try:
        return operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}") from None


def count(name: str, value: SupportsIndex, minimum: int = 0, maximum: int = _MAX_COUNT) -> int:
    """An integer parameter in ``minimum..maximum``.

    TypeError for a bool or a non-integer, ValueError below ``minimum``,
    OverflowError above ``maximum``; each message names the parameter.
    """
    number = _integer(name, value)
    if number < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {number}")
    if number > maximum:
        raise OverflowError(f"{name} must be at most {maximum}, got {number}")
    return number


def integer(name: str, value: SupportsIndex) -> int:
    """A signed integer parameter that native code takes as a 64-bit integer.

    TypeError for a bool or a non-integer, OverflowError outside the int64
    range; each message names the parameter.
    """
    number = _integer(name, value)
    if not -_MAX_COUNT - 1 <= number <= _MAX_COUNT:
        raise OverflowError(f"{name} must lie in {-_MAX_COUNT - 1}..{_MAX_COUNT}, got {number}")
    return number


def flag(name: str, value: object) -> bool:
    """A ``bool`` parameter (NumPy's bool too); anything else is a TypeError naming it."""
    if not isinstance(value, bool | np.bool_):
        raise TypeError(f"{name} must be a bool, got {type(value).__name__}")
    return bool(value)


def optional_flag(name: str, value: object) -> bool | None:
    """A ``bool`` or None parameter (see :func:`flag`)."""
    return None if value is None else flag(name, value)


def callback(name: str, value: object) -> Callable[..., object] | None:
    """A callable or None parameter; anything else is a TypeError naming it."""
    if value is not None and not callable(value):
        raise TypeError(f"{name} must be callable or None, got {type(value).__name__}")
    return value


def real(name: str, value: object) -> float:
    """A finite real number: TypeError for other types (bool included), ValueError for NaN
    and infinities; each message names the parameter."""
    if isinstance(value, bool | np.bool_) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    number = float(value)
    if not math.isfinite(number):
        raise ValueError(f"{name} must be finite, got {number!r}")
    return number


_FLOAT32_MAX = float(np.finfo(np.float32).max)


def pad_value(value: object, name: str = "pad_value") -> float:
    """A padding sample: a real number that float32 holds as a finite value.

    TypeError for a non-number (or a bool), ValueError for NaN, infinities and
    magnitudes beyond float32 (which would pad with infinities).
    """
    if isinstance(value, bool | np.bool_) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    number = float(value)
    if not math.isfinite(number) or abs(number) > _FLOAT32_MAX:
        raise ValueError(
            f"{name} must be finite in float32 (magnitude at most "
            f"{_FLOAT32_MAX:.7g}), got {number!r}"
        )
    return number


def storage_dtype(value: object) -> str:
    """The element type a dataset file's ``X`` is stored in: ``"float32"`` or ``"float16"``
    (a NumPy dtype or its name); anything else is a ValueError naming both."""
    try:
        name: str | None = str(np.dtype(value).name)  # type: ignore[call-overload]
    except TypeError:
        name = None
    if name is None or name not in ("float32", "float16"):
        raise ValueError(f"dtype must be 'float32' or 'float16', got {value!r}")
    return name


def choice(name: str, value: str, valid: tuple[str, ...]) -> str:
    """A name that must be one of ``valid``; the error lists them."""
    if value not in valid:
        raise ValueError(f"unknown {name} {value!r}; valid: " + ", ".join(map(repr, valid)))
    return value


def resolve_rows(rows: RowSelection, n: int) -> int | tuple[int, int] | npt.NDArray[np.int64]:
    """A row selection against ``n`` rows: one row, a ``(start, stop)`` range or an index array.

    Negative indices count from the end; anything outside raises IndexError,
    a selection that is not made of integers TypeError.
    """
    if isinstance(rows, slice | range):
        start, stop, step = (
            rows if isinstance(rows, slice) else slice(rows.start, rows.stop, rows.step)
        ).indices(n)
        if step == 1:
            return start, max(start, stop)
        return np.arange(start, stop, step, dtype=np.int64)
    if isinstance(rows, int | np.integer) and not isinstance(rows, bool | np.bool_):
        index = operator.index(rows)
        if not -n <= index < n:
            raise IndexError(f"row {index} out of range for {n} rows")
        return index + n if index < 0 else index
    array = np.asarray(rows)
    if array.dtype == np.bool_:
        if array.shape != (n,):
            raise IndexError(f"a boolean row mask needs shape ({n},), got {array.shape}")
        return np.flatnonzero(array).astype(np.int64)
    if array.ndim != 1 or (array.size and not np.issubdtype(array.dtype, np.integer)):
        raise TypeError("rows must be an int, a slice, a range or a 1-D sequence of integers")
    indices = array.astype(np.int64)
    if indices.size and (indices.min() < -n or indices.max() >= n):
        bad = indices[(indices < -n) | (indices >= n)][0]
        raise IndexError(f"row {bad} out of range for {n} rows")
    return np.where(indices < 0, indices + n, indices)


# Rows per block of the block iterators when the caller does not choose:
# about this many bytes, in whole stored chunks (so each is read once).
_BLOCK_BYTES = 16 << 20


def block_rows(rows_per_block: int | None, chunk_rows: int, row_bytes: int) -> int:
    """Rows per block: ``rows_per_block`` checked, or whole chunks of about 16 MiB together."""
    if rows_per_block is not None:
        return count("rows_per_block", rows_per_block, 1)
    chunk = max(1, chunk_rows)
    return max(1, _BLOCK_BYTES // (chunk * max(1, row_bytes))) * chunk


def start_indices(values: npt.ArrayLike) -> npt.NDArray[np.int32]:
    """Per-A-scan start indices as int32: -1 (unaligned) or a sample index below 2**31."""
    array = np.asarray(values)
    if array.ndim != 1 or (array.size and not np.issubdtype(array.dtype, np.integer)):
        raise TypeError("start indices must be a 1-D sequence of integers")
    if array.size and (array.min() < -1 or array.max() > np.iinfo(np.int32).max):
        raise ValueError("start indices must be -1 (unaligned) or sample indices below 2**31")
    return np.ascontiguousarray(array, dtype=np.int32)
