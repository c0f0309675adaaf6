"""Shared helpers of the benchmark scripts: realistic synthetic A-scans and timing."""
from __future__ import annotations

import os
import statistics
import subprocess
import sys
import time

import numpy as np


def synthetic_ascans(rows: int, cols: int, seed: int = 7, samplerate_mhz: float = 250.0) -> np.ndarray:
    """int8 A-scans: front- and back-wall echoes and a defect echo as Gaussian-modulated
    pulses with per-position depth variation and noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(cols, dtype=np.float64)
    f0 = 25.0 / samplerate_mhz  # 25 MHz transducer, cycles per sample
    out = np.empty((rows, cols), dtype=np.float64)
    front = 0.12 * cols + rng.normal(0, 2.0, rows)
    back = 0.70 * cols + rng.normal(0, 4.0, rows)
    defect = rng.random(rows) < 0.1
    for start in range(0, rows, 4096):
        sl = slice(start, min(rows, start + 4096))
        tt = t[None, :]
        sig = 100 * np.exp(-((tt - front[sl, None]) / 6.0) ** 2) * np.cos(2 * np.pi * f0 * (tt - front[sl, None]))
        sig += 60 * np.exp(-((tt - back[sl, None]) / 8.0) ** 2) * np.cos(2 * np.pi * f0 * (tt - back[sl, None]))
        d = defect[sl, None] * 45 * np.exp(-((tt - 0.4 * cols) / 6.0) ** 2) * np.cos(2 * np.pi * f0 * tt)
        out[sl] = sig + d + rng.normal(0, 3.0, (sl.stop - sl.start, cols))
    return np.clip(np.round(out), -128, 127).astype(np.int8)


def interleaved_medians(fns, budget: float = 2.0, min_reps: int = 5, max_reps: int = 25) -> list[float]:
    """Median wall time of each function, the functions called in turn (a, b, c, a, b, c, ...).

    This is how a pipeline runs: every call finds the caches and the allocator in the
    state the other calls left them, so neither side is timed warm in a tight loop.
    One untimed round first; then rounds until `min_reps` and `budget` seconds
    (or `max_reps`) are reached."""
    for fn in fns:
        fn()
    times: list[list[float]] = [[] for _ in fns]
    start = time.perf_counter()
    while len(times[0]) < max_reps and (len(times[0]) < min_reps or time.perf_counter() - start < budget):
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            times[i].append(time.perf_counter() - t0)
    return [statistics.median(t) for t in times]


def wake_up_latency(idle_s: float = 0.01, reps: int = 15) -> str:
    """Median time of a tiny row-parallel call (64 x 1024 normalize) made after the
    process sat idle for `idle_s` seconds, next to the same call made straight after
    another. An idle OpenMP worker sleeps; what it costs to wake it (large on some
    virtual machines, where the other CPU is halted) is paid by every call that
    follows a pause, such as a module call following its reference."""
    import numpy as np

    import _sonivex

    x = np.ones((64, 1024), np.float32)
    norm = _sonivex.preprocessing.normalize
    norm(x)
    back_to_back, after_idle = [], []
    for _ in range(reps):
        t0 = time.perf_counter()
        norm(x)
        back_to_back.append(time.perf_counter() - t0)
        time.sleep(idle_s)
        t0 = time.perf_counter()
        norm(x)
        after_idle.append(time.perf_counter() - t0)
    return (f"a 64 x 1024 normalize takes {statistics.median(back_to_back) * 1e3:.2f} ms back to back, "
            f"{statistics.median(after_idle) * 1e3:.2f} ms after {idle_s * 1e3:.0f} ms idle (worker wake-up)")


def machine_load() -> str:
    """The 1-minute load average, to be printed with every table."""
    return f"load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} CPUs"


def rerun_single_threaded(script: str) -> None:
    """Runs the script again with OMP_NUM_THREADS=1 unless it already is that run."""
    if os.environ.get("OMP_NUM_THREADS") == "1":
        return
    env = dict(os.environ, OMP_NUM_THREADS="1")
    print("\n--- OMP_NUM_THREADS=1 ---", flush=True)
    subprocess.run([sys.executable, script, *sys.argv[1:]], env=env, check=True)


def print_table(title: str, rows: list[tuple[str, float, float]], ref_name: str) -> None:
    threads = os.environ.get("OMP_NUM_THREADS", f"default ({os.cpu_count()} cores)")
    print(f"\n{title}  [OMP_NUM_THREADS={threads}]")
    print(f"{'operation':<34}{'sonivex ms':>12}{ref_name + ' ms':>14}{'speed-up':>10}")
    for name, ours, ref in rows:
        print(f"{name:<34}{ours * 1e3:>12.2f}{ref * 1e3:>14.2f}{ref / ours:>9.2f}x")
