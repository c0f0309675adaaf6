"""Short-time spectra of scans against SciPy.

Reference calls (fs in Hz = samplerate MHz * 1e6, periodic Hann window, no
detrending, no boundary extension or padding, one-sided):
  _compute_stft     -> scipy.signal.stft(x, fs, 'hann', nperseg, noverlap, detrend=False,
                                         boundary=None, padded=False)   (window-sum scaling)
                       with the time axis shifted by tzero * 1e-9 s
  psd               -> scipy.signal.welch(..., scaling='density', average='mean')
  power_spectrogram -> scipy.signal.spectrogram(..., scaling='density', mode='psd')
"""

import os
import subprocess
import sys

import h5py
import numpy as np
import pytest
import scipy.signal as ss

import _sonivex as sx

FS_MHZ = 100.0
FS = FS_MHZ * 1e6


def make_scan(rows, cols, rng, tzero=0, samplerate=FS_MHZ):
    data = rng.integers(-128, 128, size=(rows, cols), dtype=np.int8)
    header = sx.SAMHeader(
        scanspline=rows, nlines=1, scanlen=cols, samplerate=samplerate, tzero=tzero, resolution=10.0
    )
    return sx.SAMScan.from_data(data, header), data.astype(np.float64)


def close(ours, ref, rtol=2e-5):
    scale = max(float(np.max(np.abs(ref))), 1e-30)
    np.testing.assert_allclose(ours, ref, rtol=0, atol=rtol * scale)


@pytest.mark.parametrize(
    "nperseg, noverlap, cols",
    [(256, 128, 1000), (255, 100, 700), (64, 0, 300), (300, 299, 301), (1, 0, 37), (2, 1, 37)],
)  # a one-sample window is 1, not Hann's 0
def test_matches_scipy(nperseg, noverlap, cols, rng):
    scan, x = make_scan(5, cols, rng, tzero=1500)
    common = dict(fs=FS, window="hann", nperseg=nperseg, noverlap=noverlap, detrend=False, axis=1)

    f, t, z = scan._compute_stft(nperseg, noverlap)
    rf, rt, rz = ss.stft(x, boundary=None, padded=False, **common)
    assert (f.dtype, t.dtype, z.dtype) == (np.float32, np.float32, np.complex64)
    assert (
        z.shape == rz.shape == (5, nperseg // 2 + 1, (cols - nperseg) // (nperseg - noverlap) + 1)
    )
    close(f, rf)
    np.testing.assert_allclose(t, (rt + 1500e-9).astype(np.float32), rtol=1e-6)
    close(z, rz)

    f, p = scan.psd(nperseg=nperseg, noverlap=noverlap)
    rf, rp = ss.welch(x, scaling="density", **common)
    assert p.dtype == np.float32 and p.shape == rp.shape
    close(p, rp)

    f, t, s = scan.power_spectrogram(nperseg, noverlap)
    rf, rt, rs = ss.spectrogram(x, scaling="density", mode="psd", **common)
    assert s.dtype == np.float32 and s.shape == rs.shape
    np.testing.assert_allclose(t, rt.astype(np.float32), rtol=1e-6)  # no tzero shift here
    close(s, rs)


def test_axes_with_defaults(rng):
    scan, _ = make_scan(2, 1000, rng)
    f, t, z = scan._compute_stft()
    assert len(f) == 129 and len(t) == 6 and z.shape == (2, 129, 6)
    dt = 1e-6 / FS_MHZ
    np.testing.assert_allclose(t, (128 + 128 * np.arange(6)) * dt, rtol=1e-6)
    assert f[0] == 0 and f[1] == np.float32(FS / 256)


def test_constant_scan_stft_is_the_constant(rng):
    data = np.full((3, 512), 40, dtype=np.int8)
    scan = sx.SAMScan.from_data(data, sx.SAMHeader(3, 1, 512, 50.0, 0, 1.0))
    _, _, z = scan._compute_stft(128, 64)
    np.testing.assert_allclose(z[:, 0, :].real, 40, rtol=1e-5)


@pytest.mark.parametrize(
    "method, kernel",
    [("_compute_stft", "stft"), ("psd", "welch_psd"), ("power_spectrogram", "spectrogram_psd")],
)
def test_errors(method, kernel, rng):
    scan, _ = make_scan(2, 256, rng)
    fn = getattr(scan, method)
    with pytest.raises(ValueError, match=f"^{kernel}: invalid nperseg/noverlap$"):
        fn(64, 64)
    with pytest.raises(ValueError, match=f"^{kernel}: invalid nperseg/noverlap$"):
        fn(0, 0)
    with pytest.raises(
        ValueError, match=f"^{kernel}: nperseg cannot be greater than the length of the signals\\.$"
    ):
        fn(257, 0)
    with pytest.raises(TypeError):
        fn(-1, 0)
    assert len(fn(256, 0)[-1].shape) >= 2  # nperseg equal to the row length is one frame


# Frequencies in Hz need a positive, finite rate; the header can say otherwise.
@pytest.mark.parametrize("samplerate", [0.0, -100.0, float("nan"), float("inf"), -0.0])
@pytest.mark.parametrize(
    "method, kernel",
    [("_compute_stft", "stft"), ("psd", "welch_psd"), ("power_spectrogram", "spectrogram_psd")],
)
def test_samplerate_must_be_positive_and_finite(method, kernel, samplerate, rng):
    scan, _ = make_scan(2, 256, rng, samplerate=samplerate)
    with pytest.raises(ValueError) as e:
        getattr(scan, method)(64, 32)
    assert (
        str(e.value) == f"{kernel}: samplerate must be positive and finite, got {samplerate:g} MHz"
    )
    scan.header.samplerate = 1e-3  # small but valid
    assert np.isfinite(getattr(scan, method)(64, 32)[0]).all()


def test_zero_rows_and_many_rows(rng, tmp_path):
    # A scan without A-scans can only come from a file (labels cannot be empty).
    path = tmp_path / "empty.h5sam"
    with h5py.File(path, "w") as f:
        g = f.create_group("header")
        for name, value in dict(scanspline=0, nlines=0, scanlen=300, samplerate=10.0).items():
            g.attrs[name] = value
        f.create_dataset("data", data=np.zeros((0, 300), np.int8))
        f.create_dataset("labels", data=np.array([0], np.int8))
    empty = sx.SAMScan(str(path))
    f, t, z = empty._compute_stft(100, 50)
    assert z.shape == (0, 51, 5)
    assert empty.psd(100, 50)[1].shape == (0, 51)
    scan, x = make_scan(600, 256, rng)  # more than one batch of rows
    _, p = scan.psd(64, 32)
    _, rp = ss.welch(x, fs=FS, window="hann", nperseg=64, noverlap=32, detrend=False, axis=1)
    close(p, rp)


def test_thread_count_does_not_change_results(tmp_path):
    code = (
        "import numpy as np, _sonivex as sx\n"
        "rng = np.random.default_rng(1)\n"
        "d = rng.integers(-128, 128, size=(37, 700), dtype=np.int8)\n"
        "s = sx.SAMScan.from_data(d, sx.SAMHeader(37, 1, 700, 80.0, 5, 1.0))\n"
        "out = [s._compute_stft(128, 32)[2], s.psd(100, 10)[1], s.power_spectrogram(64, 0)[2]]\n"
        "import sys; sys.stdout.buffer.write(b''.join(a.tobytes() for a in out))\n"
    )
    runs = [
        subprocess.run(
            [sys.executable, "-c", code],
            capture_output=True,
            check=True,
            env=dict(os.environ, OMP_NUM_THREADS=n),
        ).stdout
        for n in ("1", "2", "3")
    ]
    assert runs[0] == runs[1] == runs[2]
