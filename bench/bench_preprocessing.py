"""Benchmark of the preprocessing and utils kernels against their SciPy/NumPy references.

A script, not a test. Builds a realistic (4096 x 1024) float32 matrix of ultrasonic
A-scans (Gaussian-modulated pulses plus noise, 200 MHz sampling) and a (4096 x 513)
PSD matrix, times every kernel (median of several repetitions) next to the reference
call the tests use as oracle, and prints ref/module ratios of the medians (and, as
a check on interference from other processes, of the fastest runs). For the memory-bound
kernels it also prints the achieved bandwidth (bytes read + bytes written per second)
next to a plain NumPy copy of the same matrix.

The script runs the whole table twice: once at the OpenMP runtime's default thread
count and once in a child process with OMP_NUM_THREADS=1 (and the BLAS thread
variables at 1, so the references are single-threaded too).

    ./run bench bench_preprocessing            # both tables
    python bench/bench_preprocessing.py --only # this process's thread setting only
"""
from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time

import numpy as np
import scipy.ndimage as nd
import scipy.signal as ss
import scipy.stats as st

import _sonivex

P = _sonivex.preprocessing
U = _sonivex.utils

ROWS, COLS, FS = 4096, 1024, 200e6


def make_ascans(rows=ROWS, cols=COLS, seed=0):
    """Front-wall echo plus one or two deeper echoes of a 25 MHz Gaussian pulse, plus noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(cols) / FS
    fc, width = 25e6, 60e-9
    x = rng.normal(0.0, 2.0, (rows, cols))
    for k, (lo, hi, amp) in enumerate([(0.3e-6, 0.5e-6, 90.0), (1.5e-6, 3.5e-6, 40.0), (3.5e-6, 4.8e-6, 20.0)]):
        t0 = rng.uniform(lo, hi, (rows, 1))
        a = amp * rng.uniform(0.5, 1.0, (rows, 1)) * (rng.random((rows, 1)) < (1.0 if k == 0 else 0.6))
        d = t - t0
        x += a * np.exp(-((d / width) ** 2)) * np.cos(2 * np.pi * fc * d)
    return np.clip(x, -128, 127).astype(np.float32)


def make_psd(x):
    spectrum = np.abs(np.fft.rfft(x.astype(np.float64), axis=1)) ** 2 / (FS * x.shape[1])
    return spectrum.astype(np.float32), np.fft.rfftfreq(x.shape[1], 1 / FS).astype(np.float32)


# Reference formulas (the same as the tests' oracles).
def ref_normalize(x, mode):
    x = x.astype(np.float64)
    if mode == "max":
        m = np.nanmax(np.abs(x), axis=1, keepdims=True)
        return (x / np.where(m == 0, 1, m)).astype(np.float32)
    if mode == "zscore":
        mu = x.mean(axis=1, keepdims=True)
        sd = x.std(axis=1, keepdims=True)
        return ((x - mu) / np.where(sd == 0, 1, sd)).astype(np.float32)
    lo = np.nanmin(x, axis=1, keepdims=True)
    r = np.nanmax(x, axis=1, keepdims=True) - lo
    return ((x - lo) / np.where(r == 0, 1, r)).astype(np.float32)


def ref_entropy(p, base=2.0):
    p = p.astype(np.float64)
    s = p.sum(axis=1, keepdims=True)
    with np.errstate(divide="ignore", invalid="ignore"):
        q = p / s
        terms = np.where(q > 0, q * np.log(np.where(q > 0, q, 1)), 0.0)
    return np.where(s[:, 0] == 0, 0.0, -terms.sum(axis=1) / np.log(base))


def ref_flatness(p):
    p = p.astype(np.float64)
    a = p.mean(axis=1)
    return np.where(a == 0, 0.0, np.exp(np.log(p + 1e-10).mean(axis=1)) / np.where(a == 0, 1, a))


def ref_centroid(f, p):
    s = p.astype(np.float64).sum(axis=1)
    t = (p * f).astype(np.float64).sum(axis=1)
    return np.where(s == 0, 0.0, t / np.where(s == 0, 1, s))


def ref_energy_ratio(f, p, fc):
    p = p.astype(np.float64)
    up = f.astype(np.float64) >= fc
    u, b = p[:, up].sum(axis=1), p[:, ~up].sum(axis=1)
    return np.where(b == 0, 0.0, u / np.where(b == 0, 1, b))


def timeit(fn, budget=2.0, min_reps=3, max_reps=15):
    """(median, minimum) wall time of fn() in seconds (one untimed warm-up call)."""
    fn()
    times = []
    start = time.perf_counter()
    while len(times) < max_reps and (len(times) < min_reps or time.perf_counter() - start < budget):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return float(np.median(times)), float(np.min(times))


def cases(x, psd, freqs):
    f64 = lambda a: a.astype(np.float64)  # noqa: E731
    b_lp, a_lp = ss.butter(3, 40e6, fs=FS)
    b_bp, a_bp = ss.butter(3, [15e6, 40e6], btype="band", fs=FS)
    nbytes = x.nbytes
    mat = 2 * nbytes  # read the matrix, write one of the same size
    # (name, module call, reference call or None, bytes moved or None)
    yield "lp", lambda: P.lp(x, 40e6, FS), lambda: ss.lfilter(b_lp, a_lp, f64(x), axis=1), None
    yield "bp", lambda: P.bp(x, 15e6, 40e6, FS), lambda: ss.lfilter(b_bp, a_bp, f64(x), axis=1), None
    yield ("savgol (5, 2)", lambda: P.savgol(x, 5, 2),
           lambda: ss.savgol_filter(f64(x), 5, 2, axis=1, mode="interp"), None)
    yield ("savgol (31, 3)", lambda: P.savgol(x, 31, 3),
           lambda: ss.savgol_filter(f64(x), 31, 3, axis=1, mode="interp"), None)
    for k in (5, 31):
        yield (f"medfilt K={k}", lambda k=k: P.medfilt(x, k),
               lambda k=k: nd.median_filter(x, size=(1, k), mode="mirror"), None)
        yield (f"  vs signal.medfilt K={k}", lambda k=k: P.medfilt(x, k),
               lambda k=k: ss.medfilt(x, (1, k)), None)
    for w in (5, 31):
        yield (f"moving_average w={w}", lambda w=w: P.moving_average(x, w),
               lambda w=w: nd.convolve1d(f64(x), np.full(w, 1.0 / w), axis=1, mode="constant"), mat)
    yield "detrend", lambda: P.detrend(x), lambda: ss.detrend(f64(x), axis=1, type="linear"), mat
    for mode in ("max", "zscore", "minmax"):
        yield (f"normalize {mode}", lambda m=mode: P.normalize(x, m),
               lambda m=mode: ref_normalize(x, m), mat)
    yield "gate [100:900]", lambda: P.gate(x, 100, 900), lambda: x[:, 100:900].copy(), (ROWS * 800 * 4) * 2
    yield "envelope", lambda: P.envelope(x), lambda: np.abs(ss.hilbert(f64(x), axis=1)), None
    yield ("  vs hilbert(float32)", lambda: P.envelope(x),
           lambda: np.abs(ss.hilbert(x, axis=1)), None)
    yield ("kurt", lambda: U.kurt(x),
           lambda: st.kurtosis(f64(x), axis=1, fisher=False, bias=True), nbytes + 8 * ROWS)
    pbytes = psd.nbytes + 8 * ROWS
    yield "spectral_entropy", lambda: U.spectral_entropy(psd), lambda: ref_entropy(psd), pbytes
    yield "spectral_flatness", lambda: U.spectral_flatness(psd), lambda: ref_flatness(psd), pbytes
    yield ("spectral_centroid", lambda: U.spectral_centroid(freqs, psd),
           lambda: ref_centroid(freqs, psd), pbytes)
    yield ("spectral_energy_ratio", lambda: U.spectral_energy_ratio(freqs, psd, 30e6),
           lambda: ref_energy_ratio(freqs, psd, 30e6), pbytes)


def run_table(budget):
    x = make_ascans()
    psd, freqs = make_psd(x)
    copy_t = timeit(lambda: x.copy(), budget)[0]
    copy_bw = 2 * x.nbytes / copy_t / 1e9
    threads = os.environ.get("OMP_NUM_THREADS", "default")
    print(f"\n== OMP_NUM_THREADS={threads}: data ({ROWS} x {COLS}) float32, PSD ({ROWS} x {psd.shape[1]})")
    print(f"   NumPy copy of the matrix: {copy_t * 1e3:.2f} ms = {copy_bw:.1f} GB/s (read + write)")
    # Another process busy on a core distorts the multi-threaded figures: say so.
    print(f"   load average at start: {os.getloadavg()[0]:.2f} on {os.cpu_count()} CPUs")
    head = (f"{'kernel':<26}{'module ms':>10}{'ref ms':>10}{'ref/module':>11}"
            f"{'(min/min)':>10}{'GB/s':>7}{'copy GB/s':>10}")
    print(head)
    print("-" * len(head))
    for name, mod, ref, nbytes in cases(x, psd, freqs):
        tm, tm_min = timeit(mod, budget)
        tr, tr_min = timeit(ref, budget, min_reps=1 if "signal.medfilt" in name else 3)
        bw = f"{nbytes / tm / 1e9:7.1f}{copy_bw:10.1f}" if nbytes else ""
        print(f"{name:<26}{tm * 1e3:10.2f}{tr * 1e3:10.2f}{tr / tm:10.2f}x{tr_min / tm_min:9.2f}x{bw}",
              flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--only", action="store_true", help="run one table with this process's thread setting")
    ap.add_argument("--budget", type=float, default=1.5, help="seconds of repetitions per timing")
    args = ap.parse_args()
    run_table(args.budget)
    if args.only:
        return
    env = dict(os.environ)
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[var] = "1"
    sys.stdout.flush()
    subprocess.run([sys.executable, __file__, "--only", "--budget", str(args.budget)], env=env, check=True)


if __name__ == "__main__":
    main()
