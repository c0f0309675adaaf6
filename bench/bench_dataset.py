"""Pooling scans into a dataset: the streaming converter and SAMDataset([...])
next to naive NumPy + h5py equivalents.

Every measurement runs in a fresh child process that reports its wall time and
its own peak resident set (VmHWM of its address space, which unlike ru_maxrss
does not inherit the forked parent's size), so the figures exclude this script.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from common import synthetic_ascans

N_FILES, ROWS, COLS = 32, 2048, 1000
N_SCANS_IN_MEMORY = 8

CHILD = r"""
import json, sys, time

def peak_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024

job, args = sys.argv[1], json.loads(sys.argv[2])
import numpy as np
if job in ("convert", "dataset"):
    import _sonivex as sx
else:
    import h5py
base = peak_mib()
t0 = time.perf_counter()
if job == "convert":
    sx.io.convert_h5sam_to_h5samd(args["inputs"], args["output"], pad_value=0.0)
elif job == "naive_convert":
    mats = []
    for p in args["inputs"]:
        with h5py.File(p, "r") as f:
            mats.append(f["data"][()])
    maxlen = max(m.shape[1] for m in mats)
    X = np.concatenate([np.pad(m.astype(np.float32), ((0, 0), (0, maxlen - m.shape[1])))
                        for m in mats])
    chunk_rows = min(X.shape[0], 1048576 // (4 * maxlen))
    with h5py.File(args["output"], "w") as f:
        f.create_dataset("X", data=X, chunks=(chunk_rows, maxlen), compression="gzip",
                         compression_opts=3)
elif job == "dataset":
    scans = [sx.SAMScan(p) for p in args["inputs"]]
    t0 = time.perf_counter()
    ds = sx.SAMDataset(scans)
elif job == "naive_dataset":
    mats = []
    for p in args["inputs"]:
        with h5py.File(p, "r") as f:
            mats.append(f["data"][()])
    t0 = time.perf_counter()
    maxlen = max(m.shape[1] for m in mats)
    X = np.concatenate([np.pad(m.astype(np.float32), ((0, 0), (0, maxlen - m.shape[1])))
                        for m in mats])
elapsed = time.perf_counter() - t0
print(json.dumps({"seconds": elapsed, "peak_mib": peak_mib(), "base_mib": base}))
"""


def run(job: str, **args) -> dict:
    out = subprocess.run(
        [sys.executable, "-c", CHILD, job, json.dumps(args)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return json.loads(out.strip().splitlines()[-1])


def main() -> None:
    import _sonivex as sx

    with tempfile.TemporaryDirectory(dir=os.path.dirname(__file__)) as tmp:
        paths = []
        for i in range(N_FILES):
            data = synthetic_ascans(ROWS, COLS, seed=i)
            header = sx.SAMHeader(
                scanspline=64,
                nlines=ROWS // 64,
                scanlen=COLS,
                samplerate=250.0,
                tzero=0,
                resolution=25.0,
            )
            labels = sx.SAMLabels((np.arange(ROWS) % 7 == 0).astype(np.int8), ["healthy", "defect"])
            path = os.path.join(tmp, f"scan{i:02d}.h5sam")
            sx.io.write_h5sam(path, data, header, labels)
            paths.append(path)
        input_mb = N_FILES * ROWS * COLS / 1e6
        one_file_mib = (ROWS * COLS + ROWS * COLS * 4) / 2**20
        budget = 1.5 * one_file_mib + 64

        ours = run("convert", inputs=paths, output=os.path.join(tmp, "ours.h5samd"))
        naive = run("naive_convert", inputs=paths, output=os.path.join(tmp, "naive.h5samd"))
        print(f"convert {N_FILES} files of {ROWS} x {COLS} int8 ({input_mb:.0f} MB of samples)")
        print(f"{'':<22}{'wall s':>8}{'MB/s':>9}{'peak RSS MiB':>14}{'(at start)':>12}")
        for name, r in (("convert_h5sam_to_h5samd", ours), ("numpy + h5py", naive)):
            print(
                f"{name:<22}{r['seconds']:>8.2f}{input_mb / r['seconds']:>9.1f}"
                f"{r['peak_mib']:>14.1f}{r['base_mib']:>12.1f}"
            )
        print(
            f"throughput ratio converter/naive: {naive['seconds'] / ours['seconds']:.2f}x; "
            f"RSS budget 1.5 x (int8 + float32 of one file) + 64 MiB = {budget:.1f} MiB"
        )

        subset = paths[:N_SCANS_IN_MEMORY]
        ds = run("dataset", inputs=subset)
        nd = run("naive_dataset", inputs=subset)
        print(f"\nSAMDataset([...]) on {N_SCANS_IN_MEMORY} loaded scans of {ROWS} x {COLS}")
        print(f"{'':<22}{'wall s':>8}{'peak RSS MiB':>14}")
        for name, r in (("SAMDataset", ds), ("numpy pad+concat", nd)):
            print(f"{name:<22}{r['seconds']:>8.3f}{r['peak_mib']:>14.1f}")


if __name__ == "__main__":
    main()
