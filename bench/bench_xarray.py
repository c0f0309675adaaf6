"""A gated C-scan through xarray: the ``.sam`` accessor against ``Scan.cscans`` and against
xarray + h5netcdf + NumPy by hand, on the same lazy file; and the time to open.

The scan file (int8 A-scans of echo-like content, ``--mib`` of samples) is written
once into bench/out. Then, the three taking turns (so that changing load on the
machine affects them alike), each figure the median of a few repetitions:

- ``Scan.cscans``: ``sx.open_scan(path).cscans(gate, ["absmax"])``, block by block;
- the accessor: ``xr.open_dataset(path, engine="sonivex").sam.cscans(["absmax"], gate=gate)``
  (an unselected Dataset of the engine measures from the file);
- by hand: ``xr.open_dataset(path, engine="h5netcdf")`` of the same file (its raw ``data``
  dataset), the gate's columns read with xarray and ``np.abs(...).max()`` over them, in
  blocks of the stored chunks' rows (the way one would do it without sonivex).

The by-hand variant computes a fixed gate only (no interface to follow), which is the
cheapest case for it. Also timed: ``xr.open_dataset(path, engine="sonivex")`` alone
(header, labels and starts; no samples), which must not grow with the file.

    python bench/bench_xarray.py [--mib 256 2048] [--repeat 5]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time

import numpy as np
import xarray as xr

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import sonivex as sx
import sonivex.xarray  # registers the accessor
from common import synthetic_ascans

SCANLEN = 1024
COLS = 512
SAMPLE_RATE_MHZ = 250.0
GATE = sx.Gate(400.0, 1800.0)  # ns: samples 100 to 450 at 250 MHz, tzero 0


def write_scan(path: str, mib: int) -> None:
    nlines = max(1, (mib << 20) // (COLS * SCANLEN))
    header = sx.Header(
        nlines=nlines,
        cols=COLS,
        scanlen=SCANLEN,
        sample_rate_mhz=SAMPLE_RATE_MHZ,
        tzero_ns=0,
        resolution_um=20.0,
    )
    with sx.ScanWriter(path, header) as writer:
        for line in range(nlines):
            writer.write(synthetic_ascans(COLS, SCANLEN, seed=line))


def by_hand(path: str) -> np.ndarray:
    ds = xr.open_dataset(path, engine="h5netcdf", phony_dims="access")
    data = ds["data"]
    rows = data.shape[0]
    first = int(GATE.start_ns * SAMPLE_RATE_MHZ / 1000)
    last = int(np.ceil(GATE.end_ns * SAMPLE_RATE_MHZ / 1000))
    out = np.empty(rows, np.int16)
    step = sx.open_scan(path).chunk_rows * 16
    dim_rows, dim_samples = data.dims
    for a in range(0, rows, step):
        block = data.isel({dim_rows: slice(a, a + step), dim_samples: slice(first, last + 1)})
        out[a : a + step] = np.abs(block.values.astype(np.int16)).max(axis=1)
    ds.close()
    return out


def median(fn, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, nargs="+", default=[256, 2048])
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    out = os.path.join(HERE, "out")
    os.makedirs(out, exist_ok=True)
    print(
        f"{'MiB':>6} {'open ms':>8} {'Scan s':>8} {'accessor s':>10} {'ratio':>6} "
        f"{'by hand s':>9} {'speed-up':>8}"
    )
    for mib in args.mib:
        path = os.path.join(out, f"xarray-{mib}.h5sam")
        if not os.path.exists(path):
            write_scan(path, mib)
        reference = sx.open_scan(path).cscan(GATE, "absmax")
        image = xr.open_dataset(path, engine="sonivex").sam.cscan("absmax", gate=GATE)
        assert np.array_equal(image.values, reference)
        opened = median(lambda: xr.open_dataset(path, engine="sonivex"), args.repeat * 4)
        times = {"scan": [], "accessor": [], "hand": []}
        runs = {
            "scan": lambda: sx.open_scan(path).cscans(GATE, ["absmax"]),
            "accessor": lambda: xr.open_dataset(path, engine="sonivex").sam.cscans(
                ["absmax"], gate=GATE
            ),
            "hand": lambda: by_hand(path),
        }
        for _ in range(args.repeat):
            for name, fn in runs.items():
                t0 = time.perf_counter()
                fn()
                times[name].append(time.perf_counter() - t0)
        scan, accessor, hand = (statistics.median(times[k]) for k in ("scan", "accessor", "hand"))
        print(
            f"{mib:>6} {opened * 1e3:>8.2f} {scan:>8.3f} {accessor:>10.3f} "
            f"{accessor / scan:>6.2f} {hand:>9.3f} {hand / accessor:>8.1f}x"
        )


if __name__ == "__main__":
    main()
