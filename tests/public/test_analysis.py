import numpy as np
import pytest
from scipy import stats

import _sonivex
import sonivex as sx

native = _sonivex.utils


@pytest.fixture
def psd(rng):
    freqs = np.linspace(0.0, 50e6, 33, dtype=np.float32)
    return freqs, rng.random((10, 33)).astype(np.float32)


def test_functions_equal_the_native_ones(rng, psd):
    freqs, p = psd
    x = rng.normal(size=(10, 200)).astype(np.float32)
    np.testing.assert_array_equal(sx.analysis.kurtosis(x), native.kurt(x))
    np.testing.assert_array_equal(sx.analysis.time_axis(5.0, 2.0, 9), native.time_index(5.0, 2.0, 9))
    for a, b in zip(sx.analysis.magnitude_spectrum(x[0], 1e-8), native.fft_spec(x[0], 1e-8),
                    strict=True):
        np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(sx.analysis.spectral_entropy(p, 10.0), native.spectral_entropy(p, 10.0))
    np.testing.assert_array_equal(sx.analysis.spectral_flatness(p), native.spectral_flatness(p))
    np.testing.assert_array_equal(sx.analysis.spectral_centroid(freqs, p),
                                  native.spectral_centroid(freqs, p))
    np.testing.assert_array_equal(sx.analysis.spectral_energy_ratio(freqs, p, 20e6),
                                  native.spectral_energy_ratio(freqs, p, 20e6))


def test_documented_meanings(rng):
    x = rng.normal(size=(4, 500))
    np.testing.assert_allclose(sx.analysis.kurtosis(x), stats.kurtosis(x.astype(np.float32), axis=1,
                                                                       fisher=False), rtol=1e-5)
    # span is the length of the whole axis, not the step
    np.testing.assert_array_equal(sx.analysis.time_axis(10.0, 4.0, 5), [10, 11, 12, 13, 14])
    # energy at and above the critical frequency over the energy below it
    ratio = sx.analysis.spectral_energy_ratio([0, 1, 2, 3], [[1, 2, 3, 4]], 2.0)
    assert ratio[0] == pytest.approx((3 + 4) / (1 + 2))
    magnitude, freqs = sx.analysis.magnitude_spectrum(x[0], 0.5)
    np.testing.assert_allclose(magnitude, np.abs(np.fft.rfft(x[0].astype(np.float32))), rtol=1e-4)
    np.testing.assert_allclose(freqs, np.fft.rfftfreq(500, 0.5))
    assert sx.analysis.spectral_entropy([[1.0, 1.0, 0.0, 0.0]], 2.0)[0] == pytest.approx(1.0)


@pytest.mark.parametrize(
    "call, match",
    [
        (lambda: sx.analysis.kurtosis(np.zeros(5)), "2-D"),
        (lambda: sx.analysis.spectral_centroid(np.zeros((2, 2)), np.zeros((2, 2))), "1-D"),
        (lambda: sx.analysis.spectral_centroid(np.zeros(3), np.zeros((2, 2))), "length mismatch"),
        (lambda: sx.analysis.time_axis(0.0, 1.0, -1), "at least 0"),
    ],
)
def test_bad_arguments(call, match):
    with pytest.raises(ValueError, match=match):
        call()
