"""The ``_sonivex.utils`` submodule.

Oracles: scipy.stats.kurtosis(fisher=False, bias=True), numpy.fft.rfft / rfftfreq, and
NumPy transcriptions of the spectral descriptors (computed in float64).
"""

import numpy as np
import pytest
import scipy.stats as st

import _sonivex

U = _sonivex.utils


def psd_matrix(rows=13, cols=129, seed=0):
    rng = np.random.default_rng(seed)
    p = np.abs(rng.standard_normal((rows, cols))) ** 2
    p[:, cols // 4 : cols // 3] *= 50
    return p.astype(np.float32)


def freqs_for(cols, top=50e6):
    return np.linspace(0.0, top, cols).astype(np.float32)


def raises_value(msg, fn, *args):
    with pytest.raises(ValueError) as e:
        fn(*args)
    assert str(e.value) == msg


# --------------------------------------------------------------------------- kurt


@pytest.mark.parametrize("cols", [2, 3, 10, 1024])
def test_kurt_matches_scipy(cols):
    rng = np.random.default_rng(cols)
    x = (rng.standard_normal((11, cols)) ** 3).astype(np.float32)
    ref = st.kurtosis(x.astype(np.float64), axis=1, fisher=False, bias=True)
    got = U.kurt(x)
    assert got.dtype == np.float64 and got.shape == (11,)
    np.testing.assert_allclose(got, ref, rtol=1e-12)


def test_kurt_cases():
    assert U.kurt(np.array([[0, 0, 1, 1]], np.float32)).tolist() == [1.0]
    k = U.kurt(np.array([[2, 2, 2], [1, 2, 3]], np.float32))
    assert np.isnan(k[0]) and k[1] == pytest.approx(1.5)
    empty = U.kurt(np.zeros((3, 0), np.float32))
    assert empty.shape == (3,) and np.isnan(empty).all()
    assert U.kurt(np.zeros((0, 5), np.float32)).shape == (0,)
    assert np.isnan(U.kurt(np.array([[5.0]], np.float32))[0])


# --------------------------------------------------------------------------- time_index


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0.0, 1.0, 5), [0.0, 0.25, 0.5, 0.75, 1.0]),
        ((3.0, 1.0, 1), [3.0]),
        ((3.0, 1.0, 0), []),
        ((-2.0, 4.0, 3), [-2.0, 0.0, 2.0]),
    ],
)
def test_time_index(args, expected):
    t = U.time_index(*args)
    assert t.dtype == np.float64
    assert t.tolist() == expected


def test_time_index_span_and_keywords():
    t = U.time_index(tzero=10.0, delta_t=2.5, num=1001)
    assert t[0] == 10.0 and t[-1] == pytest.approx(12.5, abs=1e-12) and len(t) == 1001
    np.testing.assert_allclose(np.diff(t), 2.5 / 1000, rtol=1e-9)
    assert U.time_index(0, 1, 3).tolist() == [0.0, 0.5, 1.0]  # ints accepted for floats
    with pytest.raises(TypeError):
        U.time_index(0.0, 1.0, -1)


# --------------------------------------------------------------------------- fft_spec


@pytest.mark.parametrize("n", [1, 2, 3, 4, 7, 64, 100, 1023])
@pytest.mark.parametrize("d", [1.0, 0.5, 1e-8])
def test_fft_spec_matches_numpy(n, d):
    x = np.random.default_rng(n).standard_normal(n).astype(np.float32)
    mag, freqs = U.fft_spec(x, d)
    assert mag.dtype == np.float64 and freqs.dtype == np.float64
    assert mag.shape == freqs.shape == (n // 2 + 1,)
    np.testing.assert_allclose(
        mag, np.abs(np.fft.rfft(x.astype(np.float64))), rtol=1e-12, atol=1e-12 * n
    )
    np.testing.assert_allclose(freqs, np.fft.rfftfreq(n, d), rtol=1e-15)


def test_fft_spec_cases():
    mag, freqs = U.fft_spec(np.ones(4, np.float32), 0.5)
    assert mag.tolist() == [4.0, 0.0, 0.0] and freqs.tolist() == [0.0, 0.5, 1.0]
    mag, freqs = U.fft_spec(scan=np.ones(4, np.float32))
    assert freqs.tolist() == [0.0, 0.25, 0.5]
    x64 = np.arange(6, dtype=np.float64)
    before = x64.copy()
    assert np.array_equal(U.fft_spec(x64)[0], U.fft_spec(x64.astype(np.float32))[0])
    assert np.array_equal(x64, before)


def test_fft_spec_empty_rejected():
    raises_value("fft_spec: empty signal", U.fft_spec, np.zeros(0, np.float32))


# --------------------------------------------------------------------------- spectral descriptors


def entropy_ref(p, base):
    p = p.astype(np.float64)
    s = p.sum(axis=1, keepdims=True)
    with np.errstate(divide="ignore", invalid="ignore"):
        q = p / s
        terms = np.where(q > 0, q * np.log(np.where(q > 0, q, 1)), 0.0)
    out = -terms.sum(axis=1) / np.log(base)
    return np.where(s[:, 0] == 0, 0.0, out)


def flatness_ref(p):
    p = p.astype(np.float64)
    a = p.mean(axis=1)
    g = np.exp(np.log(p + 1e-10).mean(axis=1))
    return np.where(a == 0, 0.0, g / np.where(a == 0, 1, a))


def centroid_ref(f, p):
    s = p.astype(np.float64).sum(axis=1)
    t = (p * f).astype(np.float64).sum(axis=1)  # products in float32, sums in float64
    return np.where(s == 0, 0.0, t / np.where(s == 0, 1, s))


def energy_ratio_ref(f, p, fc):
    p = p.astype(np.float64)
    upper = f.astype(np.float64) >= fc
    u = p[:, upper].sum(axis=1)
    b = p[:, ~upper].sum(axis=1)
    return np.where(b == 0, 0.0, u / np.where(b == 0, 1, b))


@pytest.mark.parametrize("base", [2.0, np.e, 10.0])
def test_spectral_entropy_matches_numpy(base):
    p = psd_matrix()
    p[3] = 0
    p[4, ::2] = 0
    np.testing.assert_allclose(
        U.spectral_entropy(p, base), entropy_ref(p, base), rtol=1e-12, atol=1e-14
    )


def test_spectral_entropy_cases():
    rows = np.array([[0, 3, 0, 3], [0, 0, 5, 0], [0, 0, 0, 0]], np.float32)
    assert U.spectral_entropy(rows).tolist() == [1.0, 0.0, 0.0]
    assert U.spectral_entropy(psd=rows, base=4.0)[0] == pytest.approx(0.5)
    assert U.spectral_entropy(np.zeros((2, 0), np.float32)).tolist() == [0.0, 0.0]


def test_spectral_flatness_matches_numpy():
    p = psd_matrix(seed=1)
    p[2] = 0
    np.testing.assert_allclose(U.spectral_flatness(p), flatness_ref(p), rtol=1e-12)


@pytest.mark.parametrize("cols", [1, 7, 8, 9, 513, 5000, 40000])
def test_spectral_flatness_long_and_extreme_rows(cols):
    rng = np.random.default_rng(cols)
    p = (10.0 ** rng.uniform(-30, 38, (4, cols))).astype(np.float32)
    p[1] = np.float32(3e38)
    p[2] = np.float32(1e-30)
    np.testing.assert_allclose(U.spectral_flatness(p), flatness_ref(p), rtol=1e-12)


def test_spectral_flatness_non_positive_and_non_finite_values():
    p = np.array(
        [[1, -1, 2, 3], [1, np.nan, 2, 3], [1, np.inf, 2, 3], [-1e-10, 1, 1, 1], [0, 0, 0, 1]],
        np.float32,
    )
    with np.errstate(all="ignore"):
        ref = flatness_ref(p)
    np.testing.assert_allclose(U.spectral_flatness(p), ref, rtol=1e-12, equal_nan=True)


def test_spectral_flatness_cases():
    out = U.spectral_flatness(np.array([[2, 2, 2, 2], [0, 0, 0, 0]], np.float32))
    assert out[0] == pytest.approx(1.0, abs=1e-9) and out[1] == 0.0
    assert U.spectral_flatness(np.zeros((3, 0), np.float32)).tolist() == [0.0, 0.0, 0.0]


def test_spectral_centroid_matches_numpy():
    p = psd_matrix(seed=2)
    p[5] = 0
    f = freqs_for(p.shape[1])
    np.testing.assert_allclose(U.spectral_centroid(f, p), centroid_ref(f, p), rtol=1e-12)


def test_spectral_centroid_cases():
    f = np.array([0, 1, 2], np.float32)
    assert U.spectral_centroid(f, np.array([[1, 0, 1], [0, 0, 0]], np.float32)).tolist() == [
        1.0,
        0.0,
    ]
    assert U.spectral_centroid(freqs=f, psd=np.array([[0, 0, 4]], np.float32)).tolist() == [2.0]


@pytest.mark.parametrize("fc", [0.0, 10e6, 25e6, 50e6, 60e6])
def test_spectral_energy_ratio_matches_numpy(fc):
    p = psd_matrix(seed=3)
    f = freqs_for(p.shape[1])
    np.testing.assert_allclose(
        U.spectral_energy_ratio(f, p, fc), energy_ratio_ref(f, p, fc), rtol=1e-12
    )


def test_spectral_energy_ratio_cases():
    f = np.array([0, 1, 2, 3], np.float32)
    row = np.ones((1, 4), np.float32)
    assert U.spectral_energy_ratio(f, row, 2.0).tolist() == [1.0]
    assert U.spectral_energy_ratio(f, row, 0.0).tolist() == [0.0]
    assert U.spectral_energy_ratio(freqs=f, psd=row, critical_freq=3.5).tolist() == [0.0]
    assert U.spectral_energy_ratio(f, row, 1.0).tolist() == [3.0]
    # a NaN frequency compares unordered and counts below the critical frequency
    fn = np.array([0, np.nan, 2, 3], np.float32)
    assert U.spectral_energy_ratio(fn, row, 2.0).tolist() == [1.0]


@pytest.mark.parametrize(
    "fn, msg",
    [
        (lambda f, p: U.spectral_centroid(f, p), "spectral_centroid: freqs/psd length mismatch"),
        (
            lambda f, p: U.spectral_energy_ratio(f, p, 1.0),
            "spectral_energy_ratio: freqs/psd length mismatch",
        ),
    ],
)
@pytest.mark.parametrize("nf", [0, 4, 6])
def test_length_mismatch(fn, msg, nf):
    raises_value(msg, fn, np.zeros(nf, np.float32), np.ones((2, 5), np.float32))


def test_empty_frequency_axis_gives_zeros():
    p = np.zeros((3, 0), np.float32)
    f = np.zeros(0, np.float32)
    assert U.spectral_centroid(f, p).tolist() == [0.0] * 3
    assert U.spectral_energy_ratio(f, p, 1.0).tolist() == [0.0] * 3


# --------------------------------------------------------------------------- common

ROWS = {
    "kurt": U.kurt,
    "spectral_entropy": U.spectral_entropy,
    "spectral_flatness": U.spectral_flatness,
    "spectral_centroid": lambda p: U.spectral_centroid(freqs_for(p.shape[1]), p),
    "spectral_energy_ratio": lambda p: U.spectral_energy_ratio(freqs_for(p.shape[1]), p, 20e6),
}


@pytest.mark.parametrize("name", sorted(ROWS))
def test_row_results_thread_invariant_and_converted(name):
    p = psd_matrix(rows=9, seed=7)
    full = ROWS[name](p)
    assert full.dtype == np.float64 and full.shape == (9,) and full.flags.c_contiguous
    assert np.array_equal(ROWS[name](p[:8]), full[:8])
    for r in range(9):
        assert np.array_equal(ROWS[name](p[r : r + 1]), full[r : r + 1])
    p64 = np.asfortranarray(p.astype(np.float64))
    before = p64.copy()
    assert np.array_equal(ROWS[name](p64), full)
    assert np.array_equal(p64, before)
    assert ROWS[name](np.zeros((0, 129), np.float32)).shape == (0,)


ND32 = "numpy.typing.NDArray[numpy.float32]"
ND64 = "numpy.typing.NDArray[numpy.float64]"
PSD = "psd : ndarray (float32)\n    PSD of shape (n_signals, n_freqs)."
FREQS = "freqs : ndarray (float32)\n    Frequency bins (n_freqs,).\n"
DOCS = {
    "kurt": (
        f"kurt(data: {ND32}) -> {ND64}",
        "Kurtosis of each signal (rows of ``data``).\n\nPearson kurtosis (bias-corrected = False, "
        "fisher = False), matching ``scipy.stats.kurtosis(..., fisher=False)``.",
    ),
    "time_index": (
        f"time_index(tzero: float, delta_t: float, num: int) -> {ND64}",
        "Time axis ``tzero + i * delta_t`` for ``num`` samples.\n\nParameters\n----------\n"
        "tzero : float\n    Time of the first sample.\ndelta_t : float\n    Sample spacing.\n"
        "num : int\n    Number of samples.",
    ),
    "fft_spec": (
        f"fft_spec(scan: {ND32}, d: float = 1.0) -> tuple[{ND64}, {ND64}]",
        "Magnitude spectrum and frequencies of a single signal.\n\nParameters\n----------\n"
        "scan : ndarray (float32)\n    One signal.\nd : float, optional\n"
        "    Sample spacing (inverse of the sampling rate).\n\nReturns\n-------\n"
        "(magnitude, freqs) : tuple of ndarray\n"
        "    The magnitude spectrum and its frequency bins (numpy rfft/rfftfreq parity).",
    ),
    "spectral_entropy": (
        f"spectral_entropy(psd: {ND32}, base: float = 2.0) -> {ND64}",
        "Spectral entropy per row of a PSD matrix.\n\nNormalised Shannon entropy along the last axis; "
        "silent rows return 0.\n\nParameters\n----------\n"
        + PSD
        + "\nbase : float, optional\n    Logarithm base.",
    ),
    "spectral_flatness": (
        f"spectral_flatness(psd: {ND32}) -> {ND64}",
        "Spectral flatness (geometric / arithmetic mean) per row of a PSD matrix.",
    ),
    "spectral_centroid": (
        f"spectral_centroid(freqs: {ND32}, psd: {ND32}) -> {ND64}",
        "Weighted mean frequency per row of a PSD matrix; silent rows return 0.\n\nParameters\n"
        "----------\n" + FREQS + PSD,
    ),
    "spectral_energy_ratio": (
        f"spectral_energy_ratio(freqs: {ND32}, psd: {ND32}, critical_freq: float) -> {ND64}",
        "Ratio of energy below ``critical_freq`` to the total energy per row.\n\nRows with zero "
        "below-critical energy return 0.\n\nParameters\n----------\n"
        + FREQS
        + PSD
        + "\ncritical_freq : float\n    Frequency separating the two energy bands.",
    ),
}


@pytest.mark.parametrize("name", sorted(DOCS))
def test_signature_and_docstring(name):
    sig, doc = DOCS[name]
    assert getattr(U, name).__doc__ == sig + "\n\n" + doc


def test_module_contents_and_order():
    names = [n for n in vars(U) if not n.startswith("__")]
    # The specified members in their order, then the additive building block of the
    # viewer's C-scans.
    assert names == [
        "kurt",
        "time_index",
        "fft_spec",
        "spectral_entropy",
        "spectral_flatness",
        "spectral_centroid",
        "spectral_energy_ratio",
        "_gated_images",
    ]
    assert U.__doc__ == "Utility functions for signal analysis."
