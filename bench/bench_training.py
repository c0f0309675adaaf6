"""Training from disk: shuffled batches, pipelines and a PyTorch DataLoader, side by side.

    ./run bench bench_training [--scans N] [--batch B] [--only batches|pipeline|torch|float16]
        (default 24 scans of 32 x 32 A-scans of 1000 samples: X of 94 MiB)

1. Rows per second of batches of a LazyDataset: in file order, block-shuffled
   (the default of shuffled lazy batches), fully shuffled; next to h5py reading
   the same batches (slices in file order; each shuffled batch as one sorted
   fancy-indexed read, what h5py allows), and the in-memory Dataset's full
   shuffle. The file is in the page cache for all of them.
2. One-pass three-step pipeline (band-pass, envelope, normalize) file to file
   against three preprocess_file calls, the files compared byte for byte.
3. Epochs of one sonivex.torch.DataLoader with 0, 2 and 4 workers, with a per-batch
   transform (band-pass + envelope) and without, one thread per process: rows per
   second and the CPU time of the process and its workers (the kept workers' too),
   for the first epoch (which starts the workers) and the best of the next three;
   runs in .venv-torch (Python 3.11 with torch) when it exists.
4. X stored as float16 against float32 (the same converted file, and a band-passed
   one whose values use every bit of float32): file size, rows per second of
   block-shuffled batches and of a loader epoch with the band-pass + envelope
   transform, and h5py reading the float16 file's shuffled batches.

Each figure is the best of three runs; the load average is printed with every table.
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
from common import machine_load, synthetic_ascans

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STEPS = [
    ("bandpass", {"low_hz": 5e6, "high_hz": 40e6}),
    ("envelope", {}),
    ("normalize", {"mode": "max"}),
]


def best(fn, reps=3):
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def make_dataset(directory: str, scans: int) -> str:
    import sonivex as sx

    paths = []
    for k in range(scans):
        data = synthetic_ascans(32 * 32, 1000, seed=k)
        labels = sx.Labels((np.arange(1024) // 256 % 3 - 1).astype(np.int8), ["healthy", "crack"])
        header = sx.Header(nlines=32, cols=32, scanlen=1000, sample_rate_mhz=250.0, tzero_ns=0)
        paths.append(os.path.join(directory, f"s{k}.h5sam"))
        sx.Scan(data, header, labels=labels).save(paths[-1])
    out = os.path.join(directory, "pool.h5samd")
    sx.convert(paths, out)
    return out


def batches_table(path: str, batch: int) -> None:
    import h5py

    import sonivex as sx

    lazy = sx.open_dataset(path, lazy=True)
    lazy.split(0.2, seed=0, groups="cube")
    rows = lazy.train_indices
    n = len(rows)

    def run(iterator):
        return lambda: sum(len(y) for _, y in iterator())

    order_rng = np.random.default_rng(1)
    with h5py.File(path, "r") as f:
        X = f["X"]

        def h5py_file_order():
            for a in range(0, n, batch):
                chunk = rows[a : a + batch]
                X[int(chunk[0]) : int(chunk[-1]) + 1]

        def h5py_shuffled():
            perm = order_rng.permutation(rows)
            for a in range(0, n, batch):
                X[np.sort(perm[a : a + batch])]

        eager = sx.open_dataset(path, lazy=False)
        eager.split(0.2, seed=0, groups="cube")
        figures = {
            "lazy, file order": best(run(lambda: lazy.batches(batch))),
            "lazy, block shuffle": best(run(lambda: lazy.batches(batch, shuffle="block", seed=0))),
            "lazy, full shuffle": best(run(lambda: lazy.batches(batch, shuffle="full", seed=0)), 1),
            "h5py, file order": best(h5py_file_order),
            "h5py, shuffled": best(h5py_shuffled, 1),
            "in memory, full shuffle": best(
                run(lambda: eager.batches(batch, shuffle="full", seed=0))
            ),
        }
    print(f"\n1. Batches of {batch} of {n} training rows x 1000 samples ({machine_load()})")
    print(f"{'reader':<26}{'rows/s':>12}{'vs lazy file order':>22}")
    base = n / figures["lazy, file order"]
    for name, seconds in figures.items():
        print(f"{name:<26}{n / seconds:>12,.0f}{(n / seconds) / base:>21.2f}x")


def pipeline_table(path: str, directory: str) -> None:
    import sonivex as sx

    one = os.path.join(directory, "one.h5samd")
    previous = path

    def three_calls():
        source = path
        for k, (name, params) in enumerate(STEPS):
            target = os.path.join(directory, f"step{k}.h5samd")
            sx.preprocess_file(source, target, name, **params)
            source = target

    t_one = best(lambda: sx.preprocess_file(path, one, steps=STEPS))
    t_three = best(three_calls)
    previous = os.path.join(directory, f"step{len(STEPS) - 1}.h5samd")
    same = np.array_equal(np.asarray(sx.LazyMatrix(one)), np.asarray(sx.LazyMatrix(previous)))
    print(f"\n2. Band-pass, envelope, normalize, file to file ({machine_load()})")
    print(f"one pass (steps=[...])      {t_one:7.2f} s")
    print(
        f"three preprocess_file calls {t_three:7.2f} s   ({t_three / t_one:.2f}x; X identical: {same})"
    )


TORCH_PART = r"""
import json, os, resource, sys, time
import numpy as np
import sonivex as sx
from sonivex.torch import DataLoader

def cpu():
    # This process, its waited-for children and its live ones (the kept workers).
    own, children = (resource.getrusage(who) for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN))
    total = own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime
    tick = os.sysconf("SC_CLK_TCK")
    for task in os.listdir(f"/proc/{os.getpid()}/task"):
        for pid in open(f"/proc/{os.getpid()}/task/{task}/children").read().split():
            try:
                fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
            except FileNotFoundError:
                continue
            total += (int(fields[11]) + int(fields[12])) / tick
    return total

path, batch = sys.argv[1], int(sys.argv[2])
sx.set_num_threads(1)  # one thread per process: what workers add is then theirs alone
steps = [("bandpass", {"low_hz": 5e6, "high_hz": 40e6}), ("envelope", {})]
out = {}
for transform in (None, steps):
    for workers in (0, 2, 4):
        ds = sx.open_dataset(path, lazy=True)
        ds.split(0.2, seed=0, groups="cube")
        loader = DataLoader(ds.loader(batch, seed=0, transform=transform), num_workers=workers,
                            multiprocessing_context="fork" if workers else None)
        runs = []
        for epoch in range(4):
            c0, t0 = cpu(), time.perf_counter()
            n = sum(len(y) for _, y in loader)
            runs.append((time.perf_counter() - t0, cpu() - c0))
        del loader
        kind = 'transform' if transform else 'plain'
        out[f"{kind} {workers}"] = (n, *min(runs[1:]))
        out[f"{kind} {workers} first"] = (n, *runs[0])
print(json.dumps(out))
"""


def torch_table(path: str, batch: int) -> None:
    python = os.path.join(ROOT, ".venv-torch", "bin", "python")
    print(
        f"\n3. Epochs of one sonivex.torch.DataLoader, batches of {batch}, one thread per process "
        f"({machine_load()})"
    )
    if not os.path.exists(python):
        print("   skipped: no .venv-torch (./run test makes it)")
        return
    done = subprocess.run(
        [python, "-c", TORCH_PART, path, str(batch)], capture_output=True, text=True, check=True
    )
    figures = json.loads(done.stdout.strip().splitlines()[-1])
    print(
        f"{'per batch':<22}{'workers':>8}{'rows/s':>10}{'vs 0':>7}{'CPU s':>8}{'vs 0':>7}"
        f"{'first epoch rows/s':>20}{'CPU s':>7}"
    )
    for kind, label in (("plain", "nothing"), ("transform", "bandpass + envelope")):
        n0, t0, c0 = figures[f"{kind} 0"]
        for workers in (0, 2, 4):
            n, t, c = figures[f"{kind} {workers}"]
            _, tf, cf = figures[f"{kind} {workers} first"]
            print(
                f"{label if workers == 0 else '':<22}{workers:>8}{n / t:>10,.0f}"
                f"{t0 / t:>6.2f}x{c:>8.2f}{c / c0:>6.2f}x{n / tf:>20,.0f}{cf:>7.2f}"
            )


def float16_table(path: str, directory: str, batch: int) -> None:
    import h5py

    import sonivex as sx

    steps = [("bandpass", {"low_hz": 5e6, "high_hz": 40e6}), ("envelope", {})]
    banded = os.path.join(directory, "banded.h5samd")
    sx.preprocess_file(path, banded, steps=steps[:1])
    print(f"\n4. X stored as float16 against float32, batches of {batch} ({machine_load()})")
    print(
        f"{'file':<12}{'X':>9}{'MiB':>7}{'block shuffle rows/s':>22}{'vs f32':>8}"
        f"{'loader + transform rows/s':>27}{'vs f32':>8}"
    )
    for name, source in (("converted", path), ("band-passed", banded)):
        half = os.path.join(directory, f"{name}16.h5samd")
        sx.preprocess_file(source, half, "moving_average", window=1, dtype="float16")
        base = None
        for dtype, file in (("float32", source), ("float16", half)):
            lazy = sx.open_dataset(file, lazy=True)
            lazy.split(0.2, seed=0, groups="cube")
            n = len(lazy.train_indices)
            shuffled = best(
                lambda: sum(len(y) for _, y in lazy.batches(batch, shuffle="block", seed=0))
            )
            with sx.threads(1):
                epoch = best(
                    lambda: sum(len(y) for _, y in lazy.loader(batch, seed=0, transform=steps))
                )
            figures = (n / shuffled, n / epoch)
            base = base or figures
            print(
                f"{name if dtype == 'float32' else '':<12}{dtype:>9}"
                f"{os.path.getsize(file) / 2**20:>7.0f}{figures[0]:>22,.0f}"
                f"{figures[0] / base[0]:>7.2f}x{figures[1]:>27,.0f}{figures[1] / base[1]:>7.2f}x"
            )
    lazy = sx.open_dataset(half, lazy=True)
    lazy.split(0.2, seed=0, groups="cube")
    rows = lazy.train_indices
    perm = np.random.default_rng(1).permutation(rows)[: 40 * batch]
    with h5py.File(half, "r") as f:
        X = f["X"]
        seconds = best(
            lambda: [
                X[np.sort(perm[a : a + batch])].astype(np.float32)
                for a in range(0, len(perm), batch)
            ],
            1,
        )
    print(f"h5py reading the band-passed float16 file, shuffled: {len(perm) / seconds:,.0f} rows/s")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scans", type=int, default=24)
    parser.add_argument("--batch", type=int, default=256)
    parser.add_argument(
        "--only",
        choices=("batches", "pipeline", "torch", "float16"),
        help="one of the four tables",
    )
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="bench_training_") as directory:
        path = make_dataset(directory, args.scans)
        print(
            f"dataset: {args.scans} scans, {args.scans * 1024} A-scans x 1000 samples, "
            f"{os.path.getsize(path) / 2**20:.0f} MiB on disk"
        )
        if args.only in (None, "batches"):
            batches_table(path, args.batch)
        if args.only in (None, "pipeline"):
            pipeline_table(path, directory)
        if args.only in (None, "torch"):
            torch_table(path, args.batch)
        if args.only in (None, "float16"):
            float16_table(path, directory, args.batch)


if __name__ == "__main__":
    main()
