"""
A-scans, echoes and gates
=========================

The pictures of :doc:`/concepts`, drawn from the example parts of
:mod:`sonivex.examples`: an A-scan and its echoes, their polarity, a fixed
gate against one that follows the surface, a B-scan with both gates on it, and
the C-scans those gates give. The concepts page explains what they show.
"""

from typing import Any

import matplotlib.pyplot as plt
import numpy as np

import sonivex as sx

# %%
# An A-scan: one position's samples over time. The surface echo comes first,
# the back wall last; inside a delamination an inverted echo lies between the
# two and the back wall behind it is weaker.
scan = sx.open_scan(sx.examples.part())
grid = scan.labels.values.reshape(scan.shape)
t = scan.times_ns()
line = int(np.argmax((grid == 1).sum(axis=1)))  # the line crossing most delamination
inside = int(np.flatnonzero(grid[line] == 1)[len(np.flatnonzero(grid[line] == 1)) // 2])
healthy = int(np.flatnonzero(grid[line] == 0)[0])

fig, axes = plt.subplots(2, 1, figsize=(8, 4.6), sharex=True, layout="constrained")
for ax, col, title in [
    (axes[0], healthy, "healthy"),
    (axes[1], inside, "inside a delamination"),
]:
    ascan = scan[line, col]
    ax.plot(t, ascan, lw=0.8)
    ax.set_ylim(-128, 127)
    ax.set_ylabel("sample")
    ax.set_title(f"A-scan at line {line}, column {col}: {title}", fontsize=10)
    surface = int(np.argmax(ascan))
    ax.annotate("surface echo", (t[surface], ascan[surface]), (t[surface] + 40, 100), fontsize=9)
axes[0].annotate("back wall", (t[np.argmin(scan[line, healthy])], -70), (1800, -110), fontsize=9)
deepest = int(np.argmin(scan[line, inside][:280]))
axes[1].annotate("delamination (inverted)", (t[deepest], -90), (t[deepest] + 30, -120), fontsize=9)
axes[1].set_xlabel("time (ns)")

# %%
# Polarity: the surface echo and the delamination echo of the same A-scan,
# each around its largest magnitude. A gap (air, a delamination, a void)
# reflects the pulse inverted; a bonded interface would keep its sign.
ascan = scan[line, inside].astype(float)
window = np.arange(-12, 13)
fig, ax = plt.subplots(figsize=(6, 2.8), layout="constrained")
for centre, label in [(int(np.argmax(ascan)), "surface echo"), (deepest, "delamination echo")]:
    ax.plot(window * scan.sample_spacing_ns, ascan[centre + window], marker=".", label=label)
ax.axhline(0, color="0.6", lw=0.6)
ax.set_xlabel("time from the echo's largest magnitude (ns)")
ax.set_ylabel("sample")
ax.legend(fontsize=9)

# %%
# Gates on a tilted part: the surface echo comes about 200 ns later on the
# right than on the left. A fixed gate (grey) is the same time window in every
# A-scan; a gate that follows the surface (orange) starts a fixed time after
# the surface echo found in each A-scan, so it stays at one depth. On the left
# (inside a delamination) both hold the delamination's echo; on the right the
# fixed gate holds the surface echo instead.
tilted = sx.open_scan(sx.examples.part(scanlen=512, seed=4, defects=6, tilt=0.2))
tt = tilted.times_ns()
follow = sx.Interface(40, polarity="positive", edge="peak", search=(1250.0, 1750.0))
found = tilted.cscans(sx.Gate(150, 250, follow=follow), ["interface", "absmax"])
surface_ns = found["interface"]
tilted_grid = tilted.labels.values.reshape(tilted.shape)
cut = int(np.argmax((tilted_grid == 1).sum(axis=1)))  # a line through a delamination
left = float(np.median(surface_ns[:, :8]))
fixed_gate = (left + 150, left + 250)

under = int(np.flatnonzero(tilted_grid[cut] == 1)[2])  # inside the delamination, on the left

fig, axes = plt.subplots(2, 1, figsize=(8, 4.6), sharex=True, layout="constrained")
for ax, col in [(axes[0], under), (axes[1], tilted.cols - 3)]:
    ax.plot(tt, tilted[cut, col], lw=0.8, color="tab:blue")
    s = surface_ns[cut, col]
    ax.axvspan(*fixed_gate, color="0.5", alpha=0.3, label="fixed gate")
    ax.axvspan(s + 150, s + 250, color="tab:orange", alpha=0.3, label="following gate")
    ax.axvline(s, color="tab:orange", lw=1, ls="--", label="surface found")
    ax.set_ylim(-128, 127)
    ax.set_ylabel("sample")
    ax.set_title(f"line {cut}, column {col}", fontsize=10)
axes[0].legend(fontsize=8, loc="upper right")
axes[1].set_xlabel("time (ns)")

# %%
# A B-scan: the A-scans of one line side by side, time downwards. The tilt
# shows as a sloping surface; the fixed gate is a band at one time, the
# following gate runs parallel to the surface and stays on the delamination.
bscan = tilted.read_line(cut)
fig, ax = plt.subplots(figsize=(8, 4), layout="constrained")
signed: dict[str, Any] = {"cmap": "seismic", "vmin": -100, "vmax": 100, "interpolation": "nearest"}
ax.imshow(bscan.T, aspect="auto", extent=(-0.5, tilted.cols - 0.5, tt[-1], tt[0]), **signed)
columns = np.arange(tilted.cols)
ax.plot(columns, surface_ns[cut], color="k", lw=1, label="surface found")
ax.fill_between(
    columns, surface_ns[cut] + 150, surface_ns[cut] + 250, color="tab:orange", alpha=0.35
)
ax.axhspan(*fixed_gate, color="0.3", alpha=0.25)
ax.text(2, fixed_gate[0] - 8, "fixed gate", fontsize=9)
ax.text(tilted.cols * 0.6, surface_ns[cut, -30] + 235, "following gate", fontsize=9)
ax.set_xlabel("column")
ax.set_ylabel("time (ns)")
ax.set_title(f"B-scan of line {cut}", fontsize=10)

# %%
# C-scans: every A-scan reduced to one value over a gate, one pixel per
# position. The fixed gate sees the delaminations on the left only and the
# surface echo on the right; the following gate sees them everywhere. Its time
# of flight (the peak's time after the surface) and polarity tell the
# delaminations (inverted, about 200 ns down) from the voids (deeper).
fixed = tilted.cscan(sx.Gate(*fixed_gate), "absmax")
deep = sx.Gate(60, 420, follow=follow)
images = tilted.cscans(deep, ["tof", "polarity"], threshold=30)
echo = images.measured["polarity"]
outline = tilted_grid > 0
fig, axes = plt.subplots(2, 2, figsize=(10, 6), layout="constrained")
panels = [
    (axes[0, 0], fixed, "absmax, fixed gate", "gray", {}),
    (axes[0, 1], found["absmax"], "absmax, following gate", "gray", {}),
    (
        axes[1, 0],
        np.where(echo, images["tof"], np.nan),
        "time of flight from the surface (ns)",
        "viridis",
        {},
    ),
    (axes[1, 1], images["polarity"], "polarity (-1, 0, +1)", "coolwarm", {"vmin": -1, "vmax": 1}),
]
for ax, image, title, cmap, scale in panels:
    shown = ax.imshow(image, cmap=cmap, interpolation="nearest", **scale)
    ax.contour(outline, levels=[0.5], colors="tab:red", linewidths=0.6)
    ax.set_title(title, fontsize=10)
    fig.colorbar(shown, ax=ax, shrink=0.8)
plt.show()
