"""From C-scans to decisions: find_defects against SciPy + NumPy, and a tray's HTML report
against reading every file once.

    ./run bench bench_decisions [--grid 4096] [--parts 8] [--lines 512] [--cols 512]
                                [--scanlen 500] [--workers 4] [--repeat 3]

The issue's tray is ``--parts 20 --lines 1000 --cols 1000 --scanlen 500`` (10 GB of
samples: writing it takes a while and as much disk).

1. find_defects on a grid x grid mask (a smoothed random field beyond a level: tens of
   thousands of regions of every shape) against scipy.ndimage.label with the 3 x 3
   structure plus the regionprops-style table in NumPy (bincount of the pixels and the
   coordinate sums, find_objects for the boxes); the tables are checked equal.
2. The tray: ``sonivex report PARTS/ --html OUT --criteria C`` in a child process
   (wall time; peak resident set of its whole process tree and of its largest process,
   sampled every 10 ms) against
   reading every block of every file once in a child (Scan.blocks: each stored chunk
   inflated once, the floor of any report), and the report of half the tray (memory
   must not grow with the parts).
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from bench_analysis import synthetic_part
from common import interleaved_medians, machine_load

import sonivex as sx

CRITERIA = """
name = "bench tray"
[measures.delamination]
gate_ns = [400, 900]
follow = { threshold = 50 }
kind = "polarity"
threshold = 0
above = false
[measures.echo]
gate_ns = [400, 900]
follow = { threshold = 50 }
kind = "absmax"
threshold = "otsu"
[[rules]]
max_delamination_percent = 20
max_single_echo_mm2 = 100
"""


def scipy_table(mask: np.ndarray):
    from scipy import ndimage

    labels, n = ndimage.label(mask, structure=np.ones((3, 3), bool))
    flat = labels.ravel()
    lines, cols = np.divmod(np.arange(flat.size), mask.shape[1])
    pixels = np.bincount(flat)[1:]
    cy = np.bincount(flat, weights=lines)[1:] / pixels
    cx = np.bincount(flat, weights=cols)[1:] / pixels
    boxes = ndimage.find_objects(labels)
    return labels, pixels, cy, cx, boxes


def bench_find_defects(grid: int) -> None:
    from scipy import ndimage

    rng = np.random.default_rng(40)
    mask = ndimage.gaussian_filter(rng.random((grid, grid)), 3) > 0.52
    table = sx.find_defects(mask, 1)
    labels, pixels, cy, cx, boxes = scipy_table(mask)
    assert (table.labels == labels).all() and (table.columns["pixels"] == pixels).all()
    assert np.allclose(table.columns["centroid_line"], cy)
    assert [b[0].start for b in boxes] == table.columns["line_min"].tolist()
    ours, theirs = interleaved_medians(
        [lambda: sx.find_defects(mask, 1), lambda: scipy_table(mask)], budget=4.0
    )
    print(f"\nfind_defects on a {grid} x {grid} mask, {table.count} regions ({machine_load()})")
    print(f"  sonivex.find_defects          {ours * 1e3:8.1f} ms")
    print(f"  scipy label + NumPy table     {theirs * 1e3:8.1f} ms   ratio {theirs / ours:.2f}x")


# The resident set of a process and all its descendants (the forkserver's workers are not
# its direct children), sampled every 10 ms from this process (a thread in the child
# itself would make it multi-threaded, and the report forks its workers only from a
# process with no other thread): its peak in KiB, and the largest single process's.
def _tree(pid: int) -> list[int]:
    out = [pid]
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                for child in f.read().split():
                    out += _tree(int(child))
    except OSError:
        pass
    return out


def _rss(pid: int) -> int:
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


_READ_ALL = """
import sys, time
import sonivex as sx
t = time.perf_counter()
for path in sys.argv[1:]:
    scan = sx.open_scan(path)
    for _ in scan.blocks():
        pass
print("RESULT", time.perf_counter() - t, file=sys.stderr)
"""

_REPORT = """
import sys, time
from sonivex.cli import main
t = time.perf_counter()
try:
    main(sys.argv[1:])
except SystemExit:
    pass
print("RESULT", time.perf_counter() - t, file=sys.stderr)
"""


def _child(code: str, *args: str) -> list[float]:
    """The child's seconds (its own measure, from after its imports), and the peak
    resident sets of its process tree in all and of its largest process (KiB)."""
    child = subprocess.Popen(
        [sys.executable, "-c", code, *args],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    total = largest = 0
    while child.poll() is None:
        sizes = [_rss(p) for p in _tree(child.pid)]
        total, largest = max(total, sum(sizes)), max(largest, max(sizes))
        time.sleep(0.01)
    stderr = child.stderr.read() if child.stderr else ""
    # (nanobind may report references at exit after it)
    results = [line for line in stderr.splitlines() if line.startswith("RESULT ")]
    if child.returncode not in (0, 3, 4) or not results:
        raise RuntimeError(stderr)
    return [float(results[-1].split()[1]), total, largest]


def bench_tray(parts: int, lines: int, cols: int, scanlen: int, workers: int, repeat: int) -> None:
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP")) as tmp:
        tray = os.path.join(tmp, "tray")
        half = os.path.join(tmp, "half")
        os.mkdir(tray)
        os.mkdir(half)
        scan = synthetic_part(lines, cols, scanlen)
        t = time.perf_counter()
        for k in range(parts):
            path = os.path.join(tray, f"part{k:02d}.h5sam")
            scan.header.cellid = f"part {k}"
            scan.save(path)
            if k < max(1, parts // 2):
                os.link(path, os.path.join(half, f"part{k:02d}.h5sam"))
        print(f"\n(wrote {parts} parts in {time.perf_counter() - t:.0f} s)")
        del scan
        criteria = os.path.join(tmp, "criteria.toml")
        with open(criteria, "w") as f:
            f.write(CRITERIA)
        files = sorted(os.path.join(tray, n) for n in os.listdir(tray))
        options = ["--criteria", criteria, "--workers", str(workers), "-q"]
        # Read and report taken in turns, the medians kept: the machine's load moves.
        reads, reports = [], []
        for _ in range(repeat):
            reads.append(_child(_READ_ALL, *files))
            reports.append(
                _child(_REPORT, "report", tray, "--html", os.path.join(tmp, "out"), *options)
            )
        read_s, read_kb, _ = (statistics.median(r[k] for r in reads) for k in range(3))
        report_s, total_kb, worker_kb = (statistics.median(r[k] for r in reports) for k in range(3))
        _, half_total_kb, half_worker_kb = _child(
            _REPORT, "report", half, "--html", os.path.join(tmp, "out2"), *options
        )
    size = parts * lines * cols * scanlen / 2**30
    print(
        f"tray of {parts} parts of {lines} x {cols} x {scanlen} ({size:.1f} GiB of samples), "
        f"{workers} workers, medians of {repeat} ({machine_load()})"
    )
    print(f"  read every file once (1 process)   {read_s:8.2f} s   peak {read_kb / 1024:7.0f} MiB")
    print(
        f"  sonivex report --html              {report_s:8.2f} s   ratio {report_s / read_s:.2f}x;"
        f" peak {total_kb / 1024:.0f} MiB in all, {worker_kb / 1024:.0f} MiB the largest process"
    )
    print(
        f"  the same with {max(1, parts // 2)} parts: peak {half_total_kb / 1024:.0f} MiB in all, "
        f"{half_worker_kb / 1024:.0f} MiB the largest process"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--grid", type=int, default=4096)
    parser.add_argument("--parts", type=int, default=8)
    parser.add_argument("--lines", type=int, default=512)
    parser.add_argument("--cols", type=int, default=512)
    parser.add_argument("--scanlen", type=int, default=500)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only", choices=["defects", "tray"], default=None)
    args = parser.parse_args()
    if args.only in (None, "defects"):
        bench_find_defects(args.grid)
    if args.only in (None, "tray"):
        bench_tray(args.parts, args.lines, args.cols, args.scanlen, args.workers, args.repeat)


if __name__ == "__main__":
    main()
