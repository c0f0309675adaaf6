"""Per-signal statistics and spectral descriptors, typically of :meth:`sonivex.Scan.psd` results.

Matrices are (n_signals, n) with one signal or spectrum per row (any real
dtype, converted to float32); results are new float64 arrays with one value
per row unless stated otherwise.

One order everywhere: frequencies first, values second, in results
(:func:`psd`, :func:`magnitude_spectrum`, :meth:`sonivex.Scan.psd` give
``(freqs, values)``) and in arguments (every spectral descriptor takes
``(freqs, psd, ...)``). :func:`features` puts the usual descriptors of
A-scans side by side in one named matrix.

Measures of C-scan images (:meth:`sonivex.Scan.cscans`): :func:`depth_mm`
from times of flight, :func:`area_fraction` of a region beyond a threshold.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Final, NamedTuple

import numpy as np
import numpy.typing as npt

import _sonivex

from ._arrays import count, signals, vector
from ._units import check_frequencies
from .gates import area_fraction as area_fraction, depth_mm as depth_mm  # with the gates

__all__ = [
    "FEATURES",
    "FeatureMatrix",
    "MagnitudeSpectrum",
    "PowerSpectrum",
    "features",
    "kurtosis",
    "magnitude_spectrum",
    "psd",
    "spectral_centroid",
    "spectral_energy_ratio",
    "spectral_entropy",
    "spectral_flatness",
    "time_axis",
    "area_fraction",
    "depth_mm",
]

_native = _sonivex.utils


class MagnitudeSpectrum(NamedTuple):
    """Result of :func:`magnitude_spectrum`: frequencies first, as everywhere."""

    #: Frequency of each bin in cycles per unit of ``spacing``, float64 of shape (n // 2 + 1,).
    freqs: npt.NDArray[np.float64]
    #: ``|rfft(signal)|``, float64 of shape (n // 2 + 1,) (one row per signal for a
    #: matrix), not normalised.
    magnitude: npt.NDArray[np.float64]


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
    """Frequency of each bin and magnitude of the real FFT of a signal, or of every row.

    The same as ``(numpy.fft.rfftfreq(n, spacing),
    numpy.abs(numpy.fft.rfft(signal, axis=-1)))``.

    Parameters
    ----------
    signal : array_like, shape (n,) or (n_signals, n)
        One signal, or one per row; at least one sample.
    spacing : float, optional
        Time between two samples (``1 / fs``); the frequencies are in its
        inverse unit (Hz for a spacing in s). Default 1.0.

    Returns
    -------
    MagnitudeSpectrum
        ``(freqs, magnitude)``: float64 of shape (n // 2 + 1,), and of the
        signal's shape with n // 2 + 1 bins per row.
    """
    array = np.asarray(signal)
    if array.ndim == 2:
        rows = signals(array, "signal")
        if rows.shape[0] == 0:
            freqs = _native.fft_spec(np.zeros(rows.shape[1], np.float32), float(spacing))[1]
            return MagnitudeSpectrum(freqs, np.zeros((0, len(freqs))))
        spectra = [_native.fft_spec(row, float(spacing)) for row in rows]
        return MagnitudeSpectrum(spectra[0][1], np.stack([m for m, _ in spectra]))
    magnitude, freqs = _native.fft_spec(vector(array, "signal"), float(spacing))
    return MagnitudeSpectrum(freqs, magnitude)


class PowerSpectrum(NamedTuple):
    """Result of :func:`psd`: frequencies first, as everywhere."""

    #: Frequency of each bin in Hz, float64 of shape (n_freqs,).
    freqs: npt.NDArray[np.float64]
    #: Power spectral density of every row, float64 (n_signals, n_freqs), in units² / Hz.
    psd: npt.NDArray[np.float64]


def psd(
    data: npt.ArrayLike, fs_hz: float, nperseg: int = 256, noverlap: int | None = None
) -> PowerSpectrum:
    """Power spectral density of every row by Welch's method.

    Periodic Hann window, segment spectra averaged, density scaling (per Hz),
    one-sided, no detrending: ``scipy.signal.welch(data, fs_hz, 'hann', nperseg,
    noverlap, detrend=False, axis=1)``, computed in float64 (so also on the
    float32 rows of a dataset, where :meth:`sonivex.Scan.psd` takes a scan's
    int8 samples).

    Parameters
    ----------
    data : array_like, shape (n_signals, n_samples)
    fs_hz : float
        Sampling rate in Hz (``dataset.sample_rate_mhz * 1e6``).
    nperseg : int, optional
        Samples per segment, at most ``n_samples``. Default 256 (the row length
        when shorter).
    noverlap : int, optional
        Samples shared by consecutive segments, below ``nperseg``. Default
        ``nperseg // 2``.

    Returns
    -------
    PowerSpectrum
        ``(freqs, psd)``: freqs in Hz (n_freqs,), psd (n_signals, n_freqs).
    """
    x = signals(data).astype(np.float64)
    fs = _rate(fs_hz)
    n = x.shape[1]
    if n == 0:
        raise ValueError("psd needs at least one sample per row")
    nperseg = min(count("nperseg", nperseg, 1), n)
    noverlap = nperseg // 2 if noverlap is None else count("noverlap", noverlap)
    if noverlap >= nperseg:
        raise ValueError(f"noverlap must be below nperseg ({nperseg}), got {noverlap}")
    step = nperseg - noverlap
    window = (
        0.5 - 0.5 * np.cos(2 * np.pi * np.arange(nperseg) / nperseg) if nperseg > 1 else np.ones(1)
    )
    frames = np.lib.stride_tricks.sliding_window_view(x, nperseg, axis=1)[:, ::step]
    spectra = np.fft.rfft(frames * window, axis=-1)
    density = (spectra.real**2 + spectra.imag**2).mean(axis=1) / (fs * np.square(window).sum())
    doubled = slice(1, None) if nperseg % 2 else slice(1, -1)
    density[:, doubled] *= 2
    return PowerSpectrum(np.fft.rfftfreq(nperseg, 1.0 / fs), density)


def _rate(fs_hz: float) -> float:
    fs = float(fs_hz)
    if not math.isfinite(fs) or fs <= 0:
        raise ValueError(f"fs_hz must be positive and finite, got {fs_hz!r}")
    return fs


def _check_bins(
    freqs: npt.ArrayLike, psd: npt.ArrayLike
) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]:
    f = vector(freqs, "freqs")
    p = signals(psd, "psd")
    if p.shape[1] != f.shape[0]:
        raise ValueError(f"psd has {p.shape[1]} bins per row, freqs {f.shape[0]}")
    return f, p


def spectral_entropy(
    freqs: npt.ArrayLike, psd: npt.ArrayLike, base: float = 2.0
) -> npt.NDArray[np.float64]:
    """Shannon entropy of every PSD row, taken as a distribution over its bins.

    ``-sum(q * log(q)) / log(base)`` with ``q = p / sum(p)``, over the bins
    with ``q > 0``; not divided by the log of the number of bins. Rows that
    sum to 0 give 0.

    Parameters
    ----------
    freqs : array_like, shape (n_freqs,)
        Frequency of each bin (checked against ``psd``, not used: the order of
        the arguments is that of every spectral descriptor).
    psd : array_like, shape (n_signals, n_freqs)
    base : float, optional
        Base of the logarithm (2: bits). Default 2.0.

    Returns
    -------
    ndarray of float64, shape (n_signals,)
    """
    _, p = _check_bins(freqs, psd)
    return _native.spectral_entropy(p, float(base))


def spectral_flatness(freqs: npt.ArrayLike, psd: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Spectral flatness of every PSD row: geometric over arithmetic mean.

    ``exp(mean(log(p + 1e-10))) / mean(p)``: 1 for a flat spectrum, near 0 for a
    peaked one. Rows whose mean is 0 give 0.

    Parameters
    ----------
    freqs : array_like, shape (n_freqs,)
        Frequency of each bin (checked against ``psd``, not used).
    psd : array_like, shape (n_signals, n_freqs)

    Returns
    -------
    ndarray of float64, shape (n_signals,)
    """
    _, p = _check_bins(freqs, psd)
    return _native.spectral_flatness(p)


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
    return _native.spectral_centroid(*_check_bins(freqs, psd))


def spectral_energy_ratio(
    freqs: npt.ArrayLike, psd: npt.ArrayLike, critical_freq: float
) -> npt.NDArray[np.float64]:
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
    return _native.spectral_energy_ratio(*_check_bins(freqs, psd), float(critical_freq))


# ------------------------------------------------------------ feature matrix

#: The descriptors :func:`features` computes, in its default order.
FEATURES: Final = (
    "kurtosis",
    "spectral_centroid_hz",
    "spectral_entropy",
    "spectral_flatness",
    "spectral_energy_ratio",
    "peak_amplitude",
    "peak_time_ns",
)


class FeatureMatrix(NamedTuple):
    """Result of :func:`features`: names first, values second."""

    #: The name of every column.
    names: tuple[str, ...]
    #: One row per signal, one column per name, float64 (n_signals, n_features).
    values: npt.NDArray[np.float64]


def features(
    data: npt.ArrayLike,
    fs_hz: float,
    names: Sequence[str] = FEATURES,
    *,
    critical_hz: float | None = None,
    nperseg: int = 256,
    tzero_ns: float = 0.0,
) -> FeatureMatrix:
    """The usual descriptors of every row side by side: a feature matrix for scikit-learn.

    Parameters
    ----------
    data : array_like, shape (n_signals, n_samples)
        A-scans, one per row (``dataset.X``, a batch).
    fs_hz : float
        Sampling rate in Hz.
    names : sequence of str, optional
        Columns, any of :data:`FEATURES`: ``kurtosis`` (Pearson, of the
        samples), ``spectral_centroid_hz``, ``spectral_entropy`` (bits),
        ``spectral_flatness``, ``spectral_energy_ratio`` (energy at and above
        ``critical_hz`` over the energy below), all of the Welch PSD
        (:func:`psd` with ``nperseg``); ``peak_amplitude`` (largest
        magnitude) and ``peak_time_ns`` (its time, ``tzero_ns`` + index *
        1e9 / fs_hz). Default: all, in that order.
    critical_hz : float, optional
        Split of ``spectral_energy_ratio`` in Hz. Default ``fs_hz / 8``.
    nperseg : int, optional
        PSD segment length (at most the row length). Default 256.
    tzero_ns : float, optional
        Time of sample 0 in ns. Default 0.

    Returns
    -------
    FeatureMatrix
        ``(names, values)``, values float64 (n_signals, len(names)).

    Examples
    --------
    >>> X = sx.open_dataset(sx.examples.dataset(), lazy=False).X              # sampled at 500 MHz
    >>> names, values = sx.analysis.features(X, 500e6, nperseg=64)
    >>> values.shape, values.dtype
    ((6144, 7), dtype('float64'))
    >>> names[:3]
    ('kurtosis', 'spectral_centroid_hz', 'spectral_entropy')
    """
    chosen = tuple(names)
    unknown = [n for n in chosen if n not in FEATURES]
    if unknown or not chosen:
        raise ValueError(
            f"unknown feature {unknown[0]!r}; valid: " + ", ".join(map(repr, FEATURES))
            if unknown
            else "features needs at least one name"
        )
    x = signals(data)
    fs = _rate(fs_hz)
    critical = fs / 8 if critical_hz is None else float(critical_hz)
    check_frequencies("features", fs, critical_hz=critical)
    spectral = [n for n in chosen if n.startswith("spectral")]
    spectrum = psd(x, fs, nperseg) if spectral and x.shape[1] else None
    columns: dict[str, npt.NDArray[np.float64]] = {}
    if spectrum is not None:
        f, p = spectrum
        columns["spectral_centroid_hz"] = spectral_centroid(f, p)
        columns["spectral_entropy"] = spectral_entropy(f, p)
        columns["spectral_flatness"] = spectral_flatness(f, p)
        columns["spectral_energy_ratio"] = spectral_energy_ratio(f, p, critical)
    magnitude = np.abs(x)
    if "kurtosis" in chosen:
        columns["kurtosis"] = kurtosis(x)
    if x.shape[1]:
        columns["peak_amplitude"] = magnitude.max(axis=1).astype(np.float64)
        columns["peak_time_ns"] = float(tzero_ns) + magnitude.argmax(axis=1) * (1e9 / fs)
    nan = np.full(x.shape[0], np.nan)
    values = (
        np.stack([columns.get(n, nan) for n in chosen], axis=1)
        if x.shape[0]
        else np.zeros((0, len(chosen)))
    )
    return FeatureMatrix(chosen, values)
