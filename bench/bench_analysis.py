"""Gated C-scans: Scan.cscans over a scan in memory and one on disk, next to NumPy by hand
and to one read of the samples.

    taskset -c 2,3 ./run bench bench_analysis [--lines 2048] [--cols 2048] [--scanlen 512]

(default 2048 x 2048 A-scans of 512 int8 samples: 2 GiB). The synthetic part has a
tilted front wall, an inverted delamination echo in a third of it and a back wall.

1. In memory: cscans(peak, tof, polarity, power) over the whole A-scan against
   Scan.image("max") (one native pass over every sample: the read bandwidth) and
   against NumPy by hand in blocks of 64 Ki rows (argmax of |x|, take_along_axis,
   sign, sum of squares); the same four kinds over a 256-sample gate, fixed and
   following the front wall.
2. From the file, deferred, in fresh child processes (best of three): reading every
   block (Scan.blocks: every stored chunk inflated once, the read limit) against
   cscans of the four kinds, with the growth of the resident set from just before the
   work to its peak.

Interleaved medians (bench/common.py); the affinity and the load average are printed.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from common import interleaved_medians, machine_load

import _sonivex
import sonivex as sx

KINDS = ["peak", "tof", "polarity", "power"]
RATE_MHZ = 250.0
FRONT, DELAM, BACK = 60, 180, 380  # samples; the front wall tilts by up to 40 more


def pulse(amplitude: float) -> np.ndarray:
    """A 25 MHz Gaussian-modulated echo sampled at 250 MHz."""
    t = np.arange(-12, 13, dtype=np.float64)
    return amplitude * np.exp(-((t / 5.0) ** 2)) * np.cos(2 * np.pi * 0.1 * t)


def synthetic_part(nlines: int, cols: int, scanlen: int) -> sx.Scan:
    rng = np.random.default_rng(5)
    data = rng.integers(-3, 4, size=(nlines * cols, scanlen), dtype=np.int8)
    line, col = np.divmod(np.arange(nlines * cols), cols)
    tilt = (40 * (line / max(1, nlines - 1) + col / max(1, cols - 1)) / 2).astype(np.int64)
    delaminated = (line > nlines // 3) & (line < 2 * nlines // 3) & (col > cols // 4)
    rows = np.arange(len(data))
    for depth, amplitude, where in (
        (FRONT, 100.0, None),
        (DELAM, -50.0, delaminated),
        (BACK, 60.0, None),
    ):
        echo = np.round(pulse(amplitude)).astype(np.int8)
        positions = np.clip(depth + tilt - 12, 0, scanlen - len(echo))
        chosen = rows if where is None else rows[where]
        for k, value in enumerate(echo):
            data[chosen, positions[chosen] + k] += value
    header = sx.Header(
        nlines=nlines, cols=cols, scanlen=scanlen, sample_rate_mhz=RATE_MHZ, resolution_um=50.0
    )
    return sx.Scan(data, header)


def numpy_by_hand(scan: sx.Scan, i0: int, i1: int) -> dict[str, np.ndarray]:
    """The four images with NumPy, 64 Ki rows at a time (the whole matrix at once would
    need 4 GiB of int16 and 8 GiB of int32 besides the samples)."""
    data = scan.data
    n = len(data)
    out = {
        "peak": np.empty(n, np.int8),
        "tof": np.empty(n),
        "polarity": np.empty(n, np.int8),
        "power": np.empty(n, np.float32),
    }
    spacing = scan.sample_spacing_ns
    for a in range(0, n, 65536):
        seg = data[a : a + 65536, i0:i1]
        wide = seg.astype(np.int32)
        index = np.abs(wide).argmax(axis=1)
        peak = np.take_along_axis(seg, index[:, None], axis=1)[:, 0]
        out["peak"][a : a + len(seg)] = peak
        out["tof"][a : a + len(seg)] = scan.tzero_ns + (i0 + index) * spacing
        # cscans levels polarity (POLARITY_LEVEL when no threshold is given).
        loud = np.abs(peak.astype(np.int16)) >= sx.gates.POLARITY_LEVEL
        out["polarity"][a : a + len(seg)] = np.where(loud, np.sign(peak), 0)
        out["power"][a : a + len(seg)] = (wide * wide).sum(axis=1)
    return {k: v.reshape(scan.shape) for k, v in out.items()}


CHILD = r"""
import json, sys, time
import sonivex as sx

def status(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) / 1024

job, path = sys.argv[1], sys.argv[2]
scan = sx.open_scan(path)
gate = sx.Gate(scan.tzero_ns, scan.tzero_ns + scan.scanlen * scan.sample_spacing_ns)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
base = status("VmRSS")
t0 = time.perf_counter()
if job == "read":
    for _ in scan.blocks():
        pass
else:
    scan.cscans(gate, ["peak", "tof", "polarity", "power"])
seconds = time.perf_counter() - t0
assert not scan.loaded
print(json.dumps({"seconds": seconds, "growth_mib": status("VmHWM") - base}))
"""


def child(job: str, path: str) -> dict[str, float]:
    runs = []
    for _ in range(3):
        done = subprocess.run(
            [sys.executable, "-c", CHILD, job, path], capture_output=True, text=True, check=True
        )
        runs.append(json.loads(done.stdout))
    return min(runs, key=lambda r: r["seconds"])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--lines", type=int, default=2048)
    parser.add_argument("--cols", type=int, default=2048)
    parser.add_argument("--scanlen", type=int, default=512)
    args = parser.parse_args()
    cpus = sorted(os.sched_getaffinity(0))
    print(
        f"CPUs {cpus}, OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'default')}, "
        f"SIMD path {_sonivex._simd_path()}"
    )
    t0 = time.perf_counter()
    scan = synthetic_part(args.lines, args.cols, args.scanlen)
    size = scan.data.nbytes
    print(
        f"scan {args.lines} x {args.cols} x {args.scanlen} int8 = {size / 2**30:.2f} GiB "
        f"(made in {time.perf_counter() - t0:.1f} s); {machine_load()}"
    )

    spacing, t0_ns = scan.sample_spacing_ns, scan.tzero_ns
    whole = sx.Gate(t0_ns, t0_ns + args.scanlen * spacing)
    i0 = 100
    fixed = sx.Gate(t0_ns + i0 * spacing, t0_ns + (i0 + 256) * spacing)
    front = sx.Interface(50, search=(t0_ns, t0_ns + (FRONT + 60) * spacing), edge="peak")
    following = sx.Gate(30 * spacing, 286 * spacing, follow=front)

    ours = scan.cscans(whole, KINDS)
    theirs = numpy_by_hand(scan, 0, args.scanlen)
    for k in KINDS:
        assert np.array_equal(ours[k], theirs[k]), k
    times = interleaved_medians(
        [
            lambda: scan.image("max"),
            lambda: scan.cscans(whole, KINDS),
            lambda: numpy_by_hand(scan, 0, args.scanlen),
            lambda: scan.cscans(fixed, KINDS),
            lambda: scan.cscans(following, KINDS),
        ],
        budget=20.0,
        min_reps=3,
        max_reps=7,
    )
    read, ours_t, numpy_t, fixed_t, follow_t = times
    print(f"\nIn memory ({machine_load()})")
    print(f"{'':44}{'ms':>10}{'GB/s of samples':>18}")
    for name, t in (
        ("image('max'): one read of the samples", read),
        ("cscans(peak, tof, polarity, power)", ours_t),
        ("NumPy by hand, blocks of 64 Ki rows", numpy_t),
        ("the same four kinds, fixed 256-sample gate", fixed_t),
        ("  following the front wall", follow_t),
    ):
        print(f"{name:44}{t * 1e3:>10.1f}{size / t / 1e9:>18.2f}")
    print(
        f"cscans: {numpy_t / ours_t:.1f}x NumPy by hand, {read / ours_t:.0%} of the read "
        f"bandwidth; following gate {follow_t / fixed_t:.2f}x the fixed one"
    )

    with tempfile.TemporaryDirectory(dir=os.environ.get("SONIVEX_BENCH_DIR")) as tmp:
        path = os.path.join(tmp, "part.h5sam")
        t0 = time.perf_counter()
        scan.save(path)
        print(
            f"\nwrote {os.path.getsize(path) / 2**30:.2f} GiB file in "
            f"{time.perf_counter() - t0:.1f} s"
        )
        scan = ours = theirs = None  # the 2 GiB in memory go before the child processes start
        read_job, cscans_job = child("read", path), child("cscans", path)
        print(f"Deferred, from the file ({machine_load()}; best of three fresh processes)")
        for name, r in (
            ("every block read (chunks inflated once)", read_job),
            ("cscans(peak, tof, polarity, power)", cscans_job),
        ):
            print(
                f"{name:44}{r['seconds'] * 1e3:>10.1f} ms, resident set +"
                f"{r['growth_mib']:.0f} MiB ({r['growth_mib'] * 2**20 / size:.1%} of the samples)"
            )
        print(f"cscans: {cscans_job['seconds'] / read_job['seconds']:.2f}x the read limit")


if __name__ == "__main__":
    main()
