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
    np.testing.assert_array_equal(
        sx.analysis.time_axis(5.0, 2.0, 9), native.time_index(5.0, 2.0, 9)
    )
    # frequencies first, values second, as everywhere; a matrix row by row
    for a, b in zip(
        sx.analysis.magnitude_spectrum(x[0], 1e-8), native.fft_spec(x[0], 1e-8)[::-1], strict=True
    ):
        np.testing.assert_array_equal(a, b)
    rows = sx.analysis.magnitude_spectrum(x[:3], 1e-8).magnitude
    assert rows.shape == (3, 101)
    for r in range(3):
        np.testing.assert_array_equal(rows[r], native.fft_spec(x[r], 1e-8)[0])
    np.testing.assert_array_equal(
        sx.analysis.spectral_entropy(freqs, p, 10.0), native.spectral_entropy(p, 10.0)
    )
    np.testing.assert_array_equal(
        sx.analysis.spectral_flatness(freqs, p), native.spectral_flatness(p)
    )
    np.testing.assert_array_equal(
        sx.analysis.spectral_centroid(freqs, p), native.spectral_centroid(freqs, p)
    )
    np.testing.assert_array_equal(
        sx.analysis.spectral_energy_ratio(freqs, p, 20e6),
        native.spectral_energy_ratio(freqs, p, 20e6),
    )


def test_documented_meanings(rng):
    x = rng.normal(size=(4, 500))
    np.testing.assert_allclose(
        sx.analysis.kurtosis(x),
        stats.kurtosis(x.astype(np.float32), axis=1, fisher=False),
        rtol=1e-5,
    )
    # span is the length of the whole axis, not the step
    np.testing.assert_array_equal(sx.analysis.time_axis(10.0, 4.0, 5), [10, 11, 12, 13, 14])
    # energy at and above the critical frequency over the energy below it
    ratio = sx.analysis.spectral_energy_ratio([0, 1, 2, 3], [[1, 2, 3, 4]], 2.0)
    assert ratio[0] == pytest.approx((3 + 4) / (1 + 2))
    freqs, magnitude = sx.analysis.magnitude_spectrum(x[0], 0.5)
    np.testing.assert_allclose(magnitude, np.abs(np.fft.rfft(x[0].astype(np.float32))), rtol=1e-4)
    np.testing.assert_allclose(freqs, np.fft.rfftfreq(500, 0.5))
    assert sx.analysis.spectral_entropy([0, 1, 2, 3], [[1.0, 1.0, 0.0, 0.0]], 2.0)[
        0
    ] == pytest.approx(1.0)


@pytest.mark.parametrize(
    "call, match",
    [
        (lambda: sx.analysis.kurtosis(np.zeros(5)), "2-D"),
        (lambda: sx.analysis.spectral_centroid(np.zeros((2, 2)), np.zeros((2, 2))), "1-D"),
        (
            lambda: sx.analysis.spectral_centroid(np.zeros(3), np.zeros((2, 2))),
            "2 bins per row, freqs 3",
        ),
        (lambda: sx.analysis.time_axis(0.0, 1.0, -1), "at least 0"),
    ],
)
def test_bad_arguments(call, match):
    with pytest.raises(ValueError, match=match):
        call()


@pytest.mark.parametrize("nperseg, noverlap", [(256, None), (255, 100), (64, 0), (1000, 10)])
def test_psd_of_a_matrix_is_welchs(rng, nperseg, noverlap):
    from scipy import signal

    x = rng.normal(size=(6, 700)).astype(np.float32)
    freqs, p = sx.analysis.psd(x, 200e6, nperseg, noverlap)
    n = min(nperseg, 700)
    f0, p0 = signal.welch(
        x.astype(np.float64),
        200e6,
        "hann",
        n,
        n // 2 if noverlap is None else noverlap,
        detrend=False,
        axis=1,
    )
    np.testing.assert_allclose(freqs, f0)
    np.testing.assert_allclose(p, p0, rtol=1e-10, atol=1e-12 * p0.max())


def test_features_name_their_columns_and_match_the_functions(rng):
    x = rng.normal(size=(5, 512)).astype(np.float32)
    x[2, 100] = 40.0
    names, values = sx.analysis.features(x, 100e6, tzero_ns=50.0)
    assert names == sx.analysis.FEATURES and values.shape == (5, 7) and values.dtype == np.float64
    freqs, p = sx.analysis.psd(x, 100e6)
    column = dict(zip(names, values.T, strict=True))
    np.testing.assert_array_equal(column["kurtosis"], sx.analysis.kurtosis(x))
    np.testing.assert_array_equal(
        column["spectral_entropy"], sx.analysis.spectral_entropy(freqs, p)
    )
    np.testing.assert_array_equal(
        column["spectral_energy_ratio"], sx.analysis.spectral_energy_ratio(freqs, p, 100e6 / 8)
    )
    assert column["peak_amplitude"][2] == 40.0 and column["peak_time_ns"][2] == 50.0 + 100 * 10.0
    picked = sx.analysis.features(x, 100e6, names=["peak_time_ns", "kurtosis"])
    np.testing.assert_array_equal(picked.values, values[:, [6, 0]] - [[50.0, 0.0]])
    with pytest.raises(ValueError, match="unknown feature 'rms'"):
        sx.analysis.features(x, 100e6, names=["rms"])
    with pytest.raises(ValueError, match="fs_hz must be positive"):
        sx.analysis.psd(x, 0.0)
