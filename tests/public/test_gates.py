"""Gates and C-scan analysis: sx.Gate / sx.Interface, Scan.cscans, slices, frequency_cscan,
region_report and the analysis helpers, eager and deferred, against NumPy oracles."""

import json
import math
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import sonivex as sx
import sonivex._arrays

from .conftest import peak_rss

RATE_MHZ, TZERO = 100.0, 500  # samples 10 ns apart
SPACING = 1000.0 / RATE_MHZ
KINDS = ["peak", "absmax", "max", "min", "power", "tof", "polarity", "crossing", "found"]


def echo(amplitude):
    """A Gaussian-modulated echo of 17 samples, 8 samples per cycle; its centre (index 8)
    is its largest magnitude, its sign that of `amplitude`."""
    t = np.arange(-8, 9)
    return np.round(amplitude * np.exp(-((t / 4.0) ** 2)) * np.cos(2 * np.pi * t / 8))


# ------------------------------------------------------------ a tilted part

NLINES, COLS, SCANLEN = 12, 10, 260
DEPTH = 60  # samples from the front wall to the die attach; the back wall at 120


def tilted_part():
    """A part whose front wall tilts across the grid (centre at sample 20 + line + 2 col),
    a die attach 60 samples deeper that is bonded (weak echo, same polarity) except in a
    delaminated rectangle (strong inverted echo), and a back wall 120 samples deeper."""
    rng = np.random.default_rng(3)
    data = rng.integers(-1, 2, (NLINES * COLS, SCANLEN)).astype(np.float64)
    line, col = np.divmod(np.arange(NLINES * COLS), COLS)
    front = 20 + line + 2 * col
    delaminated = (line >= 3) & (line < 8) & (col >= 4)
    for r in range(len(data)):
        for centre, amplitude in (
            (front[r], 120),
            (front[r] + DEPTH, -60 if delaminated[r] else 25),
            (front[r] + 2 * DEPTH, 70),
        ):
            data[r, centre - 8 : centre + 9] += echo(amplitude)
    header = sx.Header(
        nlines=NLINES,
        cols=COLS,
        scanlen=SCANLEN,
        sample_rate_mhz=RATE_MHZ,
        tzero_ns=TZERO,
        resolution_um=100.0,
    )
    labels = sx.Labels(delaminated.astype(np.int8), ["healthy", "delamination"])
    scan = sx.Scan(data.astype(np.int8), header, labels=labels)
    return scan, front.reshape(NLINES, COLS), delaminated.reshape(NLINES, COLS)


@pytest.fixture(scope="module")
def part():
    return tilted_part()


@pytest.mark.parametrize(
    "polarity, edge, threshold, offset",
    [
        ("positive", "crossing", 50, -1),  # 80 is the first sample >= 50
        ("positive", "peak", 50, 0),  # the lobe 80, 120, 80 peaks at the centre
        ("absolute", "crossing", 40, -4),  # the negative precursor -44 comes first
        ("absolute", "peak", 40, -3),  # its lobe -44, -48
        ("negative", "crossing", 40, -4),
        ("negative", "peak", 40, -3),
    ],
)
def test_the_interface_is_found_on_the_tilted_surface_everywhere(
    part, polarity, edge, threshold, offset
):
    scan, front, _ = part
    search = (TZERO, TZERO + 50 * SPACING)  # the front wall only
    gate = sx.Gate(
        0, 10, follow=sx.Interface(threshold, polarity=polarity, edge=edge, search=search)
    )
    images = scan.cscans(gate, ["interface", "found"])
    assert images["found"].all()
    np.testing.assert_array_equal(images["interface"], TZERO + (front + offset) * SPACING)


def test_a_following_gate_gives_depth_and_polarity_of_the_die_attach(part):
    scan, front, delaminated = part
    surface = sx.Interface(50, polarity="positive", edge="peak", search=(TZERO, TZERO + 500))
    attach = sx.Gate(30 * SPACING, 90 * SPACING, follow=surface)
    images = scan.cscans(attach, ["peak", "tof", "polarity", "interface"], threshold=10)
    # The echo 60 samples under the surface, wherever the tilt puts it.
    np.testing.assert_array_equal(images["tof"], np.full(front.shape, DEPTH * SPACING))
    rows = np.arange(front.size)
    np.testing.assert_array_equal(images["peak"].ravel(), scan.data[rows, front.ravel() + DEPTH])
    # Inverted exactly where the attach is delaminated, bonded elsewhere.
    np.testing.assert_array_equal(images["polarity"], np.where(delaminated, -1, 1))
    assert sx.analysis.depth_mm(images["tof"], 3000.0)[0, 0] == pytest.approx(0.9)
    # A fixed gate over the same depths misses the attach where the part tilts away.
    fixed = scan.cscan(
        sx.Gate(TZERO + 90 * SPACING, TZERO + 100 * SPACING), "polarity", threshold=10
    )
    assert not np.array_equal(fixed, images["polarity"])
    # The region report of the polarity image counts the delaminated area.
    report = scan.region_report(images["polarity"], 0, above=False)
    by_region = {row["region"]: row for row in report}
    assert by_region["all"]["selected_pixels"] == delaminated.sum() == 30
    assert by_region["delamination"]["fraction"] == 1.0
    assert by_region["healthy"]["fraction"] == 0.0
    assert by_region["all"]["selected_area_mm2"] == pytest.approx(30 * 0.01)


def test_without_an_interface_every_kind_has_its_no_value(part):
    scan = part[0]
    nothing_loud = sx.Interface(127, polarity="positive", search=(TZERO + 1000, TZERO + 1500))
    images = scan.cscans(sx.Gate(0, 100, follow=nothing_loud), KINDS + ["interface"], threshold=1)
    for kind, image in images.items():
        info = sx.gates.KINDS[kind]
        assert image.dtype == info.dtype and image.shape == scan.shape, kind
        if isinstance(info.no_value, float) and math.isnan(info.no_value):
            assert np.isnan(image).all(), kind
        else:
            assert (image == info.no_value).all(), kind


# ---------------------------------------------------------- NumPy oracles


def _rounded(values, lo, hi):
    return np.clip(np.rint(values), lo, hi).astype(np.int64)


def oracle(data, gate, kinds, threshold):
    """Every kind over `gate` by NumPy, row by row where it must."""
    rows, n = data.shape
    x = data.astype(np.int64)
    r = RATE_MHZ * 0.001
    j = np.arange(n)
    located = found = np.ones(rows, bool)
    if gate.follow is None:
        begin = np.full(rows, _rounded((gate.start_ns - TZERO) * r, 0, n))
        end = np.full(rows, _rounded((gate.end_ns - TZERO) * r, 0, n))
        origin = np.zeros(rows, np.int64)
    else:
        f = gate.follow
        s0, s1 = (
            (0, n)
            if f.search is None
            else (
                _rounded((f.search[0] - TZERO) * r, 0, n),
                _rounded((f.search[1] - TZERO) * r, 0, n),
            )
        )
        t = math.ceil(f.threshold)
        beyond = {"absolute": np.abs(x) >= t, "positive": x >= t, "negative": x <= -t}[f.polarity]
        beyond &= (j >= s0) & (j < s1)
        located = found = beyond.any(axis=1)
        origin = beyond.argmax(axis=1)
        if f.edge == "peak":
            for row in np.flatnonzero(found):
                k = origin[row]
                sign = 1 if x[row, k] > 0 else -1
                stop = k
                while stop < s1 and sign * x[row, stop] >= t:
                    stop += 1
                origin[row] = k + np.argmax(sign * x[row, k:stop])
        begin = np.clip(origin + _rounded(gate.start_ns * r, -n, n), 0, n)
        end = np.clip(origin + _rounded(gate.end_ns * r, -n, n), 0, n)
        found = found & (begin < end)
    inside = (j >= begin[:, None]) & (j < end[:, None]) & found[:, None]
    index = np.where(inside, np.abs(x), -1).argmax(axis=1)
    peak = np.where(found, x[np.arange(rows), index], 0)

    def times(i):
        if gate.follow is None:
            return TZERO + i / RATE_MHZ * 1000.0
        return (i - origin) / RATE_MHZ * 1000.0

    level = threshold if threshold is not None else 0
    crossing = inside & (np.abs(x) >= level)
    out = {
        "peak": peak.astype(np.int8),
        "absmax": np.where(found, np.minimum(127, np.abs(peak)), 0).astype(np.int8),
        "max": np.where(found, np.where(inside, x, -128).max(axis=1), 0).astype(np.int8),
        "min": np.where(found, np.where(inside, x, 127).min(axis=1), 0).astype(np.int8),
        "power": np.where(found, np.where(inside, x * x, 0).sum(axis=1), np.nan).astype(np.float32),
        "tof": np.where(found, times(index), np.nan),
        "polarity": np.where(np.abs(peak) >= level, np.sign(peak), 0).astype(np.int8),
        "crossing": np.where(crossing.any(axis=1), times(crossing.argmax(axis=1)), np.nan),
        "found": found,
        # Wherever the interface was found, also where its gate was clipped away.
        "interface": np.where(located, TZERO + origin / RATE_MHZ * 1000.0, np.nan),
    }
    return {k: out[k] for k in kinds}


# Gates exercising clipping at both ends, rows without an interface, fractional
# thresholds and search windows.
ORACLE_GATES = {
    "fixed": sx.Gate(TZERO + 33 * SPACING, TZERO + 301.4 * SPACING),
    "absolute crossing": sx.Gate(-45.0, 256.0, follow=sx.Interface(99.5)),
    "positive peak": sx.Gate(
        14.9,
        151.0,
        follow=sx.Interface(
            90, polarity="positive", edge="peak", search=(TZERO + 200, TZERO + 4000)
        ),
    ),
    "negative peak": sx.Gate(
        -3000.0,
        60.0,
        follow=sx.Interface(
            120, polarity="negative", edge="peak", search=(TZERO + 2500, TZERO + 9999)
        ),
    ),
}
ORACLE_ROWS, ORACLE_LEN = 96 * 64, 512  # 3 MiB: several stored chunks


@pytest.fixture(scope="module")
def random_scans(tmp_path_factory):
    """The same random samples in memory and in a file (rows of every loudness)."""
    rng = np.random.default_rng(11)
    loudness = rng.uniform(3, 70, (ORACLE_ROWS, 1))
    data = (rng.normal(0, 1, (ORACLE_ROWS, ORACLE_LEN)) * loudness).clip(-128, 127).astype(np.int8)
    data[::5, 300] = -128
    data[::3, 301] = 127
    header = sx.Header(
        nlines=96, cols=64, scanlen=ORACLE_LEN, sample_rate_mhz=RATE_MHZ, tzero_ns=TZERO
    )
    eager = sx.Scan(data, header)
    path = tmp_path_factory.mktemp("oracle") / "random.h5sam"
    eager.save(path)
    return data, eager, path


ONE_THREAD = r"""
import sys, numpy as np, sonivex as sx, sonivex._arrays
sonivex._arrays._BLOCK_BYTES = 1 << 20
path, out = sys.argv[1], sys.argv[2]
gates = eval(sys.argv[3], {"Gate": sx.Gate, "Interface": sx.Interface})
kinds = sys.argv[4].split(",")
results = {}
for source in ("eager", "deferred"):
    scan = sx.open_scan(path)
    if source == "eager":
        scan.load()
    for name, gate in gates.items():
        for kind, image in scan.cscans(gate, kinds, threshold=20.5).items():
            results[f"{source}|{name}|{kind}"] = image
np.savez(out, **results)
"""


@pytest.fixture(scope="module")
def one_thread_results(random_scans, tmp_path_factory):
    """The oracle table's images computed by a child process on one thread."""
    out = tmp_path_factory.mktemp("one") / "images.npz"
    env = dict(os.environ, OMP_NUM_THREADS="1")
    done = subprocess.run(
        [
            sys.executable,
            "-c",
            ONE_THREAD,
            str(random_scans[2]),
            str(out),
            repr(ORACLE_GATES),
            ",".join(KINDS),
        ],
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    with np.load(out) as f:
        return {k: f[k] for k in f.files}


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("source", ["eager", "deferred"])
@pytest.mark.parametrize("gate_name", sorted(ORACLE_GATES))
def test_every_kind_equals_the_numpy_oracle(
    random_scans, one_thread_results, monkeypatch, gate_name, source, threads
):
    data, eager, path = random_scans
    gate = ORACLE_GATES[gate_name]
    expected = oracle(data, gate, KINDS, 20.5)
    if gate.follow is not None:
        assert 0 < expected["found"].sum() < len(data)  # both kinds of rows occur
    if threads == 1:
        images = {k: one_thread_results[f"{source}|{gate_name}|{k}"] for k in KINDS}
    else:
        monkeypatch.setattr(sonivex._arrays, "_BLOCK_BYTES", 1 << 20)  # several blocks
        scan = eager if source == "eager" else sx.open_scan(path)
        images = scan.cscans(gate, KINDS, threshold=20.5)
        assert scan.loaded == (source == "eager")
    for kind in KINDS:
        np.testing.assert_array_equal(images[kind].ravel(), expected[kind], err_msg=kind)
        assert images[kind].dtype == sx.gates.KINDS[kind].dtype


@pytest.mark.parametrize(
    "start, end",
    [
        (700, 1200),
        (505, 515),
        (495, 1e9),
        (-1e9, 560),
        (TZERO + 3 * SPACING - 5, TZERO + 7 * SPACING + 5),
    ],
)
def test_a_fixed_gate_is_the_time_window_image(random_scans, start, end):
    data, eager, path = random_scans
    gate = sx.Gate(start, end)
    for scan in (eager, sx.open_scan(path)):
        images = scan.cscans(gate, ["max", "absmax", "power"])
        for kind, image in images.items():
            want = eager.time_window(start, end).image(kind)
            assert image.dtype == want.dtype and image.tobytes() == want.tobytes(), kind


@pytest.mark.parametrize("follow", [None, sx.Interface(60, edge="peak")])
def test_slices_are_the_cscans_of_the_split_gate(random_scans, follow):
    data, eager, path = random_scans
    start, end = (TZERO + 50, TZERO + 2000) if follow is None else (-200.0, 1333.0)
    stack = eager.slices(start, end, 7, "tof", follow, threshold=5)
    assert stack.shape == (7, 96, 64)
    for k, gate in enumerate(sx.Gate(start, end, follow=follow).split(7)):
        np.testing.assert_array_equal(stack[k], eager.cscan(gate, "tof"))
    np.testing.assert_array_equal(sx.open_scan(path).slices(start, end, 7, "tof", follow), stack)


# ------------------------------------------------------------- frequencies


def test_frequency_cscan_is_numpys_fft_at_bins_and_the_dft_between(random_scans):
    data, eager, path = random_scans
    m = 100
    gate = sx.Gate(TZERO + 40 * SPACING, TZERO + (40 + m) * SPACING)
    fs = eager.sample_rate_hz
    bins = np.array([0, 3, 10, 50])
    between = np.array([1.37e6, 7.77e6])
    freqs = np.concatenate([bins * fs / m, between])
    images = eager.frequency_cscan(gate, freqs)
    assert images.shape == (6, 96, 64) and images.dtype == np.float32
    segment = data[:, 40 : 40 + m].astype(np.float64)
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(m) / m)
    scale = 2 / window.sum()
    spectrum = np.abs(np.fft.rfft(segment * window, axis=1))[:, bins] * scale
    np.testing.assert_allclose(images[:4].reshape(4, -1), spectrum.T, rtol=2e-6, atol=1e-4)
    phases = np.exp(-2j * np.pi * np.outer(between / fs, np.arange(m)))
    direct = np.abs((segment * window) @ phases.T) * scale
    np.testing.assert_allclose(images[4:].reshape(2, -1), direct.T, rtol=2e-6, atol=1e-4)
    np.testing.assert_array_equal(sx.open_scan(path).frequency_cscan(gate, freqs), images)


def test_a_sinusoid_has_its_amplitude_and_clipped_gates_window_what_they_keep():
    n, fs = 64, 100e6
    t = np.arange(n)
    rows = np.array([np.round(40 * np.cos(2 * np.pi * 12.5e6 * t / fs + p)) for p in (0, 1, 2)])
    rows[2, :] = 0
    rows[2, 60:] = [100, 50, -20, 10]  # its interface at 60: a gate from it runs past the end
    header = sx.Header(nlines=1, cols=3, scanlen=n, sample_rate_mhz=100.0)
    scan = sx.Scan(rows.astype(np.int8), header)
    amplitude = scan.frequency_cscan(sx.Gate(0, 320), 12.5e6)[0, 0]
    np.testing.assert_allclose(amplitude[:2], 40, rtol=0.02)
    follow = sx.Gate(0, 200, follow=sx.Interface(90))
    clipped = scan.frequency_cscan(follow, [0.0, 25e6])[:, 0]
    assert np.isnan(clipped[:, :2]).all()  # no interface
    kept = np.array([100.0, 50, -20, 10])
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(4) / 4)
    want = np.abs(np.fft.rfft(kept * window))[[0, 1]] * 2 / window.sum()
    np.testing.assert_allclose(clipped[:, 2], want, rtol=1e-6)


# ------------------------------------------------------------------ errors


@pytest.mark.parametrize(
    "make, error, message",
    [
        (
            lambda: sx.Gate(5, 5),
            ValueError,
            r"end_ns \(5.0\) must be greater than start_ns \(5.0\)",
        ),
        (lambda: sx.Gate(9, 2), ValueError, "must be greater than start_ns"),
        (lambda: sx.Gate(math.nan, 2), ValueError, "Gate start_ns must be finite, got nan"),
        (lambda: sx.Gate(0, math.inf), ValueError, "Gate end_ns must be finite"),
        (lambda: sx.Gate("0", 2), TypeError, "Gate start_ns must be a real number, got str"),
        (lambda: sx.Gate(True, 2), TypeError, "got bool"),
        (lambda: sx.Gate(0, 2, follow=50), TypeError, "follow must be an Interface or None"),
        (lambda: sx.Interface(0), ValueError, r"threshold must be in \(0, 128\] sample units"),
        (lambda: sx.Interface(-3), ValueError, r"\(0, 128\]"),
        (lambda: sx.Interface(200), ValueError, r"\(0, 128\]"),
        (lambda: sx.Interface(math.nan), ValueError, "must be finite"),
        (
            lambda: sx.Interface(50, polarity="up"),
            ValueError,
            "unknown interface polarity 'up'; valid: 'absolute', 'positive', 'negative'",
        ),
        (lambda: sx.Interface(50, edge="top"), ValueError, "valid: 'crossing', 'peak'"),
        (lambda: sx.Interface(50, search=(10, 5)), ValueError, "search end_ns"),
        (
            lambda: sx.Interface(50, search=5),
            TypeError,
            r"search must be None or \(start_ns, end_ns\)",
        ),
        (lambda: sx.Gate(0, 2).split(0), ValueError, "n must be at least 1"),
    ],
)
def test_bad_gates_and_interfaces_are_refused_by_name(make, error, message):
    with pytest.raises(error, match=message):
        make()


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda s: s.cscan(sx.Gate(9000, 9500)),
            ValueError,
            "gate 9000 to 9500 ns holds no sample: the A-scans hold samples at 500 to 3050 ns, 10 ns apart",
        ),
        (lambda s: s.cscan(sx.Gate(0, 400)), ValueError, "holds no sample"),
        (
            lambda s: s.cscan(sx.Gate(0, 4, follow=sx.Interface(9))),
            ValueError,
            "from the interface holds no sample",
        ),
        (
            lambda s: s.cscan(sx.Gate(0, 40, follow=sx.Interface(9, search=(0, 100)))),
            ValueError,
            "interface search window 0 to 100 ns holds no sample",
        ),
        (
            lambda s: s.cscan(sx.Gate(600, 900), "depth"),
            ValueError,
            "unknown C-scan kind 'depth'; valid: 'peak', 'absmax', 'max', 'min', 'power', 'tof', "
            "'polarity', 'crossing', 'found', 'interface'",
        ),
        (lambda s: s.cscans(sx.Gate(600, 900), "peak"), TypeError, "not a str"),
        (lambda s: s.cscans(sx.Gate(600, 900), []), ValueError, "at least one kind; valid: 'peak'"),
        (
            lambda s: s.cscan(sx.Gate(600, 900), "crossing"),
            ValueError,
            r"kind 'crossing' needs a threshold \(sample units, in \(0, 128\]\)",
        ),
        (
            lambda s: s.cscan(sx.Gate(600, 900), "polarity", threshold=0),
            ValueError,
            r"threshold must be in \(0, 128\]",
        ),
        (
            lambda s: s.cscan(sx.Gate(600, 900), "interface"),
            ValueError,
            "kind 'interface' needs a gate that follows an Interface",
        ),
        (lambda s: s.cscan((600, 900)), TypeError, "gate must be a sonivex.Gate, got tuple"),
        (
            lambda s: s.frequency_cscan(sx.Gate(600, 900), [60e6]),
            ValueError,
            "frequencies must lie in 0 to 50000000 Hz",
        ),
        (
            lambda s: s.frequency_cscan(sx.Gate(600, 900), [-1.0]),
            ValueError,
            "frequencies must lie",
        ),
        (lambda s: s.frequency_cscan(sx.Gate(600, 900), [[1.0]]), ValueError, "freqs_hz must be"),
        (lambda s: s.slices(600, 900, 40), ValueError, "holds no sample"),
        (lambda s: s.cscan(sx.Gate(600, 900), progress=5), TypeError, "progress must be callable"),
        (lambda s: s.region_report(np.zeros((2, 2)), 1), ValueError, "grid shape"),
        (
            lambda s: s.region_report(np.zeros(s.shape), math.nan),
            ValueError,
            "threshold must be finite",
        ),
    ],
)
def test_bad_calls_raise_clear_errors_before_reading(scan_file, call, error, message):
    scan = sx.open_scan(scan_file)  # 6 x 5 A-scans of 256 samples at 100 MHz from 500 ns
    with pytest.raises(error, match=message):
        call(scan)
    assert not scan.loaded


@pytest.fixture
def scan_file(tmp_path):
    path = tmp_path / "small.h5sam"
    rng = np.random.default_rng(1)
    header = sx.Header(nlines=6, cols=5, scanlen=256, sample_rate_mhz=RATE_MHZ, tzero_ns=TZERO)
    sx.Scan(rng.integers(-128, 128, (30, 256), dtype=np.int8), header).save(path)
    return path


def test_a_header_that_does_not_match_the_samples_is_refused(part):
    scan = part[0].copy()
    scan.header.nlines = 3
    with pytest.raises(ValueError, match="Data mismatch with header"):
        scan.cscan(sx.Gate(600, 900))


# ------------------------------------------------------ streaming and Dask


def test_a_deferred_pass_reports_progress_and_stays_deferred(random_scans, monkeypatch):
    monkeypatch.setattr(sonivex._arrays, "_BLOCK_BYTES", 1 << 20)
    scan = sx.open_scan(random_scans[2])
    calls = []
    scan.cscans(
        sx.Gate(600, 900), ["peak"], progress=lambda done, total: calls.append((done, total))
    )
    total = ORACLE_ROWS * ORACLE_LEN
    assert calls[0] == (0, total) and calls[-1] == (total, total) and len(calls) > 3
    assert [d for d, _ in calls] == sorted(d for d, _ in calls)
    assert not scan.loaded

    def stop(done, total):
        if done:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):  # as Ctrl-C between two blocks does
        scan.slices(600, 900, 2, progress=stop)
    assert not scan.loaded


def test_a_deferred_pass_holds_one_block_whatever_the_file_size(tmp_path):
    sizes = []
    for lines in (64, 256):  # 16 and 64 MiB of samples
        path = tmp_path / f"part{lines}.h5sam"
        header = sx.Header(nlines=lines, cols=512, scanlen=512, sample_rate_mhz=RATE_MHZ)
        data = np.zeros((lines * 512, 512), np.int8)
        data[:, 100:117] = echo(90)
        sx.Scan(data, header).save(path)
        sizes.append(
            peak_rss(
                """
            import sonivex as sx
            scan = sx.open_scan(sys.argv[1])
            gate = sx.Gate(0, 5000, follow=sx.Interface(50, edge="peak"))
            reset_peak()
            images = scan.cscans(gate, ["peak", "tof", "polarity", "power"])
            assert not scan.loaded and (images["tof"] == 0).all()
            """,
                path,
            )
        )
    assert max(sizes) < 28 << 20, sizes  # a block of 16 MiB and a few chunks


# ---------------------------------------------------------------- coverage

SURFACE = sx.Interface(60, polarity="positive", edge="peak")
ATTACH = sx.Gate(200, 400, follow=SURFACE)  # the attach echo of WarpedPart, 300 ns down


@pytest.mark.parametrize("gate_name", sorted(ORACLE_GATES))
def test_masks_say_which_ascans_have_a_value(random_scans, gate_name):
    data, eager, path = random_scans
    gate = ORACLE_GATES[gate_name]
    expected = oracle(data, gate, KINDS, 20.5)
    found = expected["found"]
    want = {
        **dict.fromkeys(["peak", "absmax", "max", "min", "power", "tof"], found),
        # No echo reaching the level: no sign, and no crossing.
        "polarity": found & (np.abs(expected["peak"].astype(int)) >= 20.5),
        "crossing": ~np.isnan(expected["crossing"]),
        "found": np.ones(len(data), bool),
    }
    for scan in (eager, sx.open_scan(path)):
        images = scan.cscans(gate, KINDS, threshold=20.5)
        assert isinstance(images, dict) and list(images) == list(images.measured) == KINDS
        for kind in KINDS:
            mask = images.measured[kind]
            assert mask.dtype == np.bool_ and mask.shape == scan.shape, kind
            np.testing.assert_array_equal(mask.ravel(), want[kind], err_msg=kind)


def test_one_kind_and_slices_bring_the_same_masks(random_scans):
    data, eager, path = random_scans
    gate = ORACLE_GATES["positive peak"]
    values, known = eager.cscan(gate, "absmax", measured=True)
    images = eager.cscans(gate, ["absmax"])
    np.testing.assert_array_equal(values, images["absmax"])
    np.testing.assert_array_equal(known, images.measured["absmax"])
    assert pickle.loads(pickle.dumps(images)).measured.keys() == {"absmax"}
    stack = sx.open_scan(path).slices(
        gate.start_ns, gate.end_ns, 3, "polarity", gate.follow, threshold=20.5, measured=True
    )
    for k, part in enumerate(gate.split(3)):
        one = eager.cscans(part, ["polarity"], threshold=20.5)
        np.testing.assert_array_equal(stack.values[k], one["polarity"])
        np.testing.assert_array_equal(stack.measured[k], one.measured["polarity"])


def test_polarity_always_has_a_level_and_noise_is_not_measured(warped_part):
    scan, shape = warped_part.scan, (20, 20)
    assert sx.gates.POLARITY_LEVEL == 16
    images = scan.cscans(ATTACH, ["polarity"])
    levelled = scan.cscan(ATTACH, "polarity", threshold=sx.gates.POLARITY_LEVEL)
    np.testing.assert_array_equal(images["polarity"], levelled)
    no_echo = warped_part.no_echo.reshape(shape)
    delaminated = warped_part.delaminated.reshape(shape)
    np.testing.assert_array_equal(
        images["polarity"], np.where(no_echo, 0, np.where(delaminated, -1, 1))
    )
    np.testing.assert_array_equal(images.measured["polarity"], ~no_echo)
    # Inverted echoes: a share of the measured A-scans; the noise counts neither way.
    report = scan.region_report(scan.cscan(ATTACH, "polarity", measured=True), 0, above=False)
    whole = report[0]
    assert (whole["selected_pixels"], whole["measured_pixels"]) == (25, 376)
    assert whole["unmeasured_pixels"] == 24 and whole["unmeasured_share"] == 24 / 400
    assert whole["fraction"] == 25 / 376


def test_region_report_counts_only_measured_ascans(warped_part):
    scan = warped_part.scan
    # A level no surface echo but the two full-scale ones reaches: int8 zeros elsewhere.
    high = sx.Gate(200, 400, follow=sx.Interface(127))
    measured = scan.cscan(high, "absmax", measured=True)
    assert int(measured.measured.sum()) == int(warped_part.loud.sum()) == 2
    (whole, healthy, delaminated) = scan.region_report(measured, 20, above=False)
    assert whole["measured_pixels"] == 2 and whole["unmeasured_pixels"] == 398
    assert whole["selected_pixels"] == 0 and whole["fraction"] == 0.0  # of 2, not of 400
    assert delaminated["measured_pixels"] == 0 and delaminated["fraction"] is None
    assert delaminated["unmeasured_share"] == 1.0
    # The mask given apart is the same; the bare image counts its zeros.
    assert scan.region_report(measured.values, 20, above=False, measured=measured.measured) == [
        whole,
        healthy,
        delaminated,
    ]
    assert scan.region_report(measured.values, 20, above=False)[0]["selected_pixels"] == 398
    assert sx.analysis.area_fraction(measured, 20, above=False) == 0.0
    with pytest.raises(TypeError, match="measured is given twice"):
        scan.region_report(measured, 20, measured=measured.measured)
    with pytest.raises(ValueError, match=r"measured must be a boolean array of shape \(20, 20\)"):
        scan.region_report(measured.values, 20, measured=np.ones(400, bool))


def test_thresholds_in_percent_of_full_screen_height(warped_part):
    scan = warped_part.scan
    assert sx.gates.sample_units("50%") == 64.0 == sx.Interface("50%").threshold
    assert sx.gates.sample_units(" 12.5 %") == 16.0 and sx.gates.sample_units(40) == 40.0
    percent = scan.cscans(ATTACH, ["polarity", "crossing"], threshold="25%")
    units = scan.cscans(ATTACH, ["polarity", "crossing"], threshold=32)
    for kind in ("polarity", "crossing"):
        np.testing.assert_array_equal(percent[kind], units[kind])
    absmax = scan.cscan(ATTACH, "absmax")
    assert scan.region_report(absmax, "50%") == scan.region_report(absmax, 64)
    assert sx.analysis.area_fraction(absmax, "50%") == sx.analysis.area_fraction(absmax, 64)


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: sx.Interface("64"), ValueError, "sample units (64) or a percentage"),
        (lambda: sx.Interface("x%"), ValueError, "Interface threshold must be sample units"),
        (lambda: sx.Interface("150%"), ValueError, "must be in (0, 128]"),
        (lambda: sx.Interface(b"5%"), TypeError, "Interface threshold must be a real number"),
        (lambda: sx.gates.sample_units("nan%"), ValueError, "'nan%'"),
    ],
)
def test_bad_percentages_are_refused_by_name(make, error, message):
    with pytest.raises(error) as caught:
        make()
    assert message in str(caught.value)


def test_dask_images_are_the_scans_images(random_scans):
    import dask
    import dask.array as da

    import sonivex.dask as sxd

    data, eager, path = random_scans
    samples = sxd.read_scan(path, chunks_per_block=1)
    header = eager.header
    gate = ORACLE_GATES["positive peak"]
    lazy = sxd.cscans(samples, gate, ["peak", "tof", "found"], header=header, threshold=3)
    assert all(isinstance(v, da.Array) for v in lazy.values())
    computed = dict(zip(lazy, dask.compute(*lazy.values()), strict=True))
    masks = dict(zip(lazy.measured, dask.compute(*lazy.measured.values()), strict=True))
    images = eager.cscans(gate, ["peak", "tof", "found"], threshold=3)
    for kind, image in images.items():
        assert computed[kind].dtype == image.dtype and computed[kind].shape == image.shape
        np.testing.assert_array_equal(computed[kind], image)
        np.testing.assert_array_equal(masks[kind], images.measured[kind])
    assert 0 < masks["peak"].sum() < masks["peak"].size
    one = sxd.cscan(samples, gate, "polarity", header=header, measured=True)
    want = eager.cscan(gate, "polarity", measured=True)
    np.testing.assert_array_equal(one.measured.compute(), want.measured)
    stack = sxd.slices(samples, 0, 300, 2, "absmax", gate.follow, header=header, measured=True)
    want_stack = eager.slices(0, 300, 2, "absmax", gate.follow, measured=True)
    np.testing.assert_array_equal(stack.values.compute(), want_stack.values)
    np.testing.assert_array_equal(stack.measured.compute(), want_stack.measured)
    np.testing.assert_array_equal(
        sxd.slices(samples, 600, 1600, 3, "power", header=header).compute(),
        eager.slices(600, 1600, 3, "power"),
    )
    np.testing.assert_array_equal(
        sxd.frequency_cscan(samples, gate, [5e6, 20e6], header=header).compute(),
        eager.frequency_cscan(gate, [5e6, 20e6]),
    )
    np.testing.assert_array_equal(
        sxd.cscan(samples, gate, "tof", header=header).compute(), computed["tof"]
    )
    with pytest.raises(ValueError, match="unknown C-scan kind 'x'"):
        sxd.cscan(samples, gate, "x", header=header)
    with pytest.raises(ValueError, match="holds no sample"):
        sxd.cscan(samples, sx.Gate(1e6, 2e6), header=header)
    with pytest.raises(ValueError, match="do not match the header"):
        sxd.cscan(samples[:10], gate, header=header)
    with pytest.raises(TypeError, match="int8"):
        sxd.cscan(samples.astype(np.int16), gate, header=header)


# ---------------------------------------------------------------- analysis


def test_depth_and_area_fraction():
    assert sx.analysis.depth_mm(1000.0, 3000.0) == pytest.approx(1.5)
    depths = sx.analysis.depth_mm(np.array([[0.0, 200.0], [np.nan, 1e4]]), 2500)
    np.testing.assert_allclose(depths, [[0, 0.25], [np.nan, 12.5]])
    with pytest.raises(ValueError, match="velocity_m_s must be positive"):
        sx.analysis.depth_mm(1.0, 0)
    image = np.array([[1.0, 5.0, np.nan], [7.0, 2.0, 9.0]])
    assert sx.analysis.area_fraction(image, 5) == 3 / 5  # NaN counts neither way
    assert sx.analysis.area_fraction(image, 5, above=False) == 2 / 5
    mask = np.array([[True, True, True], [False, False, False]])
    assert sx.analysis.area_fraction(image, 5, mask=mask) == 1 / 2
    assert math.isnan(sx.analysis.area_fraction(image, 5, mask=np.zeros((2, 3), bool)))
    with pytest.raises(ValueError, match=r"mask must be a boolean array of shape \(2, 3\)"):
        sx.analysis.area_fraction(image, 5, mask=np.ones(6, bool))
    assert sx.analysis.area_fraction(np.array([[True, False]]), 1) == 0.5


def test_region_report_is_a_json_table_per_class_and_grid():
    header = sx.Header(nlines=2, cols=3, scanlen=8, sample_rate_mhz=RATE_MHZ, resolution_um=0.0)
    labels = sx.Labels([-1, 0, 0, 1, 1, 1], ["healthy", "void"])
    scan = sx.Scan(np.zeros((6, 8), np.int8), header, labels=labels)
    image = np.array([[np.nan, 10, 80], [90, 20, 60]], np.float32)
    report = scan.region_report(image, 50)
    assert json.loads(json.dumps(report, allow_nan=False)) == report
    assert [(r["region"], r["label"]) for r in report] == [
        ("all", None),
        ("unlabeled", -1),
        ("healthy", 0),
        ("void", 1),
    ]
    assert report[0] == {
        "region": "all",
        "label": None,
        "pixels": 6,
        "area_mm2": None,
        "valid_pixels": 5,
        "measured_pixels": 5,
        "unmeasured_pixels": 1,
        "unmeasured_share": 1 / 6,
        "selected_pixels": 3,
        "selected_area_mm2": None,
        "fraction": 0.6,
    }
    assert report[1]["fraction"] is None  # its only pixel has no value
    assert report[3]["selected_pixels"] == 2 and report[3]["fraction"] == pytest.approx(2 / 3)


def test_gates_are_plain_values_with_a_readable_repr():
    gate = sx.Gate(100, 200.5, follow=sx.Interface(40, search=(0, 900), edge="peak"))
    assert repr(gate) == (
        "Gate(start_ns=100.0, end_ns=200.5, follow=Interface(threshold=40.0, "
        "polarity='absolute', search=(0.0, 900.0), edge='peak'))"
    )
    assert eval(repr(gate), {"Gate": sx.Gate, "Interface": sx.Interface}) == gate
    assert hash(gate) == hash(sx.Gate(100.0, 200.5, follow=gate.follow))
    assert pickle.loads(pickle.dumps(gate)) == gate
    with pytest.raises(AttributeError):
        gate.start_ns = 3  # type: ignore[misc]
    assert [
        (g.start_ns, g.end_ns)
        for g in sx.Gate(
            0,
            1,
        ).split(3)
    ] == [(0.0, 1 / 3), (1 / 3, 2 / 3), (2 / 3, 1.0)]
    assert set(sx.gates.KINDS) == {
        "peak",
        "absmax",
        "max",
        "min",
        "power",
        "tof",
        "polarity",
        "crossing",
        "found",
        "interface",
    }


def test_several_gates_in_one_pass_are_each_gate_alone(tmp_path, voided_part):
    """An X-scan: gates fixed and following two interfaces, one read of the lazy file,
    each image bit for bit the gate's own."""
    import sonivex.scan as module

    path = voided_part.save(tmp_path / "x.h5sam")
    surface = sx.Interface(50, polarity="positive", edge="peak")
    gates = [
        sx.Gate(300, 500, follow=surface),
        sx.Gate(-50, 50, follow=surface),
        sx.Gate(100, 900),
        sx.Gate(0, 100, follow=sx.Interface(30)),
    ]
    kinds = ["absmax", "tof", "polarity"]
    scan = sx.open_scan(path)
    reads = []
    blocks = module.Scan.blocks

    def counted(self, *args, **kw):
        reads.append(1)
        return blocks(self, *args, **kw)

    module.Scan.blocks = counted
    try:
        together = scan.cscans(gates, kinds, threshold=20)
    finally:
        module.Scan.blocks = blocks
    assert len(reads) == 1 and not scan.loaded
    for gate, images in zip(gates, together, strict=True):
        alone = sx.open_scan(path).cscans(gate, kinds, threshold=20)
        assert list(images) == kinds
        for kind in kinds:
            np.testing.assert_array_equal(images[kind], alone[kind])
            np.testing.assert_array_equal(images.measured[kind], alone.measured[kind])
    with pytest.raises(ValueError, match="no gate"):
        scan.cscans([], kinds)
