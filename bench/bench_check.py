"""Cost of screening untrusted files (sonivex.check_file) next to opening and reading them.

Writes a .h5sam scan of --mib MiB of realistic int8 samples (front/back-wall and
defect echoes with noise, 1 MiB chunks, deflate 3) and a .h5samd dataset of the
same scan converted (float32 X, four times the bytes), then times in one run, in
turns (median of --repeat):

- check_file: the whole screening (both child processes when h5py is installed),
  and each of its two passes alone;
- opening the file deferred (header, labels, starts; no samples) and reading it
  whole (every chunk inflated), as a user would after the check.

Then the same for a small scan whose header holds --attributes extra entries
(integers, reals and strings in turn, as the writer stores them): the cost of
a header with many attributes.

    python bench/bench_check.py [--mib 1024] [--repeat 3] [--attributes 20000]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import sonivex as sx
from common import synthetic_ascans
from sonivex import _screening


def median_times(repeat, fns):
    times = {name: [] for name in fns}
    for _ in range(repeat):
        for name, fn in fns.items():
            t0 = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t0)
    return {name: statistics.median(t) for name, t in times.items()}


def stage(name, path):
    def run():
        problem = _screening._run_child(
            name, path, time.monotonic() + 600, 600, _screening.DEFAULT_MEMORY_LIMIT_MB
        )
        assert problem is None, problem

    return run


def write_scan(path, mib, scanlen=1024):
    side = int(round((mib * 2**20 / scanlen) ** 0.5))
    rows = side * side
    data = np.empty((rows, scanlen), np.int8)
    for start in range(0, rows, 65536):
        stop = min(rows, start + 65536)
        data[start:stop] = synthetic_ascans(stop - start, scanlen, seed=start)
    header = sx.Header(
        nlines=side, cols=side, scanlen=scanlen, sample_rate_mhz=250.0, resolution_um=20.0
    )
    labels = sx.Labels((np.arange(rows) % 7 == 0).astype(np.int8), ["healthy", "void"])
    sx.Scan(data, header, labels=labels).save(path)
    return data.nbytes


def write_header_scan(path, attributes):
    """A scan of 8 A-scans whose header holds ``attributes`` extra entries."""
    kinds = (lambda k: k, lambda k: k + 0.5, lambda k: f"value {k}")
    extra = {f"extra_{k:06d}": kinds[k % 3](k) for k in range(attributes)}
    header = sx.Header(nlines=2, cols=4, scanlen=64, sample_rate_mhz=250.0, extra=extra)
    sx.Scan(np.zeros((8, 64), np.int8), header).save(path)
    return 8 * 64


def report(kind, path, nbytes, repeat):
    def read_whole():
        scan = (
            sx.open_scan(path, lazy=False)
            if kind.startswith("scan")
            else sx.open_dataset(path, lazy=False)
        )
        del scan

    def open_deferred():
        opened = sx.open_scan(path) if kind.startswith("scan") else sx.open_dataset(path, lazy=True)
        del opened

    fns = {
        "check_file": lambda: sx.check_file(path, timeout=600),
        "  pass 1: current HDF5 (h5py)": stage("current", path),
        "  pass 2: own HDF5": stage("own", path),
        "open deferred / lazy": open_deferred,
        "read whole": read_whole,
    }
    times = median_times(repeat, fns)
    size = os.path.getsize(path)
    print(
        f"\n{kind}: {nbytes / 2**20:.0f} MiB of samples in memory, "
        f"{size / 2**20:.0f} MiB on disk ({path})"
    )
    whole = times["read whole"]
    for name, seconds in times.items():
        print(f"  {name:<32} {seconds * 1000:9.1f} ms   {seconds / whole:6.3f} x read whole")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--attributes", type=int, default=20000)
    args = parser.parse_args()
    print(
        f"check_file on a {args.mib} MiB scan; load average {os.getloadavg()[0]:.2f}, "
        f"{os.cpu_count()} CPUs, OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', '(unset)')}"
    )
    with tempfile.TemporaryDirectory(dir=os.environ.get("SONIVEX_BENCH_DIR")) as d:
        scan_path = os.path.join(d, "big.h5sam")
        nbytes = write_scan(scan_path, args.mib)
        report("scan", scan_path, nbytes, args.repeat)
        dataset_path = os.path.join(d, "big.h5samd")
        sx.convert([scan_path], dataset_path)
        report("dataset", dataset_path, 4 * nbytes, args.repeat)
        header_path = os.path.join(d, "header.h5sam")
        nbytes = write_header_scan(header_path, args.attributes)
        report(f"scan with {args.attributes} header attributes", header_path, nbytes, args.repeat)
    print(f"\nload average afterwards {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
