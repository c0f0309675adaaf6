"""Warnings about values whose units were most likely mixed up (MHz given as Hz, ...)."""

from __future__ import annotations

from ._warnings import warn_caller

# Ultrasonic A-scans are sampled at MHz rates: a cutoff below this many Hz
# with a rate above _MHZ is a frequency in MHz typed where Hz were meant.
_MIN_CUTOFF_HZ = 1e3
_MHZ = 1e6
# A sampling rate above this many Hz is one in Hz multiplied by 1e6 once more.
_MAX_RATE_HZ = 1e11
# A header's rate above this many MHz (100 GHz) is one given in Hz.
MAX_RATE_MHZ = 1e5


def warn_user(message: str) -> None:
    """A UserWarning attributed to the first caller outside this package."""
    warn_caller(message, UserWarning)


def check_frequencies(kernel: str, fs_hz: float, **frequencies: float) -> None:
    """Warns when frequencies in Hz and the sampling rate ``fs_hz`` cannot both be in Hz."""
    if fs_hz > _MAX_RATE_HZ:
        warn_user(
            f"{kernel}: fs_hz={fs_hz:g} Hz is above 100 GHz; a rate already in Hz "
            f"multiplied by 1e6? (fs_hz={fs_hz / 1e6:g} for {fs_hz / 1e12:g} MHz)"
        )
    elif fs_hz >= _MHZ:
        low = {name: f for name, f in frequencies.items() if 0 < f < _MIN_CUTOFF_HZ}
        if low:
            given = ", ".join(f"{name}={f:g}" for name, f in low.items())
            meant = ", ".join(f"{name}={f:g}e6" for name, f in low.items())
            warn_user(
                f"{kernel}: {given} Hz with fs_hz={fs_hz:g} Hz (a rate of "
                f"{fs_hz / 1e6:g} MHz): frequencies in MHz given as Hz? Pass {meant} "
                "for MHz"
            )


def check_rate_mhz(name: str, rate_mhz: float) -> None:
    """Warns about a sample rate in MHz that is most likely one in Hz."""
    if rate_mhz > MAX_RATE_MHZ:
        warn_user(
            f"{name}={rate_mhz:g} MHz is above 100 GHz: a rate in Hz? The value is in "
            f"MHz ({name}={rate_mhz / 1e6:g} for {rate_mhz / 1e6:g} MHz)"
        )
