"""IIR filters, decimation and short-time spectra against SciPy on a (4096 x 1024) scan.

Same data and parameters on both sides; the SciPy call, the module call at the default
thread count and the module call on one thread are made in turn and the medians of
several rounds are compared (each call then finds the caches and the worker threads as
the other calls left them, as in a pipeline). Two variants: "interleaved" (each call
straight after the previous one) and "sleep" (each call after 100 ms of sleep); "scaling"
times every kernel at 1, 2, 4, 8 and 15 threads, back to back and interleaved with SciPy.

    taskset -c 2,3 ./run bench bench_filters_spectra      # as on a two-CPU machine
    ./run bench bench_filters_spectra --variants sleep
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np
import scipy.signal as ss

sys.path.insert(0, os.path.dirname(__file__))
from common import (
    cpu_busy,
    machine_load,
    print_scaling_head,
    print_thread_table,
    scaling_rows,
    synthetic_ascans,
    thread_rotation,
    wake_up_latency,
)

import _sonivex as sx

ROWS, COLS = 4096, 1024
FS_MHZ = 250.0
FS = FS_MHZ * 1e6
NPERSEG, NOVERLAP = 256, 128


VARIANTS = {"interleaved": 0.0, "sleep": 0.1, "scaling": 0.0}


def main() -> None:
    ap = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    ap.add_argument("--budget", type=float, default=3.0, help="seconds of rounds per kernel")
    ap.add_argument("--variants", nargs="+", choices=sorted(VARIANTS), default=list(VARIANTS))
    args = ap.parse_args()
    data = synthetic_ascans(ROWS, COLS, samplerate_mhz=FS_MHZ)
    header = sx.SAMHeader(
        scanspline=64, nlines=ROWS // 64, scanlen=COLS, samplerate=FS_MHZ, tzero=0, resolution=25.0
    )
    scan = sx.SAMScan.from_data(data, header)
    x32 = data.astype(np.float32)
    x64 = data.astype(np.float64)
    b_lp, a_lp = ss.butter(3, 20e6, fs=FS)
    b_bp, a_bp = ss.butter(3, [10e6, 40e6], btype="band", fs=FS)
    spectral = dict(fs=FS, window="hann", nperseg=NPERSEG, noverlap=NOVERLAP, detrend=False)

    cases = [
        (
            "lp (cutoff 20 MHz)",
            lambda: sx.preprocessing.lp(x32, 20e6, FS),
            lambda: ss.lfilter(b_lp, a_lp, x32, axis=1),
        ),
        (
            "bp (10-40 MHz)",
            lambda: sx.preprocessing.bp(x32, 10e6, 40e6, FS),
            lambda: ss.lfilter(b_bp, a_bp, x32, axis=1),
        ),
        (
            "_downsampled(4, 'decimate')",
            lambda: scan._downsampled(4, "decimate"),
            lambda: ss.decimate(x64, 4, ftype="iir", zero_phase=True, axis=1),
        ),
        (
            "psd (Welch)",
            lambda: scan.psd(NPERSEG, NOVERLAP),
            lambda: ss.welch(x32, scaling="density", axis=1, **spectral),
        ),
        (
            "power_spectrogram",
            lambda: scan.power_spectrogram(NPERSEG, NOVERLAP),
            lambda: ss.spectrogram(x32, scaling="density", mode="psd", axis=1, **spectral),
        ),
        (
            "_compute_stft",
            lambda: scan._compute_stft(NPERSEG, NOVERLAP),
            lambda: ss.stft(x32, boundary=None, padded=False, axis=1, **spectral),
        ),
    ]
    # Control: a copy on the same threads (gate over whole rows) shows what a second
    # thread gives work that moves memory on this machine.
    control = ("control: gate = a copy", lambda: sx.preprocessing.gate(x32, 0, COLS), x32.copy)
    for variant in args.variants:
        if variant == "scaling":
            print_scaling_head(
                f"\n== scaling, {ROWS} x {COLS} int8 scan, SIMD path "
                f"{getattr(sx, '_simd_path', lambda: 'n/a')()}; {cpu_busy()}"
            )
            scaling_rows(
                [(name, mod, ref, None, {"compute"}) for name, mod, ref in cases]
                + [(control[0], control[1], control[2], None, set())],
                (control[1], 2 * x32.nbytes),
                args.budget,
            )
            print(f"   {machine_load()} at the end")
            continue
        pause = VARIANTS[variant]
        print(
            f"\n== {variant}{f' ({pause * 1e3:.0f} ms sleep before every call)' if pause else ''}, "
            f"SIMD path {getattr(sx, '_simd_path', lambda: 'n/a')()}; {machine_load()}"
        )
        print(f"   {cpu_busy()}")
        print(f"   {wake_up_latency()}")
        reps = 15 if not pause else 9
        rows = [
            dict(
                name=name,
                kind={"compute"},
                times=thread_rotation(mod, ref, budget=args.budget, pause=pause, max_reps=reps),
            )
            for name, mod, ref in cases
        ]
        rows.append(
            dict(
                name=control[0],
                kind=set(),
                times=thread_rotation(
                    control[1], control[2], budget=args.budget, pause=pause, max_reps=reps
                ),
            )
        )
        print_thread_table(
            f"filters and short-time spectra, {ROWS} x {COLS} int8 scan, {variant}", rows, "scipy"
        )
        print(f"   {machine_load()} at the end")


if __name__ == "__main__":
    main()
