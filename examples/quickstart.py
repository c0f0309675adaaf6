"""End-to-end tour of sonivex on synthetic acquisitions.

1. Synthesises a grid of A-scans (front wall, back wall, a few defects, noise),
   stores it as a .h5sam file in examples/out/, reopens it lazy (the samples
   stay on disk until needed) and prints what the file holds.
2. Works on the time axis: downsampling, gating, Welch PSD per region.
3. Conditions the signals: smoothing, Hilbert envelope, kurtosis and spectral
   centroid per region.
4. Pools several acquisitions into one training dataset: writes them as .h5sam,
   streams them into one .h5samd file, opens it, preprocesses it (band-pass,
   envelope, normalisation), prints per-cube images and class counts, and
   splits it into training and test batches.
5. Saves PNG pictures (C-scans with the labelled regions) when matplotlib is
   available.

    python examples/quickstart.py
"""

from __future__ import annotations

import os
import time

import numpy as np
import numpy.typing as npt

HERE = os.path.dirname(os.path.abspath(__file__))

import sonivex as sx
from sonivex.examples import synthesize


def save_cscan_png(scan: sx.Scan, path: str) -> None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib not installed: skipping the PNG")
        return
    fig, axes = plt.subplots(1, 3, figsize=(14, 4))
    # B-scan through the line with the most defect A-scans: depth down, columns across.
    grid_labels = scan.labels.values.reshape(scan.shape)
    line = int(np.argmax((grid_labels > 0).sum(axis=1)))
    bscan = scan[line * scan.cols : (line + 1) * scan.cols].T
    panels = [
        (scan.image("power"), f"C-scan (power); B-scan line {line}", "viridis", "line"),
        (bscan, f"B-scan of line {line}", "seismic", "sample"),
        (grid_labels, "labels (0 healthy, 1 delamination, 2 void)", "tab10", "line"),
    ]
    for ax, (img, title, cmap, ylabel) in zip(axes, panels, strict=True):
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


def per_region(values: npt.NDArray[np.floating], labels: sx.Labels) -> dict[str, float]:
    """Mean of `values` (one per A-scan) for every labelled class present."""
    return {labels.name_of(v): float(np.mean(values[labels.mask(v)])) for v in labels.classes}


def time_axis_and_spectra(scan: sx.Scan) -> tuple[sx.Scan, sx.PSD]:
    half = scan.downsample(2, "decimate")
    print(
        f"decimated by 2: {half.scanlen} samples at {half.sample_rate_mhz:g} MHz "
        f"(downsample_factor {half.downsample_factor})"
    )
    gated = scan.threshold_gate("50%", 256)
    aligned = (
        "common start folded into tzero"
        if gated.starts is None
        else f"{int((gated.starts >= 0).sum())} aligned A-scans"
    )
    print(
        f"gated at half scale to 256 samples: tzero {scan.tzero_ns} -> "
        f"{gated.tzero_ns} ns, {aligned}"
    )
    spectra = gated.psd(nperseg=128, noverlap=64)
    labels = gated.labels
    for v in labels.classes:
        mean_psd = spectra.psd[labels.mask(v)].mean(axis=0)
        dominant = spectra.freqs[int(np.argmax(mean_psd))]
        print(f"  {labels.name_of(v):>13}: dominant frequency {dominant / 1e6:5.1f} MHz")
    return gated, spectra


def conditioning(gated: sx.Scan, spectra: sx.PSD) -> None:
    signals = gated.normalized_data()
    smooth = sx.preprocessing.savgol(signals, window_length=9, polyorder=3)
    env = sx.preprocessing.envelope(smooth)
    kurt = per_region(sx.analysis.kurtosis(env), gated.labels)
    centroid = per_region(sx.analysis.spectral_centroid(spectra.freqs, spectra.psd), gated.labels)
    for name in kurt:
        print(
            f"  {name:>13}: envelope kurtosis {kurt[name]:6.2f}, spectral centroid "
            f"{centroid[name] / 1e6:5.1f} MHz"
        )


Images = list[tuple[npt.NDArray[np.float32], npt.NDArray[np.int8]]]


def pooled_dataset(out_dir: str) -> Images:
    paths = []
    for i, (nlines, cols) in enumerate([(48, 64), (64, 48), (40, 40)]):
        data, header, cube_labels = synthesize(
            nlines=nlines, cols=cols, scanlen=384 + 64 * i, seed=100 + i, defects=4
        )
        path = os.path.join(out_dir, f"cube{i}.h5sam")
        sx.Scan(data, header, labels=cube_labels).save(path)
        paths.append(path)
    out = os.path.join(out_dir, "pooled.h5samd")
    sx.convert(paths, out, pad_value=0.0)
    ds = sx.open_dataset(out, lazy=False)
    labels = ds.labels
    assert labels is not None
    print(
        f"converted {len(paths)} scans into {out}: X {ds.X.shape}, scan lengths "
        f"{ds.scan_lengths}, classes {labels.names}"
    )
    # A .h5samd file does not record the sample rate; the scans were sampled at 500 MHz.
    ds.preprocess("bandpass", low_hz=20e6, high_hz=60e6, fs_hz=500e6, inplace=True)
    ds.preprocess("envelope", inplace=True)
    ds.preprocess("normalize", mode="max", inplace=True)
    print("class counts:", labels.class_counts())
    images: Images = []
    for k in range(ds.n_cubes):
        cube = ds.cube_X(k)
        image = cube.mean(axis=2)  # echo energy: defects add an echo between the walls
        lab = ds.cube_labels(k)
        counts = {labels.name_of(v): int((lab == v).sum()) for v in np.unique(lab) if v >= 0}
        print(
            f"  cube {k}: grid {ds.cube_shapes[k]}, image {image.shape}, "
            f"mean envelope healthy {image[lab == 0].mean():.3f} vs defect "
            f"{image[lab > 0].mean():.3f}, labels {counts}"
        )
        images.append((image, lab))
    ds.split(test_size=0.2, seed=0, stratify=True)
    X, y = next(ds.batches(256, "train", shuffle=True, seed=0))
    print(
        f"split: {len(ds.train_indices)} train / {len(ds.test_indices)} test rows, "
        f"stratified by class; first training batch X {X.shape}, y {y.shape}"
    )
    again = sx.open_dataset(out, lazy=False)
    assert len(again) == len(ds)
    return images


def save_dataset_png(images: Images, path: str) -> None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    fig, axes = plt.subplots(1, len(images), figsize=(4.5 * len(images), 4))
    for k, (ax, (image, lab)) in enumerate(zip(axes, images, strict=True)):
        ax.imshow(image, cmap="gray", interpolation="nearest")
        ax.contour(lab, levels=[0.5, 1.5], colors=["tab:orange", "tab:red"], linewidths=1.0)
        ax.set_title(f"cube {k}: mean envelope, defects outlined", fontsize=9)
        ax.set_axis_off()
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)
    print(f"saved {path}")


def main() -> None:
    out_dir = os.path.join(HERE, "out")
    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, "synthetic.h5sam")

    # 1. Synthesise an acquisition and store it.
    data, header, labels = synthesize(nlines=96, cols=128, scanlen=512, seed=7)
    sx.Scan(data, header, labels=labels).save(path)
    print(
        f"wrote {path} ({os.path.getsize(path) / 2**20:.2f} MiB for "
        f"{data.nbytes / 2**20:.2f} MiB of samples)"
    )

    # 2. Reopen it lazy: header, labels and starts are read, the samples stay on disk.
    lazy = sx.open_scan(path)
    print(
        f"lazy scan: loaded={lazy.loaded}, {len(lazy)} A-scans on a "
        f"{lazy.nlines} x {lazy.cols} grid, {lazy.scanlen} samples at "
        f"{lazy.sample_rate_mhz:g} MHz ({lazy.sample_spacing_ns:g} ns apart)"
    )
    t = lazy.times_ns()
    print(f"time axis: {t[0]:.1f} .. {t[-1]:.1f} ns")
    h = lazy.header
    print(
        f"header: mode={h.mode!r}, transducer={h.transducer_in!r}, cell={h.cellid!r}, "
        f"resolution={h.resolution_um:g} um/pixel, extra={h.extra}"
    )
    print("labels:", ", ".join(f"{k}={v}" for k, v in lazy.labels.class_counts().items()))

    # 3. The first operation that needs samples loads them (and closes the file).
    image = lazy.image("absmax")
    print(f"after image(): loaded={lazy.loaded}; absmax range {image.min()} .. {image.max()}")
    centre = lazy[lazy.nlines // 2, lazy.cols // 2]
    print(f"A-scan at the grid centre: peak {centre.max()} at sample {int(np.argmax(centre))}")
    assert np.array_equal(lazy.data, data)

    # 4. Grid operations keep labels with their A-scans.
    roi = lazy.crop(lines=(10, 40), cols=(20, 80))
    roi.rotate(90, inplace=True)
    print(
        f"region of interest rotated: grid {roi.shape}, "
        f"{int((roi.labels.values > 0).sum())} defect A-scans"
    )

    save_cscan_png(lazy, os.path.join(out_dir, "cscan.png"))

    print("\n-- time axis and spectra --")
    gated, spectra = time_axis_and_spectra(lazy)
    print("\n-- smoothing, envelope and features --")
    conditioning(gated, spectra)
    print("\n-- pooled training dataset --")
    images = pooled_dataset(out_dir)
    save_dataset_png(images, os.path.join(out_dir, "dataset.png"))

    rel = os.path.relpath(out_dir)
    print(
        f"\nthe same from the command line (the cli extra): sonivex info {rel}/synthetic.h5sam; "
        f"sonivex image {rel}/synthetic.h5sam -o {rel}/cscan-labels.png --labels; "
        f"sonivex convert {rel} -o {rel}/all.h5samd"
    )
    print(f"browse it interactively (the viewer extra): sonivex view {rel}/synthetic.h5sam")


if __name__ == "__main__":
    started = time.perf_counter()
    main()
    print(f"\ndone in {time.perf_counter() - started:.1f} s")
