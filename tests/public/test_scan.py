import numpy as np
import pytest

import _sonivex
import sonivex as sx

from .conftest import make_header, make_scan


def assert_same_scan(scan, native):
    np.testing.assert_array_equal(scan.data, native.data)
    assert scan.header.native == native.header
    np.testing.assert_array_equal(scan.labels.values, native.labels)
    assert scan.labels.names == native.label_names
    if native.starts is None:
        assert scan.starts is None
    else:
        np.testing.assert_array_equal(scan.starts, native.starts)


# Public call (copy form; `inplace` passed through where it exists) and the
# native copy and in-place members it stands for.
OPERATIONS = {
    "crop": (
        lambda s: s.crop(lines=(1, 3), cols=(1, 4)),
        lambda n: n._rectangle_select(1, 3, 1, 4),
        None,
    ),
    "crop whole grid": (lambda s: s.crop(), lambda n: n._rectangle_select(0, 3, 0, 4), None),
    "rotate": (
        lambda s, **kw: s.rotate(270, **kw),
        lambda n: n._rotated(270),
        lambda n: n._rotate(270),
    ),
    "mirror": (
        lambda s, **kw: s.mirror("x", **kw),
        lambda n: n._mirrored("x"),
        lambda n: n._mirror("x"),
    ),
    "downsample mean": (
        lambda s, **kw: s.downsample(3, "mean", **kw),
        lambda n: n._downsampled(3, "mean"),
        lambda n: n._downsample(3, "mean"),
    ),
    "downsample decimate": (
        lambda s, **kw: s.downsample(2, **kw),
        lambda n: n._downsampled(2),
        lambda n: n._downsample(2),
    ),
    "time window": (
        lambda s: s.time_window(230.0, 612.0),
        lambda n: n._time_range_select(230.0, 612.0),
        None,
    ),
    "threshold gate": (
        lambda s, **kw: s.threshold_gate(0.6, 16, **kw),
        lambda n: n._zgate_copy(0.6, 16),
        lambda n: n._zgate_ip(0.6, 16),
    ),
}


@pytest.mark.parametrize("name", OPERATIONS)
def test_operations_equal_the_native_ones(name):
    public, native_copy, native_inplace = OPERATIONS[name]
    scan, reference = make_scan(), make_scan().native
    before = scan.native.copy()
    result = public(scan)
    assert isinstance(result, sx.Scan) and result.native is not scan.native
    assert_same_scan(result, native_copy(reference))
    assert_same_scan(scan, before)
    if native_inplace is not None:
        assert public(scan, inplace=True) is None
        native_inplace(reference)
        assert_same_scan(scan, reference)


@pytest.mark.parametrize("mode", ["Mean", "bogus", ""])
@pytest.mark.parametrize("inplace", [False, True])
def test_an_unknown_downsample_mode_is_refused_not_decimated(scan, mode, inplace):
    before = scan.read_rows(slice(None)).copy()
    with pytest.raises(ValueError, match="'decimate', 'mean', 'median', 'sample'"):
        scan.downsample(2, mode, inplace=inplace)
    np.testing.assert_array_equal(scan.read_rows(slice(None)), before)  # left as it was


def test_unknown_image_modes_list_the_valid_ones(scan):
    with pytest.raises(ValueError, match="'max', 'absmax', 'power'"):
        scan.image("MAX")
    with pytest.raises(ValueError, match="'x', 'y'"):
        scan.mirror("z")
    for bad in (lambda: scan.downsample(-1), lambda: scan.psd(nperseg=-4)):
        with pytest.raises(ValueError, match="at least"):
            bad()
    assert scan.shape == (3, 4) and scan.scanlen == 64


def test_images_and_spectra_equal_the_native_ones(scan):
    n = scan.native
    np.testing.assert_array_equal(scan.image(), n.image("absmax"))
    assert scan.image("power").dtype == np.float32 and scan.image("max").dtype == np.int8
    for public, native in (
        (scan.stft(32, 16), n._compute_stft(32, 16)),
        (scan.psd(32, 8), n.psd(32, 8)),
        (scan.spectrogram(64, 32), n.power_spectrogram(64, 32)),
    ):
        assert len(public) == len(native)
        for a, b in zip(public, native, strict=True):
            np.testing.assert_array_equal(a, b)
    freqs, _ = scan.psd(32, 16)
    assert freqs[1] == pytest.approx(scan.sample_rate_hz / 32)  # Hz
    # STFT times include tzero (s), spectrogram times do not.
    assert scan.stft(32, 16).times[0] - scan.spectrogram(32, 16).times[0] == pytest.approx(
        scan.tzero_ns * 1e-9
    )


def test_spectra_default_to_scipys_half_overlap():
    from scipy.signal import welch

    scan = make_scan(2, 3, 200, seed=8)
    freqs, psd = scan.psd(nperseg=64)  # failed: noverlap stayed 128 whatever nperseg was
    want_freqs, want = welch(
        scan.data.astype(np.float64), scan.sample_rate_hz, nperseg=64, detrend=False
    )
    np.testing.assert_allclose(freqs, want_freqs, rtol=1e-6)
    np.testing.assert_allclose(psd, want, rtol=2e-4, atol=1e-6 * want.max())
    for default, explicit in (
        (scan.stft(nperseg=50), scan.stft(50, 25)),
        (scan.spectrogram(nperseg=64), scan.spectrogram(64, 32)),
        (scan.psd(), scan.psd(200, 100)),  # nperseg 256, no more than the 200 samples
        (scan.psd(nperseg=300), scan.psd(200)),
    ):
        for a, b in zip(default, explicit, strict=True):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: s.psd(nperseg=64, noverlap=64), "noverlap must be below nperseg (64), got 64"),
        (lambda s: s.stft(nperseg=32, noverlap=40), "noverlap must be below nperseg (32), got 40"),
        (lambda s: s.spectrogram(nperseg=0), "nperseg must be at least 1, got 0"),
    ],
)
def test_spectra_errors_name_the_public_parameter(scan, call, message):
    with pytest.raises(ValueError) as caught:
        call(scan)
    assert str(caught.value) == message  # not the native function's name


@pytest.mark.parametrize(
    "threshold, level",
    [
        (64, 64),
        ("50%", 64),
        (0.5, 64),  # the former spelling: a fraction of full scale, 0.5 * 127 = 63.5
        (20.5, 21),
        ("10%", 13),  # 12.8 sample units
        (127, 127),
    ],
)
def test_threshold_gate_levels_are_sample_units(threshold, level):
    rng = np.random.default_rng(2)
    data = (rng.normal(0, 1, (20, 64)) * rng.uniform(3, 60, (20, 1))).clip(-128, 127)
    data[3, 40], data[7, 10] = 127, -128
    scan = sx.Scan(data.astype(np.int8), make_header(4, 5, 64))
    x = np.abs(scan.data.astype(int))
    gated = scan.threshold_gate(threshold, 8)
    crossing = x >= level
    first = np.where(crossing.any(axis=1), np.minimum(crossing.argmax(axis=1), 64 - 8), -1)
    assert (first >= 0).any() and ((first < 0).any() or level < 30)
    np.testing.assert_array_equal(gated.starts, first)


@pytest.mark.parametrize("threshold", [128, "100%", "0%", -3, 1.5e9])
def test_threshold_gate_refuses_levels_it_cannot_apply(scan, threshold):
    with pytest.raises(ValueError, match=r"threshold must be in \(0, 127\] sample units"):
        scan.threshold_gate(threshold, 8)


def test_access_and_time_axes(scan):
    n = scan.native
    np.testing.assert_array_equal(scan[-1], n[-1])
    np.testing.assert_array_equal(scan[2, 3], n[2, 3])
    np.testing.assert_array_equal(scan[1:5], n[1:5])
    assert len(scan) == 12 and scan.nlines == 3 and scan.cols == 4
    assert scan.sample_spacing_ns == 10.0 and scan.sample_rate_hz == 100e6
    np.testing.assert_array_equal(scan.times_ns(), n.time())
    np.testing.assert_array_equal(scan.times_ns(5), n.time(5))
    assert scan.times_ns(5)[0] == scan.tzero_ns + 4 * scan.sample_spacing_ns  # start index 4
    with pytest.raises(IndexError):
        scan.times_ns(12)
    np.testing.assert_array_equal(scan.normalized_data(), n.normalized_data())


@pytest.mark.parametrize(
    "data, header, kw, error",
    [
        (np.full((12, 64), 300, np.int16), make_header(), {}, ValueError),  # not an int8 value
        (np.full((12, 64), 0.5), make_header(), {}, ValueError),
        (np.zeros(64, np.int8), make_header(), {}, ValueError),
        (np.zeros((11, 64), np.int8), make_header(), {}, ValueError),  # grid of 12 A-scans
        (np.zeros((12, 64), np.int8), make_header(), {"starts": [2**40] * 12}, ValueError),
        (np.zeros((12, 64), np.int8), make_header(), {"starts": [0.5] * 12}, TypeError),
    ],
)
def test_constructor_refuses(data, header, kw, error):
    with pytest.raises(error):
        sx.Scan(data, header, **kw)


def test_constructor_converts_exact_values():
    data = np.arange(-6, 6).repeat(64).reshape(12, 64)  # int64
    np.testing.assert_array_equal(sx.Scan(data, make_header()).data, data.astype(np.int8))


def test_labels_assignment_is_checked(scan):
    scan.labels = sx.Labels(np.zeros(12, np.int8), ["healthy"])
    assert scan.labels.class_counts() == {"healthy": 12}
    with pytest.raises(ValueError):
        scan.labels = sx.Labels([0, 1], ["healthy", "x"])
    scan.starts = None
    assert scan.starts is None


def test_repr_tells_what_a_deferred_scan_holds_without_loading(scan_file):
    scan = sx.open_scan(scan_file)
    text = repr(scan)
    assert not scan.loaded
    for part in (
        "part.h5sam",
        "lazy: samples on disk",
        "6 lines x 5 columns = 30 A-scans",
        "96 per A-scan",
        "100 MHz",
        "crack 10, healthy 10, unlabeled 10",
    ):
        assert part in text
    scan.load()
    assert "loaded" in repr(scan) and "object at 0x" not in repr(scan)


def test_wrapping_shares_the_native_scan(scan):
    again = sx.Scan.from_native(scan.native)
    assert again == scan and again is not scan and hash(again) == hash(scan)
    assert scan.copy() != scan
    with pytest.raises(TypeError):
        sx.Scan.from_native(_sonivex.SAMHeader())


# Row selections: (key, rows of the samples it names).
SELECTIONS = [
    (7, 7),
    (-1, 29),
    (slice(4, 17), slice(4, 17)),
    (slice(None, None, -3), slice(None, None, -3)),
    (range(2, 30, 5), slice(2, 30, 5)),
    ([29, 0, 0, 13], [29, 0, 0, 13]),
    (np.array([-2, 3], np.int32), [28, 3]),
    (np.arange(30) % 4 == 1, slice(1, 30, 4)),
    (slice(40, 50), slice(40, 50)),
]


@pytest.mark.parametrize("key, rows", SELECTIONS)
def test_rows_of_a_deferred_scan_are_read_without_loading_it(scan_file, key, rows):
    data = sx.open_scan(scan_file, lazy=False).data
    scan = sx.open_scan(scan_file)
    for result in (scan.read_rows(key), scan[key]):
        np.testing.assert_array_equal(result, data[rows])
    assert not scan.loaded


def test_deferred_results_are_copies_loaded_ones_views(scan_file):
    scan = sx.open_scan(scan_file)
    line, col = 2, 3
    first = scan[line, col]
    first[:] = 0  # a copy: the file and the scan are unchanged
    np.testing.assert_array_equal(scan[line * 5 + col], scan.read_rows(13))
    assert scan[line * 5 + col].any() and not scan.loaded
    scan.load()
    for view in (scan[13], scan[line, col], scan[10:14]):
        assert np.shares_memory(view, scan.data)
    for copy in (scan[::2], scan[[1, 2]], scan.read_rows(13), scan.read_rows(slice(0, 3))):
        assert not np.shares_memory(copy, scan.data)


def test_grid_lines_columns_and_blocks(scan_file):
    data = sx.open_scan(scan_file, lazy=False).data
    grid = data.reshape(6, 5, -1)
    for lazy in (True, False):
        scan = sx.open_scan(scan_file, lazy=lazy)
        np.testing.assert_array_equal(scan.read_line(1), grid[1])
        np.testing.assert_array_equal(scan.read_line(-1), grid[5])
        np.testing.assert_array_equal(scan.read_column(4), grid[:, 4])
        for rows_per_block in (None, 7, 100):
            blocks = list(scan.blocks(rows_per_block))
            assert [first for first, _ in blocks] == list(range(0, 30, rows_per_block or 30))
            np.testing.assert_array_equal(np.concatenate([b for _, b in blocks]), data)
            assert all(not b.flags.writeable for _, b in blocks) is not lazy
        assert scan.loaded is not lazy
    assert sx.open_scan(scan_file).chunk_rows == 30  # the whole scan is one stored chunk


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda s: s[30], IndexError),
        (lambda s: s[-31], IndexError),
        (lambda s: s[0, 5], IndexError),
        (lambda s: s[6, 0], IndexError),
        (lambda s: s[[0, 30]], IndexError),
        (lambda s: s[np.ones(29, bool)], IndexError),
        (lambda s: s[[0.5]], TypeError),
        (lambda s: s[1, 2, 3], IndexError),
        (lambda s: s.read_line(6), IndexError),
        (lambda s: s.read_column(-6), IndexError),
        (lambda s: s.blocks(0), ValueError),
    ],
)
def test_row_selections_refuse(scan_file, call, error):
    scan = sx.open_scan(scan_file)
    with pytest.raises(error):
        call(scan)
    assert not scan.loaded


def test_grid_access_of_a_deferred_scan_checks_its_header(scan_file):
    scan = sx.open_scan(scan_file)
    header = scan.header
    header.nlines = 5  # the header no longer describes the 30 A-scans
    scan.header = header
    for call in (lambda: scan[1, 1], lambda: scan.read_line(0), lambda: scan.read_column(0)):
        with pytest.raises(ValueError, match="Data mismatch with header"):
            call()
    np.testing.assert_array_equal(scan[29], scan.read_rows(29))  # rows need no grid
