"""
Scans in xarray
===============

The xarray engine ``"sonivex"`` opens a ``.h5sam`` file as a Dataset with the
positions in mm and the times in ns (only the metadata: the samples stay on
disk until a selection needs them). A region is selected by coordinate, its
C-scan measured with the ``.sam`` accessor (the kernel of
:meth:`~sonivex.Scan.cscans`, the same values), and plotted on its own axes.
"""

import matplotlib.pyplot as plt
import numpy as np
import xarray as xr

import sonivex as sx

path = sx.examples.part(seed=2, defects=5)
ds = xr.open_dataset(path, engine="sonivex")
print(ds)

# %%
# A region of 2 x 3 mm (the grid spacing is 50 um) and the A-scan nearest to a
# point, by coordinate; reading them reads only their A-scans.
region = ds.sel(y=slice(0.5, 2.5), x=slice(1.0, 4.0))
ascan = ds.samples.sel(y=1.5, x=2.0, method="nearest")
print(dict(region.sizes), ascan.t.values[[0, -1]])

# %%
# The gated C-scans of the region, following the surface echo: DataArrays on
# ``y`` / ``x``, equal to those of ``Scan.cscans`` on the same A-scans.
surface = sx.Interface(40, polarity="positive", edge="peak", search=(1250.0, 1500.0))
gate = sx.Gate(60, 320, follow=surface)
images = region.sam.cscans(["absmax", "tof"], gate=gate)
whole = sx.open_scan(path).cscans(gate, ["absmax"])
assert np.array_equal(images["absmax"].values, whole["absmax"][10:51, 20:81])

fig, axes = plt.subplots(1, 3, figsize=(13, 3.6), layout="constrained")
images["absmax"].plot(ax=axes[0], cmap="gray")
images["tof"].where(images.measured["tof"]).plot(ax=axes[1], cmap="viridis")
ascan.plot(ax=axes[2])
axes[0].set_title("absmax under the surface")
axes[1].set_title("time of flight from the surface (ns)")
axes[2].set_title("A-scan at (1.5 mm, 2.0 mm)")

plt.show()
