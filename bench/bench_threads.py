"""Several Python threads calling kernels at once, as a ThreadPoolExecutor, Dask's threaded
scheduler or the viewer's workers do (the kernels release the interpreter lock; the methods of scans keep it and are left out).

For each kernel and k = 2, 4, 8 and 15 Python threads (up to the CPUs): the wall time of k calls made at once
(k threads of one ThreadPoolExecutor, one call each) next to the same k calls made one
after the other by one thread, the two taking turns; medians of several rounds. The
calls share one pool of worker threads, so k callers on T threads keep T threads busy
instead of k x T: the calls at once should take no longer than the calls in a row. The
table also gives the most worker threads seen alive while the callers ran (the
calling threads not counted; at most the thread count minus one).

Two variants: "tight" (the calls alone) and "interleaved" (each call preceded, on its
own Python thread, by NumPy work on the same matrix, as a pipeline alternates them; the
NumPy work is part of every figure, on both sides of the ratio).

    taskset -c 2,3 ./run bench bench_threads      # as on a two-CPU machine
    ./run bench bench_threads --budget 4 bandpass
    ./run bench bench_threads --variants interleaved
"""

from __future__ import annotations

import argparse
import os
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import _sonivex as sx

sys.path.insert(0, os.path.dirname(__file__))
from common import cpu_busy, interleaved_medians, machine_load, synthetic_ascans

ROWS, COLS, FS_MHZ = 4096, 1024, 250.0


def workers_alive() -> int:
    count = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                count += f.read().startswith("sonivex-")
        except FileNotFoundError:
            pass
    return count


def kernels(interleaved=False):
    data = synthetic_ascans(ROWS, COLS, samplerate_mhz=FS_MHZ)
    x = data.astype(np.float32)
    spectrum = np.abs(np.fft.rfft(x, axis=1)).astype(np.float32) ** 2
    fs = FS_MHZ * 1e6
    calls = {
        "bandpass": lambda: sx.preprocessing.bp(x, 10e6, 40e6, fs),
        "savgol (11, 3)": lambda: sx.preprocessing.savgol(x, 11, 3),
        "envelope": lambda: sx.preprocessing.envelope(x),
        "medfilt K=5": lambda: sx.preprocessing.medfilt(x, 5),
        "normalize zscore": lambda: sx.preprocessing.normalize(x, "zscore"),
        "kurt": lambda: sx.utils.kurt(x),
        "spectral_flatness": lambda: sx.utils.spectral_flatness(spectrum),
        "gated images": lambda: sx.utils._gated_images(data, 100, 900),
    }
    if not interleaved:
        return calls

    def after_numpy(fn):
        def call():
            np.abs(x).max(axis=1)  # the NumPy step of a pipeline, on the same matrix
            return fn()

        return call

    return {name: after_numpy(fn) for name, fn in calls.items()}


def main() -> None:
    ap = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    ap.add_argument("--budget", type=float, default=2.0, help="seconds of rounds per kernel and k")
    ap.add_argument(
        "--variants", nargs="+", choices=["tight", "interleaved"], default=["tight", "interleaved"]
    )
    ap.add_argument("kernels", nargs="*", help="only the kernels whose name contains one of these")
    args = ap.parse_args()
    for variant in args.variants:
        run(args, variant == "interleaved")


def run(args, interleaved: bool) -> None:
    print(
        f"\n== {'interleaved with NumPy' if interleaved else 'tight'}: "
        f"{sx._num_threads()} threads per call; {machine_load()}"
    )
    print(cpu_busy())
    cpus = len(os.sched_getaffinity(0))
    ks = tuple(k for k in (2, 4, 8, 15) if k <= max(cpus, 2))
    head = (
        f"{'kernel':<20}{'1 call ms':>10}"
        + "".join(f"{f'{k} in a row':>12}{f'{k} at once':>11}{'ratio':>7}" for k in ks)
        + f"{'workers':>9}"
    )
    print(head)
    print("-" * len(head))
    pools = {k: ThreadPoolExecutor(max_workers=k) for k in ks}
    try:
        for name, fn in kernels(interleaved).items():
            if args.kernels and not any(o in name for o in args.kernels):
                continue
            seen, stop = [0], threading.Event()

            def watch():
                while not stop.is_set():
                    seen[0] = max(seen[0], workers_alive())
                    stop.wait(0.001)

            watcher = threading.Thread(target=watch)
            watcher.start()
            try:
                line = ""
                single = None
                for k in ks:

                    def in_a_row(k=k):
                        for _ in range(k):
                            fn()

                    def at_once(k=k):
                        list(pools[k].map(lambda _: fn(), range(k)))

                    one, row, together = interleaved_medians([fn, in_a_row, at_once], args.budget)
                    single = one if single is None else min(single, one)
                    line += f"{row * 1e3:>12.1f}{together * 1e3:>11.1f}{together / row:>7.2f}"
            finally:
                stop.set()
                watcher.join()
            print(f"{name:<20}{single * 1e3:>10.1f}{line}{seen[0]:>9}", flush=True)
    finally:
        for pool in pools.values():
            pool.shutdown()
    print(
        f"ratio = at once / in a row (1.0: the same work in the same time); {machine_load()} at the end"
    )


if __name__ == "__main__":
    main()
