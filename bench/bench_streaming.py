"""Memory of the command line on a deferred scan larger than the memory it may use.

Each command (``image`` annotated and ``--bare``, ``report``, ``bscan``, ``info``,
``convert``) runs in a fresh child process that imports everything and draws a
first small picture, then resets its peak resident set (/proc/self/clear_refs)
and runs the command as ``sonivex ...`` would. The table gives the wall time,
the growth of the resident set from the reset to its peak (the memory the
command itself needed) and the process's whole peak (interpreter, NumPy,
matplotlib included), next to the scan's samples: a command may use a quarter
of them, so the scan is at least 4x larger than what it may hold. For contrast,
the same C-scan by hand: the whole scan loaded into NumPy, then one value per
A-scan. The scan is written piece by piece (sx.ScanWriter, as bench_viewer
writes it) into bench/out/ and reused.

    ./run bench bench_streaming [--lines 1500] [--cols 1500] [--scanlen 1000] [--skip-convert]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from bench_viewer import scan_file

CHILD = r"""
import json, os, sys, tempfile, time

def status(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024

import numpy as np, rich.console, rich.progress, rich.table
import sonivex as sx
from sonivex.cli import main
from sonivex.cli import bscan, convert, image, info, plot, report
with tempfile.TemporaryDirectory() as d:  # matplotlib's fonts and caches, once
    plot.render(os.path.join(d, "w.png"), [plot.Panel(np.zeros((2, 2)), "")], title="",
                colormap="gray", limits=(0, 1), colorbar_label="", extent=(0, 1, 1, 0),
                axis_labels=("x", "y"), scale_unit="mm")
job, args = sys.argv[1], sys.argv[2:]
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
base = status("VmRSS")
t0 = time.perf_counter()
if job == "numpy":  # by hand: everything loaded, then one value per A-scan
    scan = sx.open_scan(args[0], lazy=False)
    picture = np.abs(scan.data).max(axis=1)
else:
    try:
        main(args)
    except SystemExit as e:
        assert e.code == 0, e.code
print(json.dumps({"s": time.perf_counter() - t0, "growth": status("VmHWM") - base,
                  "peak": status("VmHWM")}))
"""


def run(job: str, *args: str) -> dict[str, float]:
    done = subprocess.run(
        [sys.executable, "-c", CHILD, job, *args],
        capture_output=True,
        text=True,
        check=True,
        env={**os.environ, "MPLBACKEND": "Agg"},
    )
    return json.loads(done.stdout.splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=1500)
    parser.add_argument("--cols", type=int, default=1500)
    parser.add_argument("--scanlen", type=int, default=1000)
    parser.add_argument(
        "--skip-convert", action="store_true", help="no conversion (it writes 4 bytes per sample)"
    )
    args = parser.parse_args()
    out_dir = os.path.join(HERE, "out")
    path = scan_file(args.lines, args.cols, args.scanlen)
    samples = args.lines * args.cols * args.scanlen
    print(
        f"scan {args.lines} x {args.cols} x {args.scanlen}: {samples / 2**30:.2f} GiB of "
        f"samples, file {os.path.getsize(path) / 2**30:.2f} GiB; a command may use "
        f"{samples / 4 / 2**20:.0f} MiB (a quarter); load {os.getloadavg()}",
        flush=True,
    )
    t_mid = 2000 + args.scanlen * 2  # ns: the scan's axis starts at 2000 ns, 4 ns a sample
    col, gate = str(args.cols // 2), ["--gate", str(t_mid - 800), str(t_mid + 800)]
    with tempfile.TemporaryDirectory(dir=out_dir) as d:
        jobs = [
            (
                "image (annotated, labels)",
                "cli",
                ["image", path, "-o", f"{d}/a.png", *gate, "--kind", "absmax", "--labels"],
            ),
            (
                "image --bare, following gate",
                "cli",
                [
                    "image",
                    path,
                    "-o",
                    f"{d}/b.png",
                    "--bare",
                    "--follow",
                    "40",
                    "--gate",
                    "100",
                    "900",
                    "--kind",
                    "peak",
                ],
            ),
            ("report", "cli", ["report", path, *gate, "--kind", "absmax", "--threshold", "60"]),
            ("bscan --col", "cli", ["bscan", path, "--col", col, "-o", f"{d}/c.png"]),
            ("info", "cli", ["info", path]),
        ]
        if not args.skip_convert:
            jobs.append(("convert", "cli", ["convert", path, "-o", f"{d}/d.h5samd", "-q"]))
        jobs.append(("by hand: load, NumPy abs().max()", "numpy", [path]))
        print(
            f"\n  {'command':<32}{'time (s)':>10}{'growth (MiB)':>14}{'peak RSS (MiB)':>16}"
            f"{'samples / growth':>18}"
        )
        for name, job, argv in jobs:
            result = run(job, *argv)
            growth = result["growth"]
            print(
                f"  {name:<32}{result['s']:>10.1f}{growth / 2**20:>14.0f}"
                f"{result['peak'] / 2**20:>16.0f}{samples / max(growth, 1):>17.1f}x",
                flush=True,
            )
            for p in os.listdir(d):
                os.remove(os.path.join(d, p))
    print(f"\nload average at the end: {os.getloadavg()}")


if __name__ == "__main__":
    main()
