"""Pipelines of preprocessing strategies: :class:`Pipeline` and its steps (the public names are
those of :mod:`sonivex.preprocessing`)."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any, TypeAlias

import numpy as np
import numpy.typing as npt

import _sonivex

from . import _resample
from ._arrays import count, signals
from ._strategies import RATE_STRATEGIES, strategy_arguments

__all__ = ["Pipeline", "Step", "Steps"]

_native = _sonivex.preprocessing

#: One step of a pipeline: a strategy name, or ``(name, parameters)``.
Step: TypeAlias = str | tuple[str, Mapping[str, Any]]
#: Strategies run one after another, e.g. ``[("bandpass", {"low_hz": 20e6,
#: "high_hz": 60e6}), ("envelope", {}), ("normalize", {"mode": "max"})]``.
Steps: TypeAlias = Sequence[Step]


def _resample_arguments(params: Mapping[str, Any]) -> dict[str, Any]:
    unknown = set(params) - {"fs_hz", "target_fs_hz", "length"}
    if unknown:
        raise TypeError(f"resample takes fs_hz, target_fs_hz and length, got {', '.join(unknown)}")
    for name in ("fs_hz", "target_fs_hz"):
        if name not in params:
            raise TypeError(f"resample needs {name}")
    up, down = _resample.ratio(float(params["fs_hz"]), float(params["target_fs_hz"]))
    length = params.get("length")
    return {
        "up": up,
        "down": down,
        "length": None if length is None else count("length", length, 1),
    }


class Pipeline:
    """Strategies of :meth:`sonivex.Dataset.preprocess` run one after another on a matrix.

    ``Pipeline(steps)(data)`` equals applying the functions of this module in
    turn (``normalize(envelope(bandpass(data, ...)), mode="max")``), bit for
    bit: every step works row by row, so it also equals the steps applied to
    any blocks of rows. A pipeline pickles as its checked parameters (Dask
    workers and ``torch`` workers receive it), and is what ``steps=`` and
    ``transform=`` arguments accept.

    Parameters
    ----------
    steps : sequence of str or (str, mapping)
        The strategies and their parameters, in order (at least one).
    fs_hz : float, optional
        Sampling rate in Hz for the steps that need one and do not say
        (``lowpass``, ``bandpass``, ``resample``); after a ``resample`` step
        the later ones default to its ``target_fs_hz``. Default None: they
        must give ``fs_hz``.

    Raises
    ------
    ValueError, TypeError
        As :meth:`sonivex.Dataset.preprocess` does for each step, before any
        data is touched.

    Examples
    --------
    >>> steps = [("bandpass", {"low_hz": 20e6, "high_hz": 80e6}), ("envelope", {})]
    >>> pipeline = sx.preprocessing.Pipeline(steps, fs_hz=500e6)
    >>> X = sx.open_dataset(sx.examples.dataset(), lazy=False).X
    >>> by_hand = sx.preprocessing.envelope(sx.preprocessing.bandpass(X, 20e6, 80e6, 500e6))
    >>> np.array_equal(pipeline(X), by_hand)
    True
    """

    __slots__ = ("_steps", "_native_steps")
    _steps: tuple[tuple[str, dict[str, Any]], ...]
    _native_steps: tuple[tuple[str, dict[str, Any]], ...]

    def __init__(self, steps: Steps, *, fs_hz: float | None = None) -> None:
        if isinstance(steps, str | tuple) and (
            isinstance(steps, str)
            or (len(steps) == 2 and isinstance(steps[0], str) and isinstance(steps[1], Mapping))
        ):
            raise TypeError(
                "steps must be a sequence of steps, e.g. [('envelope', {})], not one step"
            )
        public, native = [], []
        rate = None if fs_hz is None else float(fs_hz)
        for k, step in enumerate(steps):
            name, params = _step(step, k)
            params = dict(params)
            if (
                name in (*RATE_STRATEGIES, "resample")
                and "fs_hz" not in params
                and rate is not None
            ):
                params["fs_hz"] = rate
            public.append((name, params))
            if name == "resample":
                native.append(("resample", _resample_arguments(params)))
                rate = float(params["target_fs_hz"])  # what the later steps see
            else:
                native.append(strategy_arguments(name, params))
        if not public:
            raise ValueError("a pipeline needs at least one step")
        self._steps = tuple(public)
        self._native_steps = tuple(native)

    @property
    def steps(self) -> list[tuple[str, dict[str, Any]]]:
        """The steps with their parameters (``fs_hz`` filled in where it was defaulted)."""
        return [(name, dict(params)) for name, params in self._steps]

    @property
    def native_steps(self) -> list[tuple[str, dict[str, Any]]]:
        """The steps as native strategy names and keyword arguments."""
        return [(name, dict(args)) for name, args in self._native_steps]

    @property
    def gate_offset(self) -> int:
        """Samples the steps remove from the start of every row (their gates' ``start``):
        the time origin of the result moves by that many samples."""
        return sum(int(args["start"]) for name, args in self._native_steps if name == "gate")

    def __call__(self, data: npt.ArrayLike) -> npt.NDArray[np.float32]:
        """The steps applied to ``data`` (n_signals, n_samples): a new float32 array."""
        out = signals(data)
        for name, args in self._native_steps:
            if name == "resample":
                out = _resample.apply(out, **args)
            else:
                out = getattr(_native, name)(out, **args)
        return out

    def __reduce__(self) -> tuple[Any, ...]:
        return (_restore_pipeline, (self._steps, self._native_steps))

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Pipeline):
            return NotImplemented
        return self._native_steps == other._native_steps

    def __hash__(self) -> int:
        return hash(repr(self._native_steps))

    def __repr__(self) -> str:
        shown = ", ".join(
            name + ("(" + ", ".join(f"{k}={v!r}" for k, v in p.items()) + ")" if p else "")
            for name, p in self._steps
        )
        return f"<sonivex.preprocessing.Pipeline {shown}>"


def _restore_pipeline(
    steps: tuple[tuple[str, dict[str, Any]], ...], native: tuple[tuple[str, dict[str, Any]], ...]
) -> Pipeline:
    pipeline = Pipeline.__new__(Pipeline)
    pipeline._steps = steps
    pipeline._native_steps = native
    return pipeline


def _step(step: object, k: int) -> tuple[str, Mapping[str, Any]]:
    if isinstance(step, str):
        return step, {}
    if (
        isinstance(step, tuple | list)
        and len(step) == 2
        and isinstance(step[0], str)
        and isinstance(step[1], Mapping)
    ):
        return step[0], step[1]
    raise TypeError(f"steps[{k}] must be a strategy name or (name, parameters), got {step!r}")
