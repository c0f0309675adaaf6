"""End-to-end tour of the native SAM backend on synthetic acquisitions.

1. Synthesises a grid of A-scans (front wall, back wall, a few defects, noise),
   stores it as a .h5sam file in examples/out/, reopens it deferred (the signal
   matrix stays on disk until needed) and prints what the file holds.
2. Works on the time axis: downsampling, gating, Welch PSD per region.
3. Conditions the signals: smoothing, Hilbert envelope, kurtosis and spectral
   centroid per region.
4. Pools several acquisitions into one training dataset: writes them as .h5sam,
   streams them into one .h5samd file, loads it, preprocesses it (band-pass,
   envelope, normalisation) and prints per-cube images and class counts.
5. Saves PNG pictures (C-scans with the labelled regions) when matplotlib is
   available.

    python examples/quickstart.py
"""

from __future__ import annotations

import os
import sys
import time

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


def per_region(values, labels, names):
    """Mean of `values` (one per A-scan) for every labelled class present."""
    return {names[v]: float(np.mean(values[labels == v])) for v in np.unique(labels) if v >= 0}


def time_axis_and_spectra(scan):
    names = scan.label_names
    labels = scan.labels
    half = scan._downsampled(2, "decimate")
    print(f"decimated by 2: {half.scanlen} samples at {half.samplerate:g} MHz "
          f"(downsample_factor {half.downsample_factor})")
    gated = scan._zgate_copy(0.5, 256)
    aligned = "common start folded into tzero" if gated.starts is None else \
        f"{int((gated.starts >= 0).sum())} aligned A-scans"
    print(f"gated at half scale to 256 samples: tzero {scan.header.tzero} -> "
          f"{gated.header.tzero} ns, {aligned}")
    freqs, psd = gated.psd(nperseg=128, noverlap=64)
    for name, rows in ((names[v], labels == v) for v in np.unique(labels) if v >= 0):
        mean_psd = psd[rows].mean(axis=0)
        print(f"  {name:>13}: dominant frequency {freqs[int(np.argmax(mean_psd))] / 1e6:5.1f} MHz")
    return gated, freqs, psd


def conditioning(gated, freqs, psd):
    names = gated.label_names
    labels = gated.labels
    signals = gated.normalized_data()
    smooth = sx.preprocessing.savgol(signals, window_length=9, polyorder=3)
    env = sx.preprocessing.envelope(smooth)
    kurt = sx.utils.kurt(env)
    centroid = sx.utils.spectral_centroid(freqs, psd)
    k = per_region(kurt, labels, names)
    c = per_region(centroid, labels, names)
    for name in k:
        print(f"  {name:>13}: envelope kurtosis {k[name]:6.2f}, spectral centroid "
              f"{c[name] / 1e6:5.1f} MHz")


def pooled_dataset(out_dir):
    paths, cubes = [], []
    for i, (nlines, cols) in enumerate([(48, 64), (64, 48), (40, 40)]):
        data, header, labels = synthesize(nlines=nlines, cols=cols, scanlen=384 + 64 * i,
                                          seed=100 + i, defects=4)
        path = os.path.join(out_dir, f"cube{i}.h5sam")
        sx.io.write_h5sam(path, data, header, labels)
        paths.append(path)
        cubes.append((nlines, cols))
    out = os.path.join(out_dir, "pooled.h5samd")
    ds = sx.SAMDataset.convert_from_paths(paths, out, pad_value=0.0)
    print(f"converted {len(paths)} scans into {out}: X {ds.X.shape}, scan lengths {ds.scanlens}, "
          f"classes {ds.dataset_label_names}")
    fs = 500e6
    ds._preprocess("bp", cutoff_low=20e6, cutoff_high=60e6, fs=fs)
    ds._preprocess("envelope")
    ds._preprocess("normalize", mode="max")
    print("class counts:", ds.class_distribution())
    images = []
    for k in range(len(ds.cube_shapes)):
        cube = ds.get_cube_X(k)
        image = cube.mean(axis=2)  # echo energy: defects add an echo between the walls
        lab = ds.get_cube_labels(k)
        counts = {ds.dataset_label_names[v]: int((lab == v).sum()) for v in np.unique(lab) if v >= 0}
        print(f"  cube {k}: grid {ds.cube_shapes[k]}, image {image.shape}, "
              f"mean envelope healthy {image[lab == 0].mean():.3f} vs defect "
              f"{image[lab > 0].mean():.3f}, labels {counts}")
        images.append((image, lab))
    again = sx.SAMDataset.load(out)
    assert again.X.shape[0] == ds.num_samples
    return images


def save_dataset_png(images, path):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    fig, axes = plt.subplots(1, len(images), figsize=(4.5 * len(images), 4))
    for k, (ax, (image, lab)) in enumerate(zip(axes, images)):
        ax.imshow(image, cmap="gray", interpolation="nearest")
        ax.contour(lab, levels=[0.5, 1.5], colors=["tab:orange", "tab:red"], linewidths=1.0)
        ax.set_title(f"cube {k}: mean envelope, defects outlined", fontsize=9)
        ax.set_axis_off()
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

    print("\n-- time axis and spectra --")
    gated, freqs, psd = time_axis_and_spectra(lazy)
    print("\n-- smoothing, envelope and features --")
    conditioning(gated, freqs, psd)
    print("\n-- pooled training dataset --")
    images = pooled_dataset(out_dir)
    save_dataset_png(images, os.path.join(out_dir, "dataset.png"))


if __name__ == "__main__":
    started = time.perf_counter()
    main()
    print(f"\ndone in {time.perf_counter() - started:.1f} s")
