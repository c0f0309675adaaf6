"""
Gates that follow the surface
=============================

A :class:`~sonivex.Gate` keeps the samples of every A-scan between two times.
This part is tilted (its front wall comes 200 ns later on the right than on the
left), so an echo at one depth below the surface arrives at different times
across the grid: a fixed gate placed for the left side misses it further right
and catches the front wall instead. A gate that follows an :class:`~sonivex.Interface` (here the front-wall echo,
found in each A-scan) measures from the surface instead and stays on the same
depth everywhere.
"""

import matplotlib.pyplot as plt
import numpy as np

import sonivex as sx

path = sx.examples.part(scanlen=512, seed=4, defects=6, tilt=0.2)  # a strongly tilted part
scan = sx.open_scan(path)  # read block by block, stays lazy
outline = scan.labels.values.reshape(scan.shape) > 0

# %%
# The front wall is the first sample above +40 between 1250 and 1750 ns;
# ``edge="peak"`` takes the top of that lobe, which does not move with the
# echo's amplitude. Its time in each A-scan shows the tilt. The delaminations
# lie 150 to 250 ns under the surface: the fixed gate is set there for the
# left edge of the part.
surface = sx.Interface(40, polarity="positive", edge="peak", search=(1250.0, 1750.0))
images = scan.cscans(sx.Gate(150, 250, follow=surface), ["interface", "absmax"])
left = float(np.median(images["interface"][:, :8]))
fixed = scan.cscan(sx.Gate(left + 150, left + 250), "absmax")

fig, axes = plt.subplots(1, 3, figsize=(13, 3.6), layout="constrained")
panels = [
    (images["interface"], "front-wall time (ns)", "magma"),
    (fixed, f"fixed gate {left + 150:.0f}-{left + 250:.0f} ns", "gray"),
    (images["absmax"], "following gate, 150-250 ns under the surface", "gray"),
]
for ax, (image, title, cmap) in zip(axes, panels, strict=True):
    shown = ax.imshow(image, cmap=cmap, interpolation="nearest")
    ax.contour(outline, levels=[0.5], colors="tab:red", linewidths=0.7)
    ax.set_title(title, fontsize=10)
    fig.colorbar(shown, ax=ax, shrink=0.8)

# %%
# Depth slices: six consecutive gates from 50 to 650 ns under the surface,
# computed in one pass over the samples. The delaminations and the deeper
# voids light up in different slices, the back wall (shadowed by both) in the
# last one.
stack = scan.slices(50, 650, 6, "absmax", follow=surface)
gates = sx.Gate(50, 650, follow=surface).split(6)
fig, axes = plt.subplots(1, 6, figsize=(14, 2.6), layout="constrained")
for ax, image, gate in zip(axes, stack, gates, strict=True):
    ax.imshow(image, cmap="gray", vmin=0, vmax=100, interpolation="nearest")
    ax.set_title(f"{gate.start_ns:.0f}-{gate.end_ns:.0f} ns", fontsize=9)
    ax.set_axis_off()
plt.show()
