"""
A first C-scan
==============

Open an acquisition's ``.h5sam`` file lazy (the samples stay on disk until
an operation needs them) and draw its C-scans: every A-scan
reduced to one value, one pixel per grid position.
"""

import matplotlib.pyplot as plt
import numpy as np

import sonivex as sx

# %%
# The example part of :mod:`sonivex.examples`: 64 x 96 A-scans of 384 samples
# at 500 MHz, with labelled defects (made in a cache on first use).
scan = sx.open_scan(sx.examples.part())
print(scan)

# %%
# ``image`` loads the samples and reduces each A-scan: ``"absmax"`` is its
# largest magnitude, ``"power"`` the sum of its squared samples.
absmax = scan.image("absmax")
power = scan.image("power")
grid_labels = scan.labels.values.reshape(scan.shape)

fig, axes = plt.subplots(1, 3, figsize=(12, 3.6), layout="constrained")
for ax, image, title, cmap in [
    (axes[0], absmax, "absmax (int8)", "gray"),
    (axes[1], power, "power (sample units²)", "viridis"),
    (axes[2], grid_labels, "labels", "tab10"),
]:
    shown = ax.imshow(image, cmap=cmap, interpolation="nearest")
    ax.set_title(title)
    ax.set_xlabel("column")
    ax.set_ylabel("line")
    fig.colorbar(shown, ax=ax, shrink=0.8)
for ax in axes[:2]:
    ax.contour(grid_labels > 0, levels=[0.5], colors="tab:red", linewidths=0.8)

# %%
# One A-scan on its time axis in ns: the front wall, the defect echo and the
# weakened back wall of a position inside a defect.
line, col = np.argwhere(grid_labels > 0)[0]
ascan = scan[line, col]
plt.figure(figsize=(8, 2.8), layout="constrained")
plt.plot(scan.times_ns(), ascan, lw=0.8)
plt.xlabel("time (ns)")
plt.ylabel("sample")
plt.title(f"A-scan at line {line}, column {col} ({scan.labels.name_of(grid_labels[line, col])})")
plt.show()
