"""SAMDataset._preprocess: each strategy equals the preprocessing function on the same X."""

import numpy as np
import pytest

import _sonivex as sx
from _sonivex import preprocessing as pp


@pytest.fixture
def dataset(rng):
    data = rng.integers(-100, 100, size=(12, 64), dtype=np.int8)
    header = sx.SAMHeader(
        scanspline=4, nlines=3, scanlen=64, samplerate=100.0, tzero=0, resolution=1.0
    )
    return sx.SAMDataset(
        [sx.SAMScan.from_data(data, header, samlabels=sx.SAMLabels([0, 1] * 6, ["healthy", "a"]))]
    )


@pytest.mark.parametrize(
    "strategy, kwargs, reference",
    [
        ("lp", dict(cutoff=10e6, fs=100e6), lambda x: pp.lp(x, 10e6, 100e6)),
        (
            "bp",
            dict(cutoff_low=5e6, cutoff_high=20e6, fs=100e6),
            lambda x: pp.bp(x, 5e6, 20e6, 100e6),
        ),
        ("normalize", {}, lambda x: pp.normalize(x, "minmax")),
        ("normalize", dict(mode="zscore"), lambda x: pp.normalize(x, "zscore")),
        ("savgol", dict(window_length=7, polyorder=3), lambda x: pp.savgol(x, 7, 3)),
        ("medfilt", dict(kernel_size=5), lambda x: pp.medfilt(x, 5)),
        ("gate", dict(start=10, end=20), lambda x: pp.gate(x, 10, 20)),
        ("detrend", dict(cutoff=123.0), pp.detrend),
        ("envelope", {}, pp.envelope),
        ("moving_average", dict(window=4), lambda x: pp.moving_average(x, 4)),
    ],
)
def test_strategy_equals_function(dataset, strategy, kwargs, reference):
    before = dataset.X.copy()
    dataset._preprocess(strategy, **kwargs)
    np.testing.assert_array_equal(dataset.X, reference(before))
    assert dataset.labels.labels.tolist() == [0, 1] * 6 and dataset.scanlens == [64]


def test_gate_narrows_and_cubes_follow(dataset):
    dataset._preprocess("gate", start=10, end=20)
    assert dataset.maxlen == 10 and dataset.get_cube_X(0).shape == (3, 4, 10)


@pytest.mark.parametrize(
    "strategy, kwargs, message",
    [
        ("lp", {}, "'cutoff' and 'fs' are required for 'lp'."),
        (
            "bp",
            dict(cutoff_low=1.0, fs=10.0),
            "'cutoff_low', 'cutoff_high' and 'fs' are required for 'bp'.",
        ),
        ("LP", dict(cutoff=1e6, fs=1e8), "Unknown preprocess strategy: LP"),
        ("lp", dict(cutoff=60e6, fs=100e6), "butter_lowpass: cutoff must be in (0, fs/2)"),
        ("medfilt", dict(kernel_size=4), "kernel_size must be odd"),
        ("gate", dict(start=10, end=5), "Invalid gate range [10:5] for signal length 64."),
        ("normalize", dict(mode="MAX"), "Unknown normalization mode: MAX"),
        # would overwrite X with NaN or zeros
        ("lp", dict(cutoff=float("nan"), fs=100e6), "butter_lowpass: cutoff and fs must be finite"),
        ("lp", dict(cutoff=1e6, fs=float("inf")), "butter_lowpass: cutoff and fs must be finite"),
        (
            "bp",
            dict(cutoff_low=1e6, cutoff_high=float("nan"), fs=100e6),
            "butter_bandpass: cutoff_low, cutoff_high and fs must be finite",
        ),
        ("moving_average", dict(window=0), "moving_average: window must be at least 1"),
    ],
)
def test_failures_leave_X_unchanged(dataset, strategy, kwargs, message):
    before = dataset.X.copy()
    with pytest.raises(ValueError) as info:
        dataset._preprocess(strategy, **kwargs)
    assert str(info.value) == message
    np.testing.assert_array_equal(dataset.X, before)


def test_negative_counts_are_refused(dataset):
    with pytest.raises(TypeError):
        dataset._preprocess("medfilt", kernel_size=-3)
