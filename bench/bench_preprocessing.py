"""Benchmark of the preprocessing and utils kernels against their SciPy/NumPy references.

A script, not a test. Builds a realistic (4096 x 1024) float32 matrix of ultrasonic
A-scans (Gaussian-modulated pulses plus noise, 200 MHz sampling) and a (4096 x 513)
PSD matrix (and the same A-scans as an int8 scan for the C-scan image), and times every kernel next to the SciPy/NumPy call a user would otherwise
write on the same float32 data, next to a NumPy copy of the same matrix, and next to
itself on one thread. The four are called in turn (reference, module at the default
thread count, copy, module on one thread, reference, ...) and the medians compared,
so that each call finds the caches, the allocator and the worker threads as a
pipeline leaves them; a kernel timed warm in a tight loop looks several times faster
than it runs in practice. For the memory-bound kernels it also prints the achieved
bandwidth (bytes read + bytes written per second) as a share of the copy's.

Two variants: "interleaved" (each call straight after the previous one) and
"sleep" (each call after 100 ms of sleep, as in a notebook or a loop waiting for
data). The references run with the BLAS thread variables at 1 (these SciPy and NumPy
calls are single-threaded anyway). Run it pinned to two CPUs for the figures of a
two-CPU machine (the default thread count follows the CPUs the process may use):

    taskset -c 2,3 ./run bench bench_preprocessing               # both variants
    ./run bench bench_preprocessing normalize savgol             # only kernels whose name contains these
    ./run bench bench_preprocessing --variants sleep --budget 4
"""

from __future__ import annotations

import argparse
import os
import sys

for _var in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np
import scipy.ndimage as nd
import scipy.signal as ss
import scipy.stats as st

import _sonivex

sys.path.insert(0, os.path.dirname(__file__))
from common import (
    cpu_busy,
    machine_load,
    print_scaling_head,
    print_thread_table,
    scaling_rows,
    thread_rotation,
    wake_up_latency,
)

P = _sonivex.preprocessing
U = _sonivex.utils

ROWS, COLS, FS = 4096, 1024, 200e6


def make_ascans(rows=ROWS, cols=COLS, seed=0):
    """Front-wall echo plus one or two deeper echoes of a 25 MHz Gaussian pulse, plus noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(cols) / FS
    fc, width = 25e6, 60e-9
    x = rng.normal(0.0, 2.0, (rows, cols))
    for k, (lo, hi, amp) in enumerate(
        [(0.3e-6, 0.5e-6, 90.0), (1.5e-6, 3.5e-6, 40.0), (3.5e-6, 4.8e-6, 20.0)]
    ):
        t0 = rng.uniform(lo, hi, (rows, 1))
        a = (
            amp
            * rng.uniform(0.5, 1.0, (rows, 1))
            * (rng.random((rows, 1)) < (1.0 if k == 0 else 0.6))
        )
        d = t - t0
        x += a * np.exp(-((d / width) ** 2)) * np.cos(2 * np.pi * fc * d)
    return np.clip(x, -128, 127).astype(np.float32)


def make_psd(x):
    spectrum = np.abs(np.fft.rfft(x.astype(np.float64), axis=1)) ** 2 / (FS * x.shape[1])
    return spectrum.astype(np.float32), np.fft.rfftfreq(x.shape[1], 1 / FS).astype(np.float32)


# Reference formulas (the same as the tests' oracles).
def ref_normalize(x, mode):
    """Per-row NumPy on the float32 matrix, as a user would write it."""
    if mode == "max":
        m = np.abs(x).max(axis=1, keepdims=True)
        return x / np.where(m == 0, 1, m)
    if mode == "zscore":
        sd = x.std(axis=1, keepdims=True)
        return (x - x.mean(axis=1, keepdims=True)) / np.where(sd == 0, 1, sd)
    lo = x.min(axis=1, keepdims=True)
    r = x.max(axis=1, keepdims=True) - lo
    return (x - lo) / np.where(r == 0, 1, r)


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


COMPUTE, MEMORY = {"compute"}, {"memory"}


def cases(x, psd, freqs, scan):
    """(name, module call, reference call, bytes the kernel must move or None, kind).

    The references are the calls a user would otherwise write, on the same float32
    data (SciPy and NumPy keep float32 where they can). `kind` says which goals apply:
    compute-bound kernels must gain from a second thread, memory-bound ones must come
    close to a copy's bandwidth."""
    b_lp, a_lp = ss.butter(3, 40e6, fs=FS)
    b_bp, a_bp = ss.butter(3, [15e6, 40e6], btype="band", fs=FS)
    nbytes = x.nbytes
    mat = 2 * nbytes  # read the matrix, write one of the same size
    yield "lp", lambda: P.lp(x, 40e6, FS), lambda: ss.lfilter(b_lp, a_lp, x, axis=1), None, COMPUTE
    yield (
        "bp",
        lambda: P.bp(x, 15e6, 40e6, FS),
        lambda: ss.lfilter(b_bp, a_bp, x, axis=1),
        None,
        COMPUTE,
    )
    for w, p in ((5, 2), (11, 3), (31, 3)):
        yield (
            f"savgol ({w}, {p})",
            lambda w=w, p=p: P.savgol(x, w, p),
            lambda w=w, p=p: ss.savgol_filter(x, w, p, axis=1, mode="interp"),
            None,
            COMPUTE,
        )
    for k in (5, 31):
        yield (
            f"medfilt K={k}",
            lambda k=k: P.medfilt(x, k),
            lambda k=k: nd.median_filter(x, size=(1, k), mode="mirror"),
            None,
            COMPUTE,
        )
    for w in (5, 9, 31):
        box = np.full(w, 1.0 / w, dtype=np.float32)
        yield (
            f"moving_average w={w}",
            lambda w=w: P.moving_average(x, w),
            lambda box=box: nd.convolve1d(x, box, axis=1, mode="constant"),
            mat,
            MEMORY if w == 9 else set(),
        )
    yield "detrend", lambda: P.detrend(x), lambda: ss.detrend(x, axis=1, type="linear"), mat, MEMORY
    for mode in ("max", "zscore", "minmax"):
        yield (
            f"normalize {mode}",
            lambda m=mode: P.normalize(x, m),
            lambda m=mode: ref_normalize(x, m),
            mat,
            MEMORY,
        )
    yield (
        "gate [100:900]",
        lambda: P.gate(x, 100, 900),
        lambda: x[:, 100:900].copy(),
        (ROWS * 800 * 4) * 2,
        MEMORY,
    )
    yield "envelope", lambda: P.envelope(x), lambda: np.abs(ss.hilbert(x, axis=1)), None, COMPUTE
    yield (
        "kurt",
        lambda: U.kurt(x),
        lambda: st.kurtosis(x, axis=1, fisher=False, bias=True),
        nbytes + 8 * ROWS,
        COMPUTE | MEMORY,
    )
    samples = scan.data
    yield (
        "image absmax (int8)",
        lambda: scan.image("absmax"),
        lambda: np.minimum(np.abs(samples.astype(np.int16)).max(axis=1), 127).astype(np.int8),
        samples.nbytes + ROWS,
        MEMORY,
    )
    pbytes = psd.nbytes + 8 * ROWS
    yield (
        "spectral_entropy",
        lambda: U.spectral_entropy(psd),
        lambda: ref_entropy(psd),
        pbytes,
        set(),
    )
    yield (
        "spectral_flatness",
        lambda: U.spectral_flatness(psd),
        lambda: ref_flatness(psd),
        pbytes,
        set(),
    )
    yield (
        "spectral_centroid",
        lambda: U.spectral_centroid(freqs, psd),
        lambda: ref_centroid(freqs, psd),
        pbytes,
        set(),
    )
    yield (
        "spectral_energy_ratio",
        lambda: U.spectral_energy_ratio(freqs, psd, 30e6),
        lambda: ref_energy_ratio(freqs, psd, 30e6),
        pbytes,
        set(),
    )


VARIANTS = {"interleaved": 0.0, "sleep": 0.1, "scaling": 0.0}


def inputs():
    x = make_ascans()
    psd, freqs = make_psd(x)
    header = _sonivex.SAMHeader(
        scanspline=64,
        nlines=ROWS // 64,
        scanlen=COLS,
        samplerate=FS / 1e6,
        tzero=0,
        resolution=25.0,
    )
    scan = _sonivex.SAMScan.from_data(np.clip(np.round(x), -128, 127).astype(np.int8), header)
    return x, psd, freqs, scan


def run_scaling(budget, only=None):
    """Every kernel at 1, 2, 4, 8 and 15 threads (up to the CPUs), tight and interleaved."""
    x, psd, freqs, scan = inputs()
    print_scaling_head(
        f"\n== scaling, SIMD path {getattr(_sonivex, '_simd_path', lambda: 'n/a')()}: "
        f"({ROWS} x {COLS}) float32; {cpu_busy()}"
    )
    copy = (lambda: P.gate(x, 0, COLS), 2 * x.nbytes)
    chosen = [c for c in cases(x, psd, freqs, scan) if not only or any(o in c[0] for o in only)]
    chosen.append(("copy (gate 0:cols)", copy[0], x.copy, None, set()))
    scaling_rows(chosen, copy, budget)
    print(f"   {machine_load()} at the end")


def run_table(variant, budget, only=None):
    if variant == "scaling":
        run_scaling(budget, only)
        return
    x, psd, freqs, scan = inputs()
    pause = VARIANTS[variant]
    path = getattr(_sonivex, "_simd_path", lambda: "n/a")()
    print(
        f"\n== {variant}{f' ({pause * 1e3:.0f} ms sleep before every call)' if pause else ''}, "
        f"SIMD path {path}: data ({ROWS} x {COLS}) float32 ({x.nbytes / 2**20:.0f} MiB), "
        f"PSD ({ROWS} x {psd.shape[1]}); {machine_load()}"
    )
    print(f"   {cpu_busy()}")
    print(f"   {wake_up_latency()}")
    print(
        "   medians of reference, module (default threads), NumPy copy of the matrix, module "
        "(1 thread) called in turn; 'of copy' = module bandwidth at the default thread count / "
        "copy bandwidth"
    )
    rows = []
    for name, mod, ref, nbytes, kind in cases(x, psd, freqs, scan):
        if only and not any(o in name for o in only):
            continue
        copy_src = (
            psd if name.startswith("spectral") else scan.data if name.startswith("image") else x
        )
        times = thread_rotation(
            mod, ref, copy_src.copy, budget, pause=pause, max_reps=25 if not pause else 9
        )
        rows.append(
            dict(name=name, times=times, kind=kind, nbytes=nbytes, copy_bytes=2 * copy_src.nbytes)
        )
    print_thread_table(f"preprocessing kernels, {variant}", rows, "ref")
    print(f"   {machine_load()} at the end")


def main():
    ap = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    ap.add_argument("--budget", type=float, default=2.0, help="seconds of repetitions per kernel")
    ap.add_argument("--variants", nargs="+", choices=sorted(VARIANTS), default=list(VARIANTS))
    ap.add_argument("kernels", nargs="*", help="only the kernels whose name contains one of these")
    args = ap.parse_args()
    for variant in args.variants:
        run_table(variant, args.budget, args.kernels)


if __name__ == "__main__":
    main()
