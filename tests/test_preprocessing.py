"""The smoothing and conditioning primitives of
``_sonivex.preprocessing``.

Oracles (all on float64 copies of the float32 input):
  savgol          scipy.signal.savgol_filter(x, W, P, axis=1, mode='interp') (odd W); for even W
                  a NumPy transcription of the algorithm (centre at W//2, np.polyfit edges)
  medfilt         scipy.ndimage.median_filter(x, size=(1, K), mode='mirror'), whose 'mirror'
                  extension is the documented reflection r(i) (checked below), extended periodically
                  for kernels wider than one reflection covers (the choice made here)
  moving_average  scipy.ndimage.convolve1d(x, full(w, 1/w), axis=1, mode='constant')
  detrend         scipy.signal.detrend(x, axis=1, type='linear')
  normalize       NumPy formulas
  envelope        numpy.abs(scipy.signal.hilbert(x, axis=1))
"""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.ndimage as nd
import scipy.signal as ss

import _sonivex

P = _sonivex.preprocessing
EMPTY_MSG = "preprocessing: empty signal rows"


def signals(rows=11, cols=257, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(cols)
    x = rng.standard_normal((rows, cols)) * 0.5
    x += 20 * np.sin(2 * np.pi * t / 23.0) * np.exp(-(((t - cols / 3) / (cols / 8)) ** 2))
    x += np.linspace(-3, 5, cols)
    return x.astype(np.float32)


def close32(got, ref, rtol=2e-6):
    assert got.dtype == np.float32 and got.shape == ref.shape
    scale = max(1.0, float(np.nanmax(np.abs(ref))) if ref.size else 1.0)
    np.testing.assert_allclose(got, ref, rtol=rtol, atol=rtol * scale)


def raises_value(msg, fn, *args, **kw):
    with pytest.raises(ValueError) as e:
        fn(*args, **kw)
    assert str(e.value) == msg


# --------------------------------------------------------------------------- savgol


def savgol_reference(x, w, p):
    """NumPy transcription of the Savitzky-Golay algorithm (any W): centre h = W // 2."""
    x = x.astype(np.float64)
    n = x.shape[1]
    h = w // 2
    t = np.arange(w, dtype=np.float64) - h
    a = t[:, None] ** np.arange(p + 1)
    s = a @ np.linalg.solve(a.T @ a, a[h])
    y = np.zeros_like(x)
    for j in range(n):
        for k in range(w):
            i = j - h + k
            if 0 <= i < n:
                y[:, j] += s[w - 1 - k] * x[:, i]
    tau = np.arange(w, dtype=np.float64)
    for r in range(x.shape[0]):
        if h:
            y[r, :h] = np.polyval(np.polyfit(tau, x[r, :w], p), np.arange(h))
            y[r, n - h :] = np.polyval(
                np.polyfit(tau, x[r, n - w :], p), np.arange(n - h, n) - (n - w)
            )
    return y


@pytest.mark.parametrize(
    "w, p", [(5, 2), (3, 1), (7, 3), (11, 4), (31, 3), (9, 0), (1, 0), (21, 8)]
)
def test_savgol_matches_scipy_interp(w, p):
    x = signals()
    ref = ss.savgol_filter(x.astype(np.float64), w, p, axis=1, mode="interp")
    close32(P.savgol(x, w, p), ref)


def test_savgol_defaults_and_keywords():
    x = signals(rows=3)
    ref = ss.savgol_filter(x.astype(np.float64), 5, 2, axis=1, mode="interp")
    close32(P.savgol(x), ref)
    close32(P.savgol(data=x, window_length=5, polyorder=2), ref)


@pytest.mark.parametrize("w, p", [(4, 2), (6, 1), (10, 3), (2, 0)])
def test_savgol_even_window_follows_the_algorithm(w, p):
    x = signals(rows=3, cols=40)
    close32(P.savgol(x, w, p), savgol_reference(x, w, p), rtol=1e-5)


def test_savgol_window_equal_to_length_accepted_and_longer_rejected():
    x = signals(rows=2, cols=9)
    ref = ss.savgol_filter(x.astype(np.float64), 9, 3, axis=1, mode="interp")
    close32(P.savgol(x, 9, 3), ref)
    raises_value(
        "If mode is 'interp', window_length must be less than or equal to the size of x.",
        P.savgol,
        x,
        10,
        3,
    )


@pytest.mark.parametrize(
    "shape, w, p, msg",
    [
        ((3, 0), 5, 2, EMPTY_MSG),
        ((3, 0), 50, 70, EMPTY_MSG),  # empty rows first
        (
            (3, 4),
            5,
            7,
            "If mode is 'interp', window_length must be less than or equal to the size of x.",
        ),
        ((3, 10), 5, 5, "polyorder must be less than window_length."),
        ((3, 10), 5, 9, "polyorder must be less than window_length."),
        ((3, 10), 0, 0, "polyorder must be less than window_length."),
    ],
)
def test_savgol_failures(shape, w, p, msg):
    raises_value(msg, P.savgol, np.ones(shape, np.float32), w, p)


@pytest.mark.parametrize("w", [3, 5, 7, 9])
def test_savgol_full_order_reproduces_input(w):
    x = signals(rows=2, cols=30)
    close32(P.savgol(x, w, w - 1), x.astype(np.float64), rtol=1e-5)


def test_savgol_quadratic_unchanged_including_edges():
    t = np.arange(50, dtype=np.float64)
    q = (0.5 * t**2 - 3 * t + 7)[None].astype(np.float32)
    close32(P.savgol(q), q.astype(np.float64), rtol=1e-6)


def test_savgol_edge_fit_never_non_finite():
    # (W - 1)^(2P) overflows the edge normal matrix while the centred main system
    # stays finite: the edges then keep the main pass's (zero-padded) values.
    x = signals(rows=3, cols=201)
    y = P.savgol(x, 201, 70)
    assert np.isfinite(y).all()


def test_savgol_overflowing_main_system_is_singular():
    # The centred design matrix itself overflows: a non-finite pivot is reported as
    # singular instead of filling the output with NaN.
    with pytest.raises(RuntimeError) as e:
        P.savgol(signals(rows=2, cols=401), 401, 100)
    assert str(e.value) == "solve_linear: singular system"


# --------------------------------------------------------------------------- medfilt


def test_median_filter_mirror_is_the_spec_reflection():
    x = np.array([[1, 5, 2]], np.float32)
    assert nd.median_filter(x, size=(1, 3), mode="mirror").tolist() == [[5, 2, 5]]
    assert P.medfilt(x, 3).tolist() == [[5, 2, 5]]


@pytest.mark.parametrize("k", [1, 3, 5, 7, 31, 101])
def test_medfilt_matches_ndimage(k):
    x = signals()
    x[:, ::7] = x[:, 3:4]  # ties
    ref = nd.median_filter(x, size=(1, k), mode="mirror")
    assert np.array_equal(P.medfilt(x, k), ref)


@pytest.mark.parametrize(
    "n, k", [(1, 3), (1, 9), (2, 5), (2, 11), (3, 7), (3, 13), (5, 11), (5, 31), (8, 101)]
)
def test_medfilt_kernel_wider_than_one_reflection_is_periodic_mirror(n, k):
    # K > 2n - 1: the reflection is repeated (period 2(n - 1)), never reading outside the row.
    x = signals(rows=4, cols=n, seed=n)
    ref = nd.median_filter(x, size=(1, k), mode="mirror")
    assert np.array_equal(P.medfilt(x, k), ref)


def periodic_mirror_median(x, k):
    """medfilt by counting: the window of output j holds q whole periods of the
    mirrored row (each sample a fixed number of times) and its first k % period
    positions once more. Python integers, so that any kernel can be counted."""
    n = x.shape[1]
    h = k // 2
    period = 1 if n == 1 else 2 * (n - 1)

    def mirror(i):
        i %= period
        return i if i < n else period - i

    q, m = divmod(k, period)
    base = [0] * n
    for i in range(period):
        base[mirror(i)] += q
    out = np.empty_like(x)
    for r, row in enumerate(x):
        order = np.argsort(row, kind="stable")
        for j in range(n):
            counts = list(base)
            for i in range(j - h, j - h + m):
                counts[mirror(i)] += 1
            seen = 0
            for s in order:
                seen += counts[s]
                if seen > h:
                    out[r, j] = row[s]
                    break
    return out


@pytest.mark.parametrize(
    "n, k",
    [
        (256, 2**27 + 1),
        (5, 2**64 - 1),
        (5, 2**63 + 1),
        (7, 12 * 1000 + 1),
        (2, 2**33 + 1),
        (1, 2**64 - 1),
    ],
)
def test_medfilt_huge_kernel_costs_the_row_length(n, k):
    # The mirrored row repeats, so the work follows the row, not the kernel
    # (2**27 + 1 on 256 samples once allocated 2 GB).
    x = signals(rows=3, cols=n, seed=n)
    x[:, ::3] = x[:, :1]  # ties
    assert np.array_equal(P.medfilt(x, k), periodic_mirror_median(x, k))


def test_medfilt_default_and_keyword():
    x = signals(rows=2)
    ref = nd.median_filter(x, size=(1, 3), mode="mirror")
    assert np.array_equal(P.medfilt(x), ref)
    assert np.array_equal(P.medfilt(data=x, kernel_size=3), ref)


def test_medfilt_nan_sorts_last():
    x = np.array([[1, np.nan, 2, 3, 4]], np.float32)
    y = P.medfilt(x, 3)
    # windows [nan 1 nan] [1 nan 2] [nan 2 3] [2 3 4] [3 4 3]; NaN ranks above everything
    assert np.isnan(y[0, 0]) and y[0, 1] == 2 and y[0, 2] == 3 and y[0, 3] == 3 and y[0, 4] == 3


@pytest.mark.parametrize(
    "shape, k, msg",
    [
        ((3, 5), 2, "kernel_size must be odd"),
        ((3, 5), 0, "kernel_size must be odd"),
        ((3, 0), 4, "kernel_size must be odd"),
        ((3, 0), 3, EMPTY_MSG),
    ],
)
def test_medfilt_failures(shape, k, msg):
    raises_value(msg, P.medfilt, np.ones(shape, np.float32), k)


# --------------------------------------------------------------------------- moving_average


@pytest.mark.parametrize("w", [1, 2, 3, 4, 5, 8, 31, 257])
def test_moving_average_matches_convolve(w):
    x = signals()
    ref = nd.convolve1d(x.astype(np.float64), np.full(w, 1.0 / w), axis=1, mode="constant")
    close32(P.moving_average(x, w), ref)


def test_moving_average_cases():
    assert P.moving_average(np.array([[3, 3, 3]], np.float32), 3).tolist() == [[2, 3, 2]]
    x = signals(rows=2, cols=6)
    assert np.array_equal(P.moving_average(x, 7), x)  # window longer than the row
    raises_value("moving_average: window must be at least 1", P.moving_average, x, 0)
    raises_value(
        "moving_average: window must be at least 1",
        P.moving_average,
        np.zeros((2, 0), np.float32),
        0,
    )
    close32(
        P.moving_average(x),
        nd.convolve1d(x.astype(np.float64), np.full(5, 0.2), axis=1, mode="constant"),
    )
    assert P.moving_average(data=x, window=2).shape == x.shape
    assert P.moving_average(np.zeros((2, 0), np.float32), 3).shape == (2, 0)


# --------------------------------------------------------------------------- detrend


@pytest.mark.parametrize("cols", [2, 3, 10, 257, 1024])
def test_detrend_matches_scipy(cols):
    x = signals(cols=cols)
    close32(P.detrend(x), ss.detrend(x.astype(np.float64), axis=1, type="linear"), rtol=5e-6)


def test_detrend_cases():
    line = (np.arange(100, dtype=np.float32) * 0.25 - 7)[None]
    assert np.abs(P.detrend(line)).max() < 1e-5
    one = np.array([[4.5], [-1.0]], np.float32)
    assert np.array_equal(P.detrend(one), one)
    assert P.detrend(np.zeros((3, 0), np.float32)).shape == (3, 0)


# --------------------------------------------------------------------------- normalize


def norm_ref(x, mode):
    x = x.astype(np.float64)
    if mode == "max":
        m = np.nanmax(np.abs(x), axis=1, keepdims=True)
        return x / np.where(m == 0, 1, m)
    if mode == "zscore":
        mu = x.mean(axis=1, keepdims=True)
        sd = x.std(axis=1, keepdims=True)
        return (x - mu) / np.where(sd == 0, 1, sd)
    lo = np.nanmin(x, axis=1, keepdims=True)
    r = np.nanmax(x, axis=1, keepdims=True) - lo
    return (x - lo) / np.where(r == 0, 1, r)


@pytest.mark.parametrize("mode", ["max", "zscore", "minmax"])
def test_normalize_matches_numpy(mode):
    x = signals()
    close32(P.normalize(x, mode), norm_ref(x, mode))


def test_normalize_default_is_minmax():
    x = signals(rows=3)
    assert np.array_equal(P.normalize(x), P.normalize(x, "minmax"))
    assert np.array_equal(P.normalize(data=x, mode="max"), P.normalize(x, "max"))


@pytest.mark.parametrize(
    "row, mode, expected",
    [
        ([0, 0, 0], "max", [0, 0, 0]),
        ([2, 2, 2], "minmax", [0, 0, 0]),
        ([2, 2, 2], "zscore", [0, 0, 0]),
        ([7], "minmax", [0]),
        ([-4, 2, 1], "max", [-1, 0.5, 0.25]),
        ([1, 3, 5], "minmax", [0, 0.5, 1]),
        ([1, 3], "zscore", [-1, 1]),
    ],
)
def test_normalize_cases(row, mode, expected):
    assert P.normalize(np.array([row], np.float32), mode).tolist() == [expected]


@pytest.mark.parametrize("mode", ["max", "minmax"])
def test_normalize_ignores_nan_in_extremes(mode):
    x = np.array([[1, np.nan, -4, 2]], np.float32)
    y = P.normalize(x, mode)
    ref = norm_ref(x, mode)
    assert np.isnan(y[0, 1])
    np.testing.assert_allclose(y[0, [0, 2, 3]], ref[0, [0, 2, 3]], rtol=1e-6)


@pytest.mark.parametrize("mode", ["MAX", "Max", "l2", "", "minmax "])
def test_normalize_unknown_mode(mode):
    raises_value("Unknown normalization mode: " + mode, P.normalize, signals(rows=2), mode)


def test_normalize_zero_length_rows():
    assert P.normalize(np.zeros((3, 0), np.float32), "zscore").shape == (3, 0)


# --------------------------------------------------------------------------- gate


def test_gate_cases():
    x = signals(rows=3, cols=10)
    before = x.copy()
    y = P.gate(x, 2, 0)
    assert y.shape == (3, 8) and np.array_equal(y, x[:, 2:])
    assert np.array_equal(P.gate(x, 3, 7), x[:, 3:7])
    assert np.array_equal(P.gate(x), x)
    assert np.array_equal(P.gate(data=x, start=1, end=10), x[:, 1:])
    assert np.array_equal(x, before)
    assert P.gate(np.zeros((0, 10), np.float32), 2, 5).shape == (0, 3)


@pytest.mark.parametrize(
    "start, end, msg",
    [
        (5, 5, "Invalid gate range [5:5] for signal length 10."),
        (0, 11, "Invalid gate range [0:11] for signal length 10."),
        (7, 3, "Invalid gate range [7:3] for signal length 10."),
        (10, 0, "Invalid gate range [10:10] for signal length 10."),
        (12, 0, "Invalid gate range [12:10] for signal length 10."),
        (12, 20, "Invalid gate range [12:20] for signal length 10."),
    ],
)
def test_gate_failures(start, end, msg):
    raises_value(msg, P.gate, signals(rows=3, cols=10), start, end)


def test_gate_on_empty_rows():
    raises_value(
        "Invalid gate range [0:0] for signal length 0.", P.gate, np.zeros((2, 0), np.float32)
    )


# --------------------------------------------------------------------------- envelope


@pytest.mark.parametrize("cols", [1, 2, 3, 4, 5, 64, 255, 256, 1000, 1024, 97])
def test_envelope_matches_hilbert(cols):
    x = signals(rows=11, cols=cols, seed=cols)
    ref = np.abs(ss.hilbert(x.astype(np.float64), axis=1))
    close32(P.envelope(x), ref, rtol=4e-6)


def test_envelope_cases():
    t = np.arange(256)
    cos = (2.5 * np.cos(2 * np.pi * t / 16)).astype(np.float32)[None]
    np.testing.assert_allclose(P.envelope(cos), 2.5, rtol=1e-6)
    assert P.envelope(np.array([[-3.5]], np.float32)).tolist() == [[3.5]]
    two = np.array([[-2.0, 0.75], [1.0, -8.0]], np.float32)
    np.testing.assert_allclose(P.envelope(two), np.abs(two), rtol=1e-7)
    raises_value(EMPTY_MSG, P.envelope, np.zeros((4, 0), np.float32))


# --------------------------------------------------------------------------- all functions

FUNCS = {
    "lp": lambda x: P.lp(x, 0.1, 1.0),
    "bp": lambda x: P.bp(x, 0.05, 0.2, 1.0),
    "savgol": lambda x: P.savgol(x, 7, 3),
    "medfilt": lambda x: P.medfilt(x, 5),
    "moving_average": lambda x: P.moving_average(x, 4),
    "detrend": P.detrend,
    "normalize_max": lambda x: P.normalize(x, "max"),
    "normalize_zscore": lambda x: P.normalize(x, "zscore"),
    "normalize_minmax": lambda x: P.normalize(x, "minmax"),
    "gate": lambda x: P.gate(x, 3, 40),
    "envelope": P.envelope,
}


@pytest.mark.parametrize("name", sorted(FUNCS))
def test_zero_row_input(name):
    y = FUNCS[name](np.zeros((0, 50), np.float32))
    assert y.dtype == np.float32
    assert y.shape == ((0, 37) if name == "gate" else (0, 50))


@pytest.mark.parametrize("name", sorted(FUNCS))
def test_eight_and_nine_rows_bit_identical(name):
    x = signals(rows=9, cols=100, seed=9)
    full = FUNCS[name](x)  # more than 8 rows (4 for savgol): parallel region
    assert np.array_equal(FUNCS[name](x[:8]), full[:8], equal_nan=True)
    assert np.array_equal(FUNCS[name](x[:4]), full[:4], equal_nan=True)
    for r in (0, 5, 8):
        assert np.array_equal(FUNCS[name](x[r : r + 1]), full[r : r + 1], equal_nan=True)


@pytest.mark.parametrize("name", sorted(FUNCS))
@pytest.mark.parametrize(
    "dtype, order", [(np.float64, "F"), (np.float64, "C"), (np.int16, "C"), (np.float32, "F")]
)
def test_other_dtypes_and_orders_converted_caller_untouched(name, dtype, order):
    x32 = (signals(rows=6, cols=60) * 10).round().astype(np.float32)
    x = np.array(x32, dtype=dtype, order=order)
    before = x.copy()
    y = FUNCS[name](x)
    assert np.array_equal(x, before)
    assert np.array_equal(y, FUNCS[name](x32), equal_nan=True)


@pytest.mark.parametrize("name", sorted(FUNCS))
def test_result_is_new_c_order_array_owning_its_buffer(name):
    x = signals(rows=5, cols=60)
    before = x.copy()
    y = FUNCS[name](x)
    assert y.flags.c_contiguous and y.flags.writeable
    assert not np.shares_memory(x, y)
    y[...] = 123.0
    assert np.array_equal(x, before)
    del x
    z = FUNCS[name](signals(rows=5, cols=60))
    z += 0  # still valid after the input is gone


def test_non_float_array_rejected_or_converted():
    with pytest.raises(TypeError):
        P.detrend(np.zeros(5, np.float32))  # one dimension
    with pytest.raises(TypeError):
        P.detrend([[1.0, 2.0]] * 2 + [[1.0]])  # ragged


@pytest.mark.parametrize(
    "call",
    [
        lambda x: P.savgol(x, -5, 2),
        lambda x: P.savgol(x, 5, -1),
        lambda x: P.medfilt(x, -3),
        lambda x: P.moving_average(x, -1),
        lambda x: P.gate(x, -1, 0),
        lambda x: P.gate(x, 0, -2),
        lambda x: P.medfilt(x, 3.0),
    ],
)
def test_negative_or_float_sizes_are_type_errors(call):
    with pytest.raises(TypeError):
        call(signals(rows=2))


THREAD_SCRIPT = textwrap.dedent(
    """
    import hashlib, numpy as np, _sonivex
    P, U = _sonivex.preprocessing, _sonivex.utils
    rng = np.random.default_rng(5)
    x = rng.standard_normal((37, 300)).astype(np.float32)
    psd = np.abs(rng.standard_normal((37, 129))).astype(np.float32)
    f = np.linspace(0, 1, 129).astype(np.float32)
    outs = [P.lp(x, 0.1, 1.0), P.bp(x, 0.05, 0.3, 1.0), P.savgol(x, 9, 3), P.medfilt(x, 7),
            P.moving_average(x, 6), P.detrend(x), P.normalize(x, 'max'), P.normalize(x, 'zscore'),
            P.normalize(x, 'minmax'), P.gate(x, 5, 200), P.envelope(x), U.kurt(x),
            U.spectral_entropy(psd), U.spectral_flatness(psd), U.spectral_centroid(f, psd),
            U.spectral_energy_ratio(f, psd, 0.3)]
    print(hashlib.sha256(b''.join(np.ascontiguousarray(o).tobytes() for o in outs)).hexdigest())
    """
)


def test_results_do_not_depend_on_thread_count():
    digests = set()
    for threads in ("1", "2", "3"):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        out = subprocess.run(
            [sys.executable, "-c", THREAD_SCRIPT],
            env=env,
            check=True,
            capture_output=True,
            text=True,
        )
        digests.add(out.stdout.strip())
    assert len(digests) == 1


# --------------------------------------------------------------------------- docstrings

ND = "numpy.typing.NDArray[numpy.float32]"
DATA = (
    "Parameters\n----------\ndata : ndarray (float32)\n    Signals of shape (n_signals, scanlen).\n"
)
DOCS = {
    "savgol": (
        f"savgol(data: {ND}, window_length: int = 5, polyorder: int = 2) -> {ND}",
        "Savitzky-Golay smoothing filter.\n\n"
        + DATA
        + "window_length : int, optional\n    Odd window length.\npolyorder : int, optional\n    Polynomial order.",
    ),
    "medfilt": (
        f"medfilt(data: {ND}, kernel_size: int = 3) -> {ND}",
        "Median filter with an odd kernel size.\n\n"
        + DATA
        + "kernel_size : int, optional\n    Odd kernel size.",
    ),
    "moving_average": (
        f"moving_average(data: {ND}, window: int = 5) -> {ND}",
        "Moving-average smoothing with the given window size.\n\n"
        + DATA
        + "window : int, optional\n    Window size in samples.",
    ),
    "detrend": (f"detrend(data: {ND}) -> {ND}", "Remove a linear trend from every signal."),
    "normalize": (
        f"normalize(data: {ND}, mode: str = 'minmax') -> {ND}",
        "Normalize each signal with 'max', 'zscore' or 'minmax'.\n\n"
        + DATA
        + "mode : str, optional\n    One of 'max' (divide by the global maximum), 'zscore' (zero mean, "
        "unit variance) or 'minmax' (scale to [0, 1]).",
    ),
    "gate": (
        f"gate(data: {ND}, start: int = 0, end: int = 0) -> {ND}",
        "Keep samples ``start..end`` of every signal (in place).\n\n"
        + DATA
        + "start : int, optional\n    First sample to keep.\nend : int, optional\n"
        "    Last sample to keep (exclusive); 0 means the full scan length.",
    ),
    "envelope": (f"envelope(data: {ND}) -> {ND}", "Hilbert envelope of every signal."),
}


@pytest.mark.parametrize("name", sorted(DOCS))
def test_signature_and_docstring(name):
    sig, doc = DOCS[name]
    assert getattr(P, name).__doc__ == sig + "\n\n" + doc


def test_module_contents_and_order():
    names = [n for n in vars(P) if not n.startswith("__")]
    assert names == [
        "lp",
        "bp",
        "savgol",
        "medfilt",
        "moving_average",
        "detrend",
        "normalize",
        "gate",
        "envelope",
    ]
    assert P.__doc__ == (
        "Signal preprocessing primitives operating on (n_signals, scanlen) float32 arrays.\n\n"
        "Every function returns a freshly computed float32 array of the same shape as ``data``."
    )


def test_large_results_freed_and_made_again_keep_their_values():
    # Results of 4 MiB and more are kept for reuse once freed: a freed one may come back as
    # the next result of its size, one still alive never may (here: a view outliving its array
    # and arrays of the same size made while others are alive or just freed).
    x = np.random.default_rng(5).normal(0, 30, (1024, 1024)).astype(np.float32)
    expected = {m: P.normalize(x, m).copy() for m in ("minmax", "zscore", "max")}
    trend = P.detrend(x).copy()
    alive = P.normalize(x, "minmax")
    view = P.normalize(x, "zscore")[::2]
    for _ in range(3):
        fresh = [P.normalize(x, "max"), P.detrend(x)]
        del fresh[0]
        again = P.normalize(x, "max")
        assert again.tobytes() == expected["max"].tobytes()
        assert fresh[0].tobytes() == trend.tobytes()
    assert alive.tobytes() == expected["minmax"].tobytes()
    assert view.tobytes() == expected["zscore"][::2].tobytes()
