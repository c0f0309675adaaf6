"""
B-scans through a lazy scan
===============================

A B-scan is a cut through the part: the A-scans of one grid line (or column)
side by side, time downwards. :meth:`~sonivex.Scan.read_line` and
:meth:`~sonivex.Scan.read_column` read only the stored chunks that hold those
A-scans, so the scan stays on disk, however large the file.
"""

import matplotlib.pyplot as plt
import numpy as np

import sonivex as sx

scan = sx.open_scan(sx.examples.part())  # the example part, 64 x 96 A-scans

# %%
# The line and the column through the largest defect.
grid = scan.labels.values.reshape(scan.shape)
line = int(np.argmax((grid > 0).sum(axis=1)))
col = int(np.argmax(grid[line] > 0))
along_line = scan.read_line(line)  # (cols, scanlen) int8
along_column = scan.read_column(col)  # (nlines, scanlen) int8
print(
    f"line {line}: {along_line.shape}, column {col}: {along_column.shape}, "
    f"still lazy: {not scan.loaded}"
)

# %%
# Time runs down, in ns; the front wall tilts across the part, the defect
# echoes sit between it and the back wall, which they shadow.
t = scan.times_ns()
fig, axes = plt.subplots(1, 2, figsize=(12, 4), layout="constrained")
for ax, bscan, what, n in [
    (axes[0], along_line, f"line {line}", scan.cols),
    (axes[1], along_column, f"column {col}", scan.nlines),
]:
    ax.imshow(
        bscan.T,
        cmap="seismic",
        vmin=-100,
        vmax=100,
        aspect="auto",
        extent=(0, n, t[-1], t[0]),
        interpolation="nearest",
    )
    ax.set_title(f"B-scan along {what}")
    ax.set_xlabel("position")
    ax.set_ylabel("time (ns)")
plt.show()
