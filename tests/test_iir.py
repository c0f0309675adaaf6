"""Butterworth low-/band-pass filters (preprocessing.lp / preprocessing.bp).

Reference: the designs are exactly SciPy's ``butter`` with ``fs`` given in the
same unit as the cutoffs (bilinear transform with pre-warping, gain normalised at DC for
the low-pass and at the pre-warped centre frequency for the band-pass), applied in one
causal pass from a zero state, i.e.

    lp(x, cutoff, fs)      == lfilter(*butter(3, cutoff, fs=fs), x, axis=1)
    bp(x, lo, hi, fs)      == lfilter(*butter(3, [lo, hi], btype='band', fs=fs), x, axis=1)

computed in float64 and rounded to float32.

The interleaved row kernels of these filters and of the zero-phase Chebyshev decimator
(behind SAMScan's 'decimate' downsampling) must reproduce their plain one-row forms
(_butter_reference, _decimate_reference) bit for bit on every instruction-set path.
"""

import numpy as np
import pytest
import scipy.signal as ss

import _sonivex

P = _sonivex.preprocessing
FS = 100e6


def signals(rows=17, cols=600, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(cols) / FS
    x = rng.standard_normal((rows, cols)) * 0.3
    x += np.sin(2 * np.pi * 5e6 * t) * np.exp(-(((t - 3e-6) / 1e-6) ** 2))
    return (x * 40).astype(np.float32)


def assert_float32_close(got, ref):
    assert got.dtype == np.float32
    assert got.shape == ref.shape
    scale = max(1.0, float(np.abs(ref).max()))
    np.testing.assert_allclose(got, ref, rtol=2e-6, atol=2e-6 * scale)


@pytest.mark.parametrize(
    "cutoff, fs", [(5e6, FS), (1e6, FS), (30e6, FS), (49e6, FS), (0.1, 1.0), (12.5, 50.0)]
)
def test_lp_matches_butter_lfilter(cutoff, fs):
    x = signals()
    b, a = ss.butter(3, cutoff, fs=fs)
    ref = ss.lfilter(b, a, x.astype(np.float64), axis=1)
    assert_float32_close(P.lp(x, cutoff, fs), ref)


@pytest.mark.parametrize(
    "lo, hi, fs",
    [(2e6, 20e6, FS), (1e6, 2e6, FS), (10e6, 45e6, FS), (0.05, 0.3, 1.0), (1.0, 24.0, 50.0)],
)
def test_bp_matches_butter_band_lfilter(lo, hi, fs):
    x = signals(seed=1)
    b, a = ss.butter(3, [lo, hi], btype="band", fs=fs)
    ref = ss.lfilter(b, a, x.astype(np.float64), axis=1)
    assert_float32_close(P.bp(x, lo, hi, fs), ref)


def test_keywords_and_shapes():
    x = signals(rows=3, cols=50)
    assert P.lp(data=x, cutoff=5e6, fs=FS).shape == (3, 50)
    assert P.bp(data=x, cutoff_low=1e6, cutoff_high=5e6, fs=FS).shape == (3, 50)
    with pytest.raises(TypeError):
        P.lp(x, 5e6)  # no defaults


LP_MSG = "butter_lowpass: cutoff must be in (0, fs/2)"
BP_MSG = "butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2"
EMPTY_MSG = "preprocessing: empty signal rows"


@pytest.mark.parametrize("cutoff", [0.0, -1.0, 50e6, 60e6])
def test_lp_rejects_cutoff(cutoff):
    with pytest.raises(ValueError) as e:
        P.lp(signals(rows=2, cols=10), cutoff, FS)
    assert str(e.value) == LP_MSG


def test_lp_accepts_cutoff_just_below_nyquist():
    cutoff = np.nextafter(FS / 2, 0)
    y = P.lp(signals(rows=2, cols=10), cutoff, FS)
    assert y.shape == (2, 10)


@pytest.mark.parametrize(
    "lo, hi", [(5e6, 5e6), (0.0, 5e6), (-1e6, 5e6), (6e6, 5e6), (1e6, 50e6), (1e6, 70e6)]
)
def test_bp_rejects_band(lo, hi):
    with pytest.raises(ValueError) as e:
        P.bp(signals(rows=2, cols=10), lo, hi, FS)
    assert str(e.value) == BP_MSG


@pytest.mark.parametrize(
    "call",
    [lambda x: P.lp(x, 5e6, FS), lambda x: P.lp(x, -1.0, FS), lambda x: P.bp(x, 2e6, 1e6, FS)],
)
def test_empty_rows_checked_first(call):
    with pytest.raises(ValueError) as e:
        call(np.zeros((3, 0), np.float32))
    assert str(e.value) == EMPTY_MSG


NAN, INF = float("nan"), float("inf")
LP_FINITE = "butter_lowpass: cutoff and fs must be finite"
BP_FINITE = "butter_bandpass: cutoff_low, cutoff_high and fs must be finite"


# A non-finite cutoff or rate designs a filter of NaN coefficients (all-NaN
# output reported as success): refused like 0 and Nyquist cutoffs.
@pytest.mark.parametrize(
    "call, message",
    [
        (lambda x: P.lp(x, NAN, FS), LP_FINITE),
        (lambda x: P.lp(x, 5e6, NAN), LP_FINITE),
        (lambda x: P.lp(x, 5e6, INF), LP_FINITE),
        (lambda x: P.lp(x, -INF, FS), LP_FINITE),
        (lambda x: P.bp(x, NAN, 5e6, FS), BP_FINITE),
        (lambda x: P.bp(x, 1e6, NAN, FS), BP_FINITE),
        (lambda x: P.bp(x, 1e6, 5e6, NAN), BP_FINITE),
        (lambda x: P.bp(x, 1e6, INF, INF), BP_FINITE),
        (lambda x: P.lp(x, 0.0, FS), "butter_lowpass: cutoff must be in (0, fs/2)"),
        (lambda x: P.bp(x, 1e6, FS / 2, FS), BP_MSG),
    ],
)
def test_non_finite_parameters_are_refused(call, message):
    with pytest.raises(ValueError) as e:
        call(signals(rows=2, cols=10))
    assert str(e.value) == message


@pytest.mark.parametrize("fn", [lambda x: P.lp(x, 5e6, FS), lambda x: P.bp(x, 1e6, 5e6, FS)])
def test_zero_rows(fn):
    y = fn(np.zeros((0, 7), np.float32))
    assert y.shape == (0, 7) and y.dtype == np.float32


def test_lp_constant_row_unit_dc_gain_and_first_sample():
    x = np.full((1, 400), 3.0, np.float32)
    b, _ = ss.butter(3, 5e6, fs=FS)
    y = P.lp(x, 5e6, FS)
    assert y[0, 0] == np.float32(b[0] * 3.0)
    np.testing.assert_allclose(y[0, -50:], 3.0, rtol=1e-6)


def test_bp_unit_gain_at_centre_frequency():
    lo, hi = 2e6, 20e6
    f0 = (FS / np.pi) * np.arctan(np.sqrt(np.tan(np.pi * lo / FS) * np.tan(np.pi * hi / FS)))
    n = 4000
    x = np.sin(2 * np.pi * f0 * np.arange(n) / FS).astype(np.float32)[None]
    y = P.bp(x, lo, hi, FS)[0, n // 2 :]
    assert abs(np.abs(y).max() - 1.0) < 2e-3


def test_impulse_response_is_causal():
    x = np.zeros((1, 200), np.float32)
    x[0, 50] = 1.0
    for y in (P.lp(x, 5e6, FS), P.bp(x, 1e6, 5e6, FS)):
        assert (y[0, :50] == 0).all()
        assert y[0, 50] != 0


@pytest.mark.parametrize("fn", [lambda x: P.lp(x, 5e6, FS), lambda x: P.bp(x, 1e6, 5e6, FS)])
def test_rows_independent_and_thread_count_invariant(fn):
    x = signals(rows=9, cols=300, seed=4)
    full = fn(x)  # 9 rows: parallel region
    assert np.array_equal(fn(x[:8]), full[:8])  # 8 rows: calling thread only
    for r in range(9):
        assert np.array_equal(fn(x[r : r + 1]), full[r : r + 1])


def test_other_dtype_and_order_converted_without_touching_input():
    x32 = signals(rows=5, cols=80)
    x64 = np.asfortranarray(x32.astype(np.float64))
    before = x64.copy()
    y = P.lp(x64, 5e6, FS)
    assert np.array_equal(x64, before)
    assert np.array_equal(y, P.lp(x32, 5e6, FS))
    z = P.bp(x64, 1e6, 5e6, FS)
    assert np.array_equal(x64, before)
    assert np.array_equal(z, P.bp(x32, 1e6, 5e6, FS))


def test_result_owns_its_buffer():
    x = signals(rows=4, cols=30)
    y = P.lp(x, 5e6, FS)
    del x
    assert y.flags.c_contiguous and y.flags.writeable and y.flags.owndata is False
    assert y.base is not None
    y[0, 0] = 1.0  # writable, independent of the input


DOCS = {
    "lp": (
        "lp(data: numpy.typing.NDArray[numpy.float32], cutoff: float, fs: float) -> "
        "numpy.typing.NDArray[numpy.float32]",
        "Butterworth low-pass filter.\n\nParameters\n----------\ndata : ndarray (float32)\n"
        "    Signals of shape (n_signals, scanlen).\ncutoff : float\n    Cutoff frequency in Hz.\n"
        "fs : float\n    Sampling rate in Hz.",
    ),
    "bp": (
        "bp(data: numpy.typing.NDArray[numpy.float32], cutoff_low: float, cutoff_high: float, "
        "fs: float) -> numpy.typing.NDArray[numpy.float32]",
        "Butterworth band-pass filter.\n\nParameters\n----------\ndata : ndarray (float32)\n"
        "    Signals of shape (n_signals, scanlen).\ncutoff_low : float\n"
        "    Lower cutoff frequency in Hz.\ncutoff_high : float\n    Upper cutoff frequency in Hz.\n"
        "fs : float\n    Sampling rate in Hz.",
    ),
}


@pytest.mark.parametrize("name", sorted(DOCS))
def test_signature_and_docstring(name):
    sig, doc = DOCS[name]
    assert getattr(P, name).__doc__ == sig + "\n\n" + doc


@pytest.fixture(params=_sonivex._simd_paths())
def simd_path(request):
    before = _sonivex._simd_path()
    _sonivex._set_simd_path(request.param)
    yield request.param
    _sonivex._set_simd_path(before)


# Row counts around the kernels' interleaving widths (2 to 16 rows at once) and the
# row-parallel threshold; lengths from the shortest a filter takes.
@pytest.mark.parametrize("rows, cols", [(1, 1), (3, 7), (13, 600), (40, 257)])
@pytest.mark.parametrize("high", [None, 9e6], ids=["lp", "bp"])
def test_iir_rows_match_the_plain_filter_bit_for_bit(simd_path, rows, cols, high):
    x = signals(rows, cols, seed=rows)
    fast = P.lp(x, 4e6, FS) if high is None else P.bp(x, 4e6, high, FS)
    assert fast.tobytes() == _sonivex._butter_reference(x, FS, 4e6, high).tobytes()


@pytest.mark.parametrize("rows, cols, q", [(1, 28, 2), (5, 100, 3), (9, 1001, 4), (17, 64, 13)])
def test_decimate_rows_match_the_plain_decimator_bit_for_bit(simd_path, rows, cols, q):
    rng = np.random.default_rng(cols)
    x = rng.integers(-128, 128, (rows, cols), dtype=np.int8)
    fast = _sonivex._decimate_rows(x, q)
    assert fast.shape == (rows, -(-cols // q))
    assert fast.tobytes() == _sonivex._decimate_reference(x, q).tobytes()


@pytest.mark.parametrize("call", [_sonivex._decimate_rows, _sonivex._decimate_reference])
def test_decimators_refuse_short_rows_and_factors_below_two(call):
    with pytest.raises(ValueError, match="decimate: input too short"):
        call(np.zeros((2, 27), np.int8), 2)
    with pytest.raises(ValueError, match="at least 2"):
        call(np.zeros((2, 100), np.int8), 1)
