import numpy as np
import pytest

import _sonivex
import sonivex as sx

native = _sonivex.preprocessing


@pytest.fixture
def data(rng):
    return rng.normal(0.0, 20.0, size=(12, 300)).astype(np.float32)


# Public call and the native call it stands for (same numbers).
CALLS = [
    (
        lambda x: sx.preprocessing.lowpass(x, cutoff_hz=20e6, fs_hz=200e6),
        lambda x: native.lp(x, 20e6, 200e6),
    ),
    (
        lambda x: sx.preprocessing.bandpass(x, low_hz=10e6, high_hz=40e6, fs_hz=200e6),
        lambda x: native.bp(x, 10e6, 40e6, 200e6),
    ),
    (lambda x: sx.preprocessing.savgol(x, 9, 3), lambda x: native.savgol(x, 9, 3)),
    (lambda x: sx.preprocessing.medfilt(x, 5), lambda x: native.medfilt(x, 5)),
    (lambda x: sx.preprocessing.moving_average(x, 4), lambda x: native.moving_average(x, 4)),
    (sx.preprocessing.detrend, native.detrend),
    (lambda x: sx.preprocessing.normalize(x, "max"), lambda x: native.normalize(x, "max")),
    (lambda x: sx.preprocessing.gate(x, 10), lambda x: native.gate(x, 10, 0)),
    (lambda x: sx.preprocessing.gate(x, 10, 50), lambda x: native.gate(x, 10, 50)),
    (sx.preprocessing.envelope, native.envelope),
]


@pytest.mark.parametrize("public, reference", CALLS)
def test_functions_equal_the_native_ones(data, public, reference):
    before = data.copy()
    np.testing.assert_array_equal(public(data), reference(data))
    np.testing.assert_array_equal(public(data.astype(np.float64)), reference(data))
    np.testing.assert_array_equal(data, before)  # never written


def test_normalize_max_scales_each_row_by_its_own_peak():
    rows = np.array([[1.0, -2.0, 0.5], [10.0, 5.0, -40.0], [0.0, 0.0, 0.0]], np.float32)
    np.testing.assert_allclose(
        sx.preprocessing.normalize(rows, "max"),
        [[0.5, -1.0, 0.25], [0.25, 0.125, -1.0], [0.0, 0.0, 0.0]],
    )


def test_gate_returns_a_new_array(data):
    gated = sx.preprocessing.gate(data, 2, 8)
    gated[:] = 0
    assert gated.shape == (12, 6) and (data[:, 2:8] != 0).any()


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda x: sx.preprocessing.normalize(x, "MAX"), ValueError, "'max', 'zscore'"),
        (lambda x: sx.preprocessing.medfilt(x, 4), ValueError, "odd"),
        (lambda x: sx.preprocessing.lowpass(x, 120e6, 200e6), ValueError, "fs_hz / 2"),
        (lambda x: sx.preprocessing.bandpass(x, 40e6, 10e6, 200e6), ValueError, "low_hz < high_hz"),
        (lambda x: sx.preprocessing.gate(x, 5, 5), ValueError, "must hold samples"),
        (lambda x: sx.preprocessing.gate(x, 0, 400), ValueError, "signal length 300"),
        (lambda x: sx.preprocessing.moving_average(x, -2), ValueError, "at least 1"),
        (lambda x: sx.preprocessing.detrend(x[0]), ValueError, "2-D"),
    ],
)
def test_bad_arguments(data, call, error, match):
    with pytest.raises(error, match=match):
        call(data)
