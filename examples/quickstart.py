"""End-to-end tour of the native SAM backend on a synthetic acquisition.

Synthesises a grid of A-scans (front wall, back wall, a few defects, noise),
stores it as a .h5sam file in examples/out/, reopens it deferred (the signal
matrix stays on disk until needed), prints what the file holds, and saves a
C-scan image as PNG when matplotlib is available.

    python examples/quickstart.py
"""

from __future__ import annotations

import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import _sonivex as sx  # noqa: E402
from synthetic import synthesize  # noqa: E402


def save_cscan_png(scan, path):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib not installed: skipping the PNG")
        return
    fig, axes = plt.subplots(1, 3, figsize=(14, 4))
    # B-scan through the line with the most defect A-scans: depth down, columns across.
    grid_labels = scan.labels.reshape(scan.shape)
    line = int(np.argmax((grid_labels > 0).sum(axis=1)))
    bscan = scan[line * scan.cols:(line + 1) * scan.cols].T
    panels = [
        (scan.image("power"), f"C-scan (power); B-scan line {line}", "viridis", "line"),
        (bscan, f"B-scan of line {line}", "seismic", "sample"),
        (grid_labels, "labels (0 healthy, 1 delamination, 2 void)", "tab10", "line"),
    ]
    for ax, (img, title, cmap, ylabel) in zip(axes, panels):
        im = ax.imshow(img, cmap=cmap, interpolation="nearest", aspect="auto")
        ax.set_title(title, fontsize=10)
        ax.set_xlabel("column")
        ax.set_ylabel(ylabel)
        fig.colorbar(im, ax=ax, shrink=0.8)
    axes[0].axhline(line, color="w", lw=0.8)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)
    print(f"saved {path}")


def main():
    out_dir = os.path.join(HERE, "out")
    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, "synthetic.h5sam")

    # 1. Synthesise an acquisition and store it.
    data, header, labels = synthesize(nlines=96, cols=128, scanlen=512, seed=7)
    scan = sx.SAMScan.from_data(data, header, None, labels)
    scan.to_h5sam(path)
    print(f"wrote {path} ({os.path.getsize(path) / 2**20:.2f} MiB for "
          f"{data.nbytes / 2**20:.2f} MiB of samples)")

    # 2. Reopen it deferred: header, labels and starts are read, the signals stay on disk.
    lazy = sx.SAMScan(path, mmap=True)
    print(f"deferred scan: loaded={lazy.loaded}, {len(lazy)} A-scans on a "
          f"{lazy.shape[0]} x {lazy.shape[1]} grid, {lazy.scanlen} samples at "
          f"{lazy.samplerate:g} MHz ({lazy.samplespacing:g} ns apart)")
    t = lazy.timescale
    print(f"time axis: {t[0]:.1f} .. {t[-1]:.1f} ns")
    h = lazy.header
    print(f"header: mode={h.mode!r}, transducer={h.transducer_in!r}, cell={h.cellid!r}, "
          f"resolution={h.resolution:g} um/pixel, extra={h.extra}")
    print("labels:", ", ".join(f"{k}={v}" for k, v in lazy.samlabels.class_distribution().items()))

    # 3. The first operation that needs samples loads them (and closes the file).
    image = lazy.image("absmax")
    print(f"after image(): loaded={lazy.loaded}; absmax range {image.min()} .. {image.max()}")
    centre = lazy[lazy.nlines // 2, lazy.cols // 2]
    print(f"A-scan at the grid centre: peak {centre.max()} at sample {int(np.argmax(centre))}")
    assert np.array_equal(lazy.data, data)

    # 4. Grid operations keep labels with their A-scans.
    roi = lazy._rectangle_select(10, 40, 20, 80)
    roi._rotate(90)
    print(f"region of interest rotated: grid {roi.shape}, "
          f"{int((roi.labels > 0).sum())} defect A-scans")

    save_cscan_png(lazy, os.path.join(out_dir, "cscan.png"))


if __name__ == "__main__":
    main()
