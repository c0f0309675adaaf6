"""Augmentation of training batches, drawn from a generator that the loader seeds per batch.

A loader's ``augment=`` takes one of these steps (or a list, applied in
order), or any function ``f(X, rng) -> X``. The loader hands every batch a
``numpy.random.Generator`` seeded by ``(seed, epoch, rank, batch)``
(:meth:`sonivex.Loader.seed_for`), so an epoch's augmented batches are the
same whatever the number of ``DataLoader`` workers, and a resumed epoch
draws what the uninterrupted one would have::

    loader = ds.loader(256, seed=0, augment=[sx.augment.TimeShift(8),
                                             sx.augment.Gain(-3, 3),
                                             sx.augment.Noise(0.01)])
"""

from __future__ import annotations

import math

import numpy as np
import numpy.typing as npt

from ._arrays import count

__all__ = ["Gain", "Noise", "TimeShift"]


def _finite(name: str, value: float) -> float:
    if isinstance(value, bool) or not isinstance(value, int | float | np.integer | np.floating):
        raise TypeError(f"{name} must be a number, got {type(value).__name__}")
    number = float(value)
    if not math.isfinite(number):
        raise ValueError(f"{name} must be finite, got {number}")
    return number


class TimeShift:
    """Every row moved by a random whole number of samples in ``-max_samples..max_samples``
    (uniform), the samples moved in filled with zeros: the echo's arrival time jitters."""

    __slots__ = ("max_samples",)

    def __init__(self, max_samples: int) -> None:
        self.max_samples = count("max_samples", max_samples)

    def __call__(
        self, X: npt.NDArray[np.float32], rng: np.random.Generator
    ) -> npt.NDArray[np.float32]:
        if X.ndim != 2:
            raise ValueError(f"TimeShift takes A-scans as rows (n, samples), got shape {X.shape}")
        n, length = X.shape
        shifts = rng.integers(-self.max_samples, self.max_samples + 1, size=(n, 1))
        source = np.arange(length)[None, :] - shifts
        inside = (source >= 0) & (source < length)
        out = np.take_along_axis(X, np.clip(source, 0, length - 1), axis=1)
        return np.where(inside, out, np.float32(0)).astype(np.float32)

    def __repr__(self) -> str:
        return f"TimeShift({self.max_samples})"


class Gain:
    """Every row (every item of a tile batch) scaled by a random gain, uniform in decibels between ``low_db`` and ``high_db``
    (amplitude ``10 ** (g / 20)``): the coupling and transducer gain vary."""

    __slots__ = ("high_db", "low_db")

    def __init__(self, low_db: float = -3.0, high_db: float = 3.0) -> None:
        self.low_db, self.high_db = _finite("low_db", low_db), _finite("high_db", high_db)
        if self.low_db > self.high_db:
            raise ValueError(f"low_db must not exceed high_db, got {self.low_db} > {self.high_db}")

    def __call__(
        self, X: npt.NDArray[np.float32], rng: np.random.Generator
    ) -> npt.NDArray[np.float32]:
        gain_db = rng.uniform(self.low_db, self.high_db, size=(X.shape[0],) + (1,) * (X.ndim - 1))
        return (X * np.power(10.0, gain_db / 20.0)).astype(np.float32)

    def __repr__(self) -> str:
        return f"Gain({self.low_db}, {self.high_db})"


class Noise:
    """White Gaussian noise of standard deviation ``std`` (in the units of ``X``) added to every
    sample; ``relative=True`` scales it by each row's own standard deviation."""

    __slots__ = ("relative", "std")

    def __init__(self, std: float, *, relative: bool = False) -> None:
        self.std = _finite("std", std)
        if self.std < 0:
            raise ValueError(f"std must be at least 0, got {self.std}")
        if not isinstance(relative, bool):
            raise TypeError(f"relative must be a bool, got {type(relative).__name__}")
        self.relative = relative

    def __call__(
        self, X: npt.NDArray[np.float32], rng: np.random.Generator
    ) -> npt.NDArray[np.float32]:
        axes = tuple(range(1, X.ndim))
        scale = self.std * (X.std(axis=axes, keepdims=True) if self.relative else 1.0)
        return (X + rng.standard_normal(X.shape) * scale).astype(np.float32)

    def __repr__(self) -> str:
        return f"Noise({self.std}, relative={self.relative})"
