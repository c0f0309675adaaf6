"""Downsampling, time-range selection and gating of scans."""

import numpy as np
import pytest
import scipy.signal as ss

import _sonivex as sx


def make_scan(data, samplerate=100.0, tzero=0, starts=None, nlines=1):
    data = np.asarray(data, dtype=np.int8)
    rows, cols = data.shape
    header = sx.SAMHeader(
        scanspline=rows // nlines,
        nlines=nlines,
        scanlen=cols,
        samplerate=samplerate,
        tzero=tzero,
        resolution=1.0,
    )
    return sx.SAMScan.from_data(data, header, starts=starts)


def int8_rule(v):
    v = np.asarray(v, dtype=np.float64)
    out = np.trunc(np.nan_to_num(v, nan=-129.0))
    return np.clip(out, -128, 127).astype(np.int8)


def test_downsample_bookkeeping():
    scan = make_scan(np.zeros((2, 1000)), starts=[10, -1])
    scan._downsample(3, "sample")
    assert scan.scanlen == 333 and scan.data.shape == (2, 333)
    assert scan.samplerate == pytest.approx(100.0 / 3) and scan.downsample_factor == 3
    assert scan.starts.tolist() == [3, -1]
    assert scan.header.tzero == 0


@pytest.mark.parametrize(
    "mode, row, factor, expected",
    [
        ("mean", [-1, -2], 2, [-1]),
        ("median", [5, 1, 3, 9, 7], 5, [5]),
        ("median", [1, 2, 3, 4], 4, [2]),
        ("median", [-1, -2, -3, -4], 4, [-2]),
        ("sample", [0, 1, 2, 3, 4, 5, 6], 2, [0, 2, 4]),
        ("mean", [1, 2, 3, 4, 5, 6, 7], 7, [4]),
        ("mean", [127] * 6 + [-128] * 6, 3, [127, 127, -128, -128]),
    ],
)
def test_downsample_modes(mode, row, factor, expected):
    scan = make_scan([row])
    scan._downsample(factor, mode)
    assert scan.data[0].tolist() == expected


@pytest.mark.parametrize("factor", [49, 98, 103, 107, 161, 187, 196, 197])
def test_mean_of_constant_segment_is_the_constant(factor):
    values = np.arange(-128, 128, dtype=np.int8)
    scan = make_scan(np.repeat(values[:, None], factor, axis=1))
    scan._downsample(factor, "mean")
    assert scan.data[:, 0].tolist() == values.tolist()


def test_mean_and_median_against_numpy(rng):
    data = rng.integers(-128, 128, size=(20, 120), dtype=np.int8)
    for f in (4, 5):
        seg = data[:, : 120 // f * f].reshape(20, -1, f).astype(np.float64)
        mean = make_scan(data)._downsampled(f, "mean").data
        np.testing.assert_array_equal(mean, np.trunc(seg.sum(axis=2) / f).astype(np.int8))
        median = make_scan(data)._downsampled(f, "median").data
        np.testing.assert_array_equal(median, np.trunc(np.median(seg, axis=2)).astype(np.int8))


@pytest.mark.parametrize("q, cols", [(2, 28), (3, 1000), (4, 1025), (7, 300)])
def test_decimate_matches_scipy(q, cols, rng):
    t = np.arange(cols)
    data = np.clip(
        np.round(90 * np.sin(2 * np.pi * t / 37.0)[None, :] + rng.normal(0, 8, (12, cols))),
        -128,
        127,
    ).astype(np.int8)
    ours = make_scan(data)._downsampled(q, "decimate").data
    used = data[:, : cols // q * q].astype(np.float64)
    ref = int8_rule(ss.decimate(used, q, ftype="iir", zero_phase=True, axis=1))
    assert ours.shape == ref.shape == (12, cols // q)
    diff = np.abs(ours.astype(int) - ref.astype(int))
    assert (
        diff.max() <= 1 and (diff == 0).mean() > 0.99
    )  # truncation of values within rounding of an integer


@pytest.mark.parametrize("value, expected", [(100, 98), (-100, -98), (88, 86)])
def test_decimate_constant_row(value, expected):
    scan = make_scan(np.full((1, 200), value))
    scan._downsample(2)
    assert set(scan.data[0].tolist()) == {expected}


def test_downsample_errors_leave_scan_unchanged():
    scan = make_scan(np.arange(27, dtype=np.int8)[None, :])
    cases = [
        ((2, "Mean"), "Invalid mode. Choose from 'decimate', 'mean', 'median', or 'sample'."),
        ((0, "mean"), "Downsampling factor must be at least 1."),
        ((28, "mean"), "Downsampling factor cannot be greater than scan length."),
        ((2, "decimate"), "decimate: input too short"),
    ]
    for args, message in cases:
        with pytest.raises(ValueError) as info:
            scan._downsample(*args)
        assert str(info.value) == message
        assert scan.scanlen == 27 and scan.data.tolist() == [list(range(27))]
    with pytest.raises(TypeError):
        scan._downsample(-1)
    ok = make_scan(np.zeros((1, 28)))
    ok._downsample(2, "decimate")
    assert ok.scanlen == 14
    assert make_scan(np.zeros((1, 40)))._downsampled(2, "Mean").scanlen == 20  # lenient: decimate
    assert make_scan(np.zeros((1, 5)))._downsampled(5, "mean").scanlen == 1


def test_time_range_select():
    data = np.arange(40, dtype=np.int8)[None, :].repeat(2, axis=0)
    scan = make_scan(data, samplerate=100.0, tzero=0, starts=[1, 2])
    scan.path = "somewhere.h5sam"
    cut = scan._time_range_select(100.0, 200.0)
    assert cut.data[0].tolist() == list(range(10, 20)) and cut.header.tzero == 100
    assert cut.starts is None and cut.path == "" and cut.scanlen == 10
    assert scan.scanlen == 40 and scan.starts.tolist() == [1, 2]
    whole = scan._time_range_select(-500.0, 1e9)
    assert whole.scanlen == 40 and whole.header.tzero == 0
    scan._time_range_select_ip(25.0, 35.0)  # 2.5 -> 2, 3.5 -> 4 (ties to even)
    assert scan.data[0].tolist() == [2, 3] and scan.path == "" and scan.starts is None


@pytest.mark.parametrize(
    "start, end, text",
    [
        (200.0, 100.0, "[200.000000, 100.000000]"),
        (500.0, 600.0, "[500.000000, 600.000000]"),
        (float("nan"), 100.0, "[nan, 100.000000]"),
    ],
)
def test_time_range_errors(start, end, text):
    scan = make_scan(np.zeros((1, 40)))
    with pytest.raises(ValueError) as info:
        scan._time_range_select(start, end)
    assert str(info.value) == f"Invalid time range {text} ns"


def test_zgate_windows_and_starts():
    L = 50
    rows = np.zeros((3, L), dtype=np.int8)
    rows[0, 10] = 100
    rows[1, L - 5] = -128  # crossing near the end: the window moves left
    # row 2 never crosses
    scan = make_scan(rows)
    scan._zgate_ip(0.5, 20)
    assert scan.scanlen == 20
    assert scan.starts.tolist() == [10, L - 20, -1]
    assert scan.data[0, 0] == 100 and scan.data[1, 15] == -128 and not scan.data[2].any()


def test_zgate_common_offset_moves_into_tzero():
    rows = np.zeros((4, 100), dtype=np.int8)
    rows[:, 40] = 90
    scan = make_scan(rows, samplerate=30.0, tzero=7)
    gated = scan._zgate_copy(0.5, 10)
    assert gated.starts is None and gated.header.tzero == 7 + round(40 / 30.0 * 1000)
    assert scan.scanlen == 100 and scan.starts is None
    rows[3, 40] = 0
    rows[3, 41] = 90
    kept = make_scan(rows)._zgate_copy(0.5, 10)
    assert kept.starts.tolist() == [40, 40, 40, 41]


def test_zgate_accumulates_previous_starts():
    rows = np.zeros((3, 60), dtype=np.int8)
    rows[:, 30] = 100
    rows[2, 5] = 100
    scan = make_scan(rows, starts=[100, -1, 7])
    scan._zgate_ip(0.5, 10)
    assert scan.starts.tolist() == [130, -1, 12]
    assert not scan.data[1].any()  # unaligned before: stays unaligned and empty


@pytest.mark.parametrize("threshold, first", [(0.0, 0), (1.0, 3)])
def test_zgate_threshold_edges(threshold, first):
    row = np.array([[1, 2, 126, 127, 0, 0, 0, 0]], dtype=np.int8)
    scan = make_scan(row)
    scan._zgate_ip(threshold, 2)
    assert scan.header.tzero == round(first / 100.0 * 1000)


@pytest.mark.parametrize(
    "args, message",
    [
        ((0.5, 0), "Length must be a positive integer."),
        ((0.5, -3), "Length must be a positive integer."),
        ((0.5, 11), "Zgate length cannot be greater than scan length."),
        ((1.5, 5), "Threshold must be between 0.0 and 1.0."),
        ((-0.1, 5), "Threshold must be between 0.0 and 1.0."),
        ((float("nan"), 5), "Threshold must be between 0.0 and 1.0."),
        ((float("inf"), 5), "Threshold must be between 0.0 and 1.0."),
    ],
)
def test_zgate_errors(args, message):
    scan = make_scan(np.ones((2, 10)))
    with pytest.raises(ValueError) as info:
        scan._zgate_ip(*args)
    assert str(info.value) == message and scan.scanlen == 10 and scan.starts is None


def test_time_axis_follows_the_samples():
    scan = make_scan(np.zeros((1, 4)), samplerate=2.0, tzero=100)
    np.testing.assert_array_equal(scan.timescale, [100, 600, 1100, 1600])
    big = make_scan(np.zeros((1, 1000)), samplerate=250.0, tzero=1200)
    np.testing.assert_allclose(
        big.timescale, 1200 + np.arange(1000) * 1000 / 250.0, rtol=0, atol=1e-9
    )
    cut = big._time_range_select(1300.0, 1400.0)
    np.testing.assert_allclose(cut.timescale, 1300 + np.arange(25) * 4.0, rtol=0, atol=1e-9)
