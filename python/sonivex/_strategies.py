"""The preprocessing strategies of :meth:`sonivex.Dataset.preprocess`, the
functions of :mod:`sonivex.preprocessing` and of :class:`~sonivex.preprocessing.Pipeline`:
each one's parameters, checked once, and its native name."""

from __future__ import annotations

import inspect
from collections.abc import Callable, Mapping
from typing import Any, Final, Literal, NamedTuple, TypeAlias

from ._arrays import choice, count
from ._units import check_frequencies

__all__ = [
    "NORMALIZE_MODES",
    "RATE_STRATEGIES",
    "STRATEGIES",
    "NormalizeMode",
    "Strategy",
    "bandpass_params",
    "gate_params",
    "lowpass_params",
    "medfilt_params",
    "moving_average_params",
    "no_params",
    "normalize_params",
    "savgol_params",
    "strategy_arguments",
]

NormalizeMode: TypeAlias = Literal["max", "zscore", "minmax"]
NORMALIZE_MODES: Final = ("max", "zscore", "minmax")


# Each strategy's parameters are checked once, here, and translated to the
# native keyword arguments; the functions and Dataset.preprocess share them.
def lowpass_params(cutoff_hz: float, fs_hz: float) -> dict[str, Any]:
    cutoff_hz, fs_hz = float(cutoff_hz), float(fs_hz)
    if not 0.0 < cutoff_hz < 0.5 * fs_hz:
        raise ValueError(
            f"cutoff_hz must satisfy 0 < cutoff_hz < fs_hz / 2, got cutoff_hz="
            f"{cutoff_hz:g} and fs_hz={fs_hz:g}"
        )
    check_frequencies("lowpass", fs_hz, cutoff_hz=cutoff_hz)
    return {"cutoff": cutoff_hz, "fs": fs_hz}


def bandpass_params(low_hz: float, high_hz: float, fs_hz: float) -> dict[str, Any]:
    low_hz, high_hz, fs_hz = float(low_hz), float(high_hz), float(fs_hz)
    if not 0.0 < low_hz < high_hz < 0.5 * fs_hz:
        raise ValueError(
            f"the band must satisfy 0 < low_hz < high_hz < fs_hz / 2, got low_hz="
            f"{low_hz:g}, high_hz={high_hz:g} and fs_hz={fs_hz:g}"
        )
    check_frequencies("bandpass", fs_hz, low_hz=low_hz, high_hz=high_hz)
    return {"cutoff_low": low_hz, "cutoff_high": high_hz, "fs": fs_hz}


def savgol_params(window_length: int = 5, polyorder: int = 2) -> dict[str, Any]:
    return {
        "window_length": count("window_length", window_length, 1),
        "polyorder": count("polyorder", polyorder),
    }


def medfilt_params(kernel_size: int = 3) -> dict[str, Any]:
    kernel_size = count("kernel_size", kernel_size, 1)
    if kernel_size % 2 == 0:
        raise ValueError(f"kernel_size must be odd, got {kernel_size}")
    return {"kernel_size": kernel_size}


def moving_average_params(window: int = 5) -> dict[str, Any]:
    return {"window": count("window", window, 1)}


def normalize_params(mode: NormalizeMode = "minmax") -> dict[str, Any]:
    return {"mode": choice("normalize mode", mode, NORMALIZE_MODES)}


def gate_params(start: int = 0, end: int | None = None) -> dict[str, Any]:
    start = count("start", start)
    if end is not None and count("end", end) <= start:
        raise ValueError(f"the gate [start, end) must hold samples, got start={start}, end={end}")
    return {"start": start, "end": 0 if end is None else end}


def no_params() -> dict[str, Any]:
    return {}


class Strategy(NamedTuple):
    """How :meth:`sonivex.Dataset.preprocess` runs one strategy."""

    #: Name of the native dispatcher's strategy.
    native_name: str
    #: Checks the public parameters and returns the native keyword arguments.
    params: Callable[..., dict[str, Any]]


STRATEGIES: Final[Mapping[str, Strategy]] = {
    "lowpass": Strategy("lp", lowpass_params),
    "bandpass": Strategy("bp", bandpass_params),
    "normalize": Strategy("normalize", normalize_params),
    "savgol": Strategy("savgol", savgol_params),
    "medfilt": Strategy("medfilt", medfilt_params),
    "gate": Strategy("gate", gate_params),
    "detrend": Strategy("detrend", no_params),
    "envelope": Strategy("envelope", no_params),
    "moving_average": Strategy("moving_average", moving_average_params),
}


#: The native row-wise kernels (module -> name -> the parameter that takes the rows): the
#: dispatcher's strategies, and the spectral descriptors of ``_sonivex.utils``. Native
#: functions do not pickle, so :func:`sonivex.dask.map_rows` ships them by these names.
NATIVE_ROW_KERNELS: Final[Mapping[str, Mapping[str, str]]] = {
    "_sonivex.preprocessing": {s.native_name: "data" for s in STRATEGIES.values()},
    "_sonivex.utils": {
        "kurt": "data",
        "spectral_entropy": "psd",
        "spectral_flatness": "psd",
        "spectral_centroid": "psd",
        "spectral_energy_ratio": "psd",
    },
}

#: Strategies whose parameters include the sampling rate ``fs_hz``.
RATE_STRATEGIES: Final = ("lowpass", "bandpass")


def strategy_arguments(strategy: str, params: Mapping[str, Any]) -> tuple[str, dict[str, Any]]:
    """The native strategy name and keyword arguments for ``strategy`` with ``params``.

    Raises ValueError for an unknown strategy (listing the valid ones) or a bad
    value, TypeError for a parameter the strategy does not take or a missing one.
    """
    native_name, make = STRATEGIES[choice("preprocessing strategy", strategy, tuple(STRATEGIES))]
    signature = inspect.signature(make)
    accepted = signature.parameters
    try:
        signature.bind(**params)
    except TypeError:
        unknown = sorted(set(params) - set(accepted))
        missing = sorted(
            name
            for name, p in accepted.items()
            if p.default is inspect.Parameter.empty and name not in params
        )
        problem = f"unexpected {', '.join(unknown)}" if unknown else f"missing {', '.join(missing)}"
        takes = ", ".join(accepted) or "no parameters"
        raise TypeError(f"strategy {strategy!r} takes {takes}; {problem}") from None
    return native_name, make(**params)
