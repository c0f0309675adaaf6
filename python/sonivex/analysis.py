"""Per-signal statistics and spectral descriptors, typically of :meth:`sonivex.Scan.psd` results.

Matrices are (n_signals, n) with one signal or spectrum per row (any real
dtype, converted to float32); results are new float64 arrays with one value
per row unless stated otherwise.

Measures of C-scan images (:meth:`sonivex.Scan.cscans`): :func:`depth_mm`
from times of flight, :func:`area_fraction` of a region beyond a threshold.
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np
import numpy.typing as npt

import _sonivex

from ._arrays import count, signals, vector
from .gates import area_fraction as area_fraction, depth_mm as depth_mm  # with the gates

_native = _sonivex.utils


class MagnitudeSpectrum(NamedTuple):
    """Result of :func:`magnitude_spectrum`."""

    #: ``|rfft(signal)|``, float64 of shape (n // 2 + 1,), not normalised.
    magnitude: npt.NDArray[np.float64]
    #: Frequency of each bin in cycles per unit of ``spacing``, float64 of shape (n // 2 + 1,).
    freqs: npt.NDArray[np.float64]


def kurtosis(data: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Pearson kurtosis of every row (3.0 for a normal distribution).

    The biased estimate ``m4 / m2**2``, as ``scipy.stats.kurtosis(data, axis=1,
    fisher=False)``. Constant and empty rows give NaN.

    Parameters
    ----------
    data : array_like, shape (n_signals, n_samples)

    Returns
    -------
    ndarray of float64, shape (n_signals,)
    """
    return _native.kurt(signals(data))


def time_axis(start: float, span: float, num: int) -> npt.NDArray[np.float64]:
    """``num`` evenly spaced times from ``start`` to ``start + span``, both included.

    The spacing is ``span / (num - 1)``: ``span`` is the length of the whole
    axis, not the step (for a step ``dt`` pass ``span = dt * (num - 1)``).

    Parameters
    ----------
    start : float
        First time, in any unit (ns for the scans' axes).
    span : float
        Last time minus first time, same unit.
    num : int
        Number of points; 0 gives an empty axis, 1 gives ``[start]``.

    Returns
    -------
    ndarray of float64, shape (num,)
    """
    return _native.time_index(float(start), float(span), count("num", num))


def magnitude_spectrum(signal: npt.ArrayLike, spacing: float = 1.0) -> MagnitudeSpectrum:
    """Magnitude of the real FFT of one signal and the frequency of each bin.

    The same as ``(numpy.abs(numpy.fft.rfft(signal)), numpy.fft.rfftfreq(n,
    spacing))``.

    Parameters
    ----------
    signal : array_like, shape (n,)
        One signal, at least one sample.
    spacing : float, optional
        Time between two samples (``1 / fs``); the frequencies are in its
        inverse unit (Hz for a spacing in s). Default 1.0.

    Returns
    -------
    MagnitudeSpectrum
        ``(magnitude, freqs)``, both float64 of shape (n // 2 + 1,).
    """
    magnitude, freqs = _native.fft_spec(vector(signal, "signal"), float(spacing))
    return MagnitudeSpectrum(magnitude, freqs)


def spectral_entropy(psd: npt.ArrayLike, base: float = 2.0) -> npt.NDArray[np.float64]:
    """Shannon entropy of every PSD row, taken as a distribution over its bins.

    ``-sum(q * log(q)) / log(base)`` with ``q = p / sum(p)``, over the bins
    with ``q > 0``; not divided by the log of the number of bins. Rows that
    sum to 0 give 0.

    Parameters
    ----------
    psd : array_like, shape (n_signals, n_freqs)
    base : float, optional
        Base of the logarithm (2: bits). Default 2.0.

    Returns
    -------
    ndarray of float64, shape (n_signals,)
    """
    return _native.spectral_entropy(signals(psd, "psd"), float(base))


def spectral_flatness(psd: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Spectral flatness of every PSD row: geometric over arithmetic mean.

    ``exp(mean(log(p + 1e-10))) / mean(p)``: 1 for a flat spectrum, near 0 for a
    peaked one. Rows whose mean is 0 give 0.

    Parameters
    ----------
    psd : array_like, shape (n_signals, n_freqs)

    Returns
    -------
    ndarray of float64, shape (n_signals,)
    """
    return _native.spectral_flatness(signals(psd, "psd"))


def spectral_centroid(freqs: npt.ArrayLike, psd: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Power-weighted mean frequency of every PSD row, ``sum(f * p) / sum(p)``.

    Parameters
    ----------
    freqs : array_like, shape (n_freqs,)
        Frequency of each bin (Hz for :meth:`Scan.psd` results).
    psd : array_like, shape (n_signals, n_freqs)

    Returns
    -------
    ndarray of float64, shape (n_signals,)
        In the unit of ``freqs``; rows that sum to 0 give 0.
    """
    return _native.spectral_centroid(vector(freqs, "freqs"), signals(psd, "psd"))


def spectral_energy_ratio(freqs: npt.ArrayLike, psd: npt.ArrayLike,
                          critical_freq: float) -> npt.NDArray[np.float64]:
    """Energy at and above ``critical_freq`` divided by the energy below it, per PSD row.

    ``sum(p[f >= critical_freq]) / sum(p[f < critical_freq])`` (a ratio of the
    two bands, not a fraction of the total); rows with no energy below give 0.

    Parameters
    ----------
    freqs : array_like, shape (n_freqs,)
        Frequency of each bin (Hz for :meth:`Scan.psd` results).
    psd : array_like, shape (n_signals, n_freqs)
    critical_freq : float
        Frequency separating the two bands, in the unit of ``freqs``.

    Returns
    -------
    ndarray of float64, shape (n_signals,)
    """
    return _native.spectral_energy_ratio(vector(freqs, "freqs"), signals(psd, "psd"),
                                         float(critical_freq))
