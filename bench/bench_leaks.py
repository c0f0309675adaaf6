"""Resident set of a long loop of create / save / load / process / drop cycles.

Every cycle runs tests/leak_workload.py's pass over the module (scans eager and
deferred, grid operations, images and spectra, datasets saved, loaded and
converted, preprocessing, error paths) and drops everything. After a warm-up
(allocator pools, HDF5's and OpenMP's one-time state) the resident set must stay
flat: growth per cycle is the figure to watch.

    ./run bench bench_leaks [cycles]
"""

from __future__ import annotations

import gc
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from leak_workload import run_once

WARMUP = 20


def rss_mib() -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def main() -> None:
    cycles = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    with tempfile.TemporaryDirectory() as d:
        for i in range(WARMUP):
            run_once(d, i)
        gc.collect()
        before = rss_mib()
        print(f"{'cycle':>8} {'RSS MiB':>10}")
        print(f"{0:>8} {before:>10.1f}")
        step = max(1, cycles // 8)
        for i in range(1, cycles + 1):
            run_once(d, WARMUP + i)
            if i % step == 0 or i == cycles:
                gc.collect()
                print(f"{i:>8} {rss_mib():>10.1f}", flush=True)
        after = rss_mib()
    growth = after - before
    print(
        f"\nRSS before {before:.1f} MiB, after {cycles} cycles {after:.1f} MiB: "
        f"{growth:+.1f} MiB ({1024 * growth / cycles:+.1f} KiB per cycle)"
    )


if __name__ == "__main__":
    main()
