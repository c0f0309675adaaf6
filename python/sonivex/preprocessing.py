"""Filters and conditioning of signal matrices, row by row.

Every function takes ``data`` of shape (n_signals, n_samples) (any real dtype;
converted to float32, without a copy when it already is C-ordered float32),
leaves it unchanged and returns a new float32 array. All but :func:`gate` keep
the shape. The same operations are the strategies of
:meth:`sonivex.Dataset.preprocess`, under the same names and parameters.
"""

from __future__ import annotations


import numpy as np
import numpy.typing as npt

import _sonivex

from . import _resample
from ._arrays import count, signals
from ._pipeline import Pipeline, Step, Steps
from ._pipeline import _restore_pipeline as _restore_pipeline  # named by older pickles
from ._strategies import (
    NORMALIZE_MODES,
    NormalizeMode,
    bandpass_params,
    gate_params,
    lowpass_params,
    medfilt_params,
    moving_average_params,
    normalize_params,
    savgol_params,
)

__all__ = [
    "NORMALIZE_MODES",
    "NormalizeMode",
    "Pipeline",
    "Step",
    "Steps",
    "bandpass",
    "detrend",
    "envelope",
    "gate",
    "lowpass",
    "medfilt",
    "moving_average",
    "normalize",
    "resample",
    "savgol",
]


_native = _sonivex.preprocessing


def lowpass(data: npt.ArrayLike, cutoff_hz: float, fs_hz: float) -> npt.NDArray[np.float32]:
    """Butterworth low-pass filter of order 3, one causal pass per row.

    The same as ``scipy.signal.lfilter(*scipy.signal.butter(3, cutoff_hz,
    fs=fs_hz), data, axis=1)`` computed in double precision.

    Parameters
    ----------
    data : array_like, shape (n_signals, n_samples)
        Signals, one per row; at least one sample per row.
    cutoff_hz : float
        Cutoff frequency in Hz, ``0 < cutoff_hz < fs_hz / 2``.
    fs_hz : float
        Sampling rate in Hz (``Scan.sample_rate_hz``).

    Returns
    -------
    ndarray of float32, shape (n_signals, n_samples)

    Examples
    --------
    Sinusoids of 40 and 200 MHz sampled at 500 MHz, low-passed at 80 MHz:

    >>> t = np.arange(512) / 500e6
    >>> x = np.stack([np.sin(2 * np.pi * 40e6 * t), np.sin(2 * np.pi * 200e6 * t)])
    >>> y = sx.preprocessing.lowpass(x, cutoff_hz=80e6, fs_hz=500e6)
    >>> np.abs(y[:, 256:]).max(axis=1).round(2)        # amplitudes once settled
    array([0.99, 0.01], dtype=float32)
    """
    return _native.lp(signals(data), **lowpass_params(cutoff_hz, fs_hz))


def bandpass(
    data: npt.ArrayLike, low_hz: float, high_hz: float, fs_hz: float
) -> npt.NDArray[np.float32]:
    """Butterworth band-pass filter (order 3 prototype, 6 poles), one causal pass per row.

    The same as ``scipy.signal.lfilter(*scipy.signal.butter(3, [low_hz,
    high_hz], btype='band', fs=fs_hz), data, axis=1)`` in double precision.

    Parameters
    ----------
    data : array_like, shape (n_signals, n_samples)
        Signals, one per row; at least one sample per row.
    low_hz, high_hz : float
        Band edges in Hz, ``0 < low_hz < high_hz < fs_hz / 2``.
    fs_hz : float
        Sampling rate in Hz (``Scan.sample_rate_hz``).

    Returns
    -------
    ndarray of float32, shape (n_signals, n_samples)

    Examples
    --------
    A 40 MHz sinusoid passes a 20 to 80 MHz band, an offset does not:

    >>> t = np.arange(512) / 500e6
    >>> x = np.stack([np.sin(2 * np.pi * 40e6 * t), np.ones(512)])
    >>> y = sx.preprocessing.bandpass(x, low_hz=20e6, high_hz=80e6, fs_hz=500e6)
    >>> np.abs(y[:, 256:]).max(axis=1).round(2)
    array([1., 0.], dtype=float32)
    """
    return _native.bp(signals(data), **bandpass_params(low_hz, high_hz, fs_hz))


def savgol(
    data: npt.ArrayLike, window_length: int = 5, polyorder: int = 2
) -> npt.NDArray[np.float32]:
    """Savitzky-Golay smoothing, edges fitted by a polynomial (scipy's ``mode='interp'``).

    Parameters
    ----------
    data : array_like, shape (n_signals, n_samples)
        Signals, one per row; ``n_samples >= window_length``.
    window_length : int, optional
        Samples in the fitting window. Default 5.
    polyorder : int, optional
        Order of the fitted polynomial, below ``window_length``. Default 2.

    Returns
    -------
    ndarray of float32, shape (n_signals, n_samples)

    Examples
    --------
    A polynomial of the fitted order comes through unchanged:

    >>> sx.preprocessing.savgol([[0., 1., 4., 9., 16., 25., 36.]], window_length=5, polyorder=2)
    array([[ 0.,  1.,  4.,  9., 16., 25., 36.]], dtype=float32)
    """
    return _native.savgol(signals(data), **savgol_params(window_length, polyorder))


def medfilt(data: npt.ArrayLike, kernel_size: int = 3) -> npt.NDArray[np.float32]:
    """Median filter; the edges are mirrored without repeating the end sample.

    The same as ``scipy.ndimage.median_filter(data, size=(1, kernel_size),
    mode='mirror')`` (kernels wider than a row mirror repeatedly).

    Parameters
    ----------
    data : array_like, shape (n_signals, n_samples)
        Signals, one per row; at least one sample per row.
    kernel_size : int, optional
        Odd number of samples. Default 3.

    Returns
    -------
    ndarray of float32, shape (n_signals, n_samples)

    Examples
    --------
    >>> sx.preprocessing.medfilt([[1., 9., 2., 3., 8., 4.]], kernel_size=3)
    array([[9., 2., 3., 3., 4., 8.]], dtype=float32)
    """
    return _native.medfilt(signals(data), **medfilt_params(kernel_size))


def moving_average(data: npt.ArrayLike, window: int = 5) -> npt.NDArray[np.float32]:
    """Moving average with zero padding at the edges (the divisor stays ``window``).

    The same as ``scipy.ndimage.convolve1d(data, np.full(window, 1 / window),
    axis=1, mode='constant')``; an even window reaches one sample further to
    the right. Rows shorter than ``window`` are returned unchanged.

    Parameters
    ----------
    data : array_like, shape (n_signals, n_samples)
    window : int, optional
        Window length in samples, at least 1. Default 5.

    Returns
    -------
    ndarray of float32, shape (n_signals, n_samples)

    Examples
    --------
    The zero padding shows at the edges:

    >>> sx.preprocessing.moving_average(np.ones((1, 6)), window=3)
    array([[0.6666667, 1.       , 1.       , 1.       , 1.       , 0.6666667]],
          dtype=float32)
    """
    return _native.moving_average(signals(data), **moving_average_params(window))


def detrend(data: npt.ArrayLike) -> npt.NDArray[np.float32]:
    """Remove the least-squares line from every row (``scipy.signal.detrend(data, axis=1)``).

    Parameters
    ----------
    data : array_like, shape (n_signals, n_samples)

    Returns
    -------
    ndarray of float32, shape (n_signals, n_samples)

    Examples
    --------
    >>> sx.preprocessing.detrend([[1., 3., 5., 7.], [2., 0., 2., 0.]])
    array([[ 0. ,  0. ,  0. ,  0. ],
           [ 0.4, -1.2,  1.2, -0.4]], dtype=float32)
    """
    return _native.detrend(signals(data))


def normalize(data: npt.ArrayLike, mode: NormalizeMode = "minmax") -> npt.NDArray[np.float32]:
    """Scale every row by its own statistics.

    Parameters
    ----------
    data : array_like, shape (n_signals, n_samples)
    mode : {'minmax', 'max', 'zscore'}, optional
        ``'minmax'`` (default): ``(x - min) / (max - min)``, in [0, 1];
        ``'max'``: ``x / max|x|``, the row's own largest magnitude, in [-1, 1];
        ``'zscore'``: ``(x - mean) / std``, population standard deviation.
        NaN samples are ignored by min, max and max|x|. Constant rows give
        zeros ('minmax', 'zscore'); an all-zero row stays zero.

    Returns
    -------
    ndarray of float32, shape (n_signals, n_samples)

    Examples
    --------
    >>> x = [[1., 3., 5.], [-4., 2., 0.]]
    >>> sx.preprocessing.normalize(x, "minmax")
    array([[0.       , 0.5      , 1.       ],
           [0.       , 1.       , 0.6666667]], dtype=float32)
    >>> sx.preprocessing.normalize(x, "max")
    array([[ 0.2,  0.6,  1. ],
           [-1. ,  0.5,  0. ]], dtype=float32)
    """
    return _native.normalize(signals(data), **normalize_params(mode))


def gate(data: npt.ArrayLike, start: int = 0, end: int | None = None) -> npt.NDArray[np.float32]:
    """A new array holding samples ``start`` to ``end - 1`` of every row.

    Parameters
    ----------
    data : array_like, shape (n_signals, n_samples)
    start : int, optional
        First sample kept. Default 0.
    end : int or None, optional
        Sample after the last one kept, ``start < end <= n_samples``. Default
        None: to the end of the row.

    Returns
    -------
    ndarray of float32, shape (n_signals, end - start)
        ``data`` itself is not changed.

    Examples
    --------
    >>> sx.preprocessing.gate(np.arange(8.)[None], 2, 5)
    array([[2., 3., 4.]], dtype=float32)
    """
    return _native.gate(signals(data), **gate_params(start, end))


def envelope(data: npt.ArrayLike) -> npt.NDArray[np.float32]:
    """Envelope of every row: the magnitude of its analytic signal.

    The same as ``numpy.abs(scipy.signal.hilbert(data, axis=1))``.

    Parameters
    ----------
    data : array_like, shape (n_signals, n_samples)
        Signals, one per row; at least one sample per row.

    Returns
    -------
    ndarray of float32, shape (n_signals, n_samples)

    Examples
    --------
    The envelope of a Gaussian-modulated pulse peaks at its centre with the
    pulse's amplitude:

    >>> n = np.arange(128)
    >>> pulse = np.exp(-0.5 * ((n - 60) / 5.0) ** 2) * np.cos(2 * np.pi * 0.1 * (n - 60))
    >>> env = sx.preprocessing.envelope(pulse[None])
    >>> int(env.argmax()), round(float(env.max()), 2)
    (60, 1.0)
    """
    return _native.envelope(signals(data))


# ------------------------------------------------------------------ pipelines


def resample(
    data: npt.ArrayLike, fs_hz: float, target_fs_hz: float, length: int | None = None
) -> npt.NDArray[np.float32]:
    """Every row resampled from ``fs_hz`` to ``target_fs_hz`` by polyphase filtering.

    The same as ``scipy.signal.resample_poly(data, up, down, axis=1)`` with
    ``up / down = target_fs_hz / fs_hz`` in lowest terms (its Kaiser window,
    beta 5, and zero padding), computed in double precision: for pooling
    scans sampled at different rates, whose samples then line up in time.
    A row of ``n`` samples gives ``ceil(n * up / down)``; ``length`` cuts or
    pads (with zeros) the result to that many, so that rows of several rates
    end up alike. As the ``"resample"`` step of a :class:`Pipeline` it takes
    the same parameters (``fs_hz`` defaulting like the filters', and
    ``"per_cube"`` in a dataset's ``transform=``).

    Raises
    ------
    ValueError
        For a rate that is not positive, or rates in no ratio ``up / down`` with
        both at most 1000.

    Examples
    --------
    >>> x = np.sin(2 * np.pi * 10e6 * np.arange(250) / 250e6)[None]   # 1 us at 250 MHz
    >>> y = sx.preprocessing.resample(x, fs_hz=250e6, target_fs_hz=400e6)
    >>> y.shape
    (1, 400)
    """
    up, down = _resample.ratio(float(fs_hz), float(target_fs_hz))
    size = None if length is None else count("length", length, 1)
    return _resample.apply(signals(data), up, down, size)


# Defined with the strategies; documented, pickled and shown here.
for _public in (Pipeline,):
    _public.__module__ = __name__
del _public
