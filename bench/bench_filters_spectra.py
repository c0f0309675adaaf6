"""IIR filters, decimation and short-time spectra against SciPy on a (4096 x 1024) scan.

Prints one table at the default thread count and one with OMP_NUM_THREADS=1
(the script re-runs itself). Same data and parameters on both sides; the module
call and the SciPy call are made in turn and the medians of several rounds are
compared (each call then finds the caches as the other left them, as in a
pipeline).
"""
from __future__ import annotations

import os
import sys

import numpy as np
import scipy.signal as ss

sys.path.insert(0, os.path.dirname(__file__))
from common import (interleaved_medians, machine_load, print_table, rerun_single_threaded,  # noqa: E402
                    synthetic_ascans, wake_up_latency)

import _sonivex as sx  # noqa: E402

ROWS, COLS = 4096, 1024
FS_MHZ = 250.0
FS = FS_MHZ * 1e6
NPERSEG, NOVERLAP = 256, 128


def main() -> None:
    data = synthetic_ascans(ROWS, COLS, samplerate_mhz=FS_MHZ)
    header = sx.SAMHeader(scanspline=64, nlines=ROWS // 64, scanlen=COLS, samplerate=FS_MHZ,
                          tzero=0, resolution=25.0)
    scan = sx.SAMScan.from_data(data, header)
    x32 = data.astype(np.float32)
    x64 = data.astype(np.float64)
    b_lp, a_lp = ss.butter(3, 20e6, fs=FS)
    b_bp, a_bp = ss.butter(3, [10e6, 40e6], btype="band", fs=FS)
    spectral = dict(fs=FS, window="hann", nperseg=NPERSEG, noverlap=NOVERLAP, detrend=False)

    cases = [
        ("lp (cutoff 20 MHz)", lambda: sx.preprocessing.lp(x32, 20e6, FS),
         lambda: ss.lfilter(b_lp, a_lp, x32, axis=1)),
        ("bp (10-40 MHz)", lambda: sx.preprocessing.bp(x32, 10e6, 40e6, FS),
         lambda: ss.lfilter(b_bp, a_bp, x32, axis=1)),
        ("_downsampled(4, 'decimate')", lambda: scan._downsampled(4, "decimate"),
         lambda: ss.decimate(x64, 4, ftype="iir", zero_phase=True, axis=1)),
        ("psd (Welch)", lambda: scan.psd(NPERSEG, NOVERLAP),
         lambda: ss.welch(x32, scaling="density", axis=1, **spectral)),
        ("power_spectrogram", lambda: scan.power_spectrogram(NPERSEG, NOVERLAP),
         lambda: ss.spectrogram(x32, scaling="density", mode="psd", axis=1, **spectral)),
        ("_compute_stft", lambda: scan._compute_stft(NPERSEG, NOVERLAP),
         lambda: ss.stft(x32, boundary=None, padded=False, axis=1, **spectral)),
    ]
    print(f"\nSIMD path {getattr(sx, '_simd_path', lambda: 'n/a')()}; {machine_load()}")
    print(wake_up_latency())
    rows = [(name, *interleaved_medians([mod, ref], budget=3.0, min_reps=5, max_reps=15))
            for name, mod, ref in cases]
    print_table(f"filters and short-time spectra, {ROWS} x {COLS} int8 scan", rows, "scipy")
    print(f"{machine_load()} at the end")


if __name__ == "__main__":
    main()
    rerun_single_threaded(__file__)
