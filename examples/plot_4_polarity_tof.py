"""
Polarity and time of flight
===========================

One pass over the samples gives several C-scans of one gate
(:meth:`~sonivex.Scan.cscans`): the signed peak, its time (time of flight,
here from the surface) and its polarity. An echo from a gap (a delamination, a
void) is inverted against one from a bonded interface; the time of flight
turns into a depth with the speed of sound, and a region report counts what
lies beyond a threshold in each labelled class.
"""

import json
import matplotlib.pyplot as plt
import numpy as np

import sonivex as sx

scan = sx.open_scan(sx.examples.part(seed=2, defects=5))

surface = sx.Interface(40, polarity="positive", edge="peak", search=(1250.0, 1500.0))
gate = sx.Gate(60, 320, follow=surface)
images = scan.cscans(gate, ["peak", "tof", "polarity"], threshold=30)

# %%
# ``polarity`` is the sign of the peak where its magnitude reaches the
# threshold (30 sample units) and 0 elsewhere: there is no echo there, and the
# A-scan is not measured (``images.measured``); ``tof`` is the peak's time in ns
# after the surface. Where there is no echo the peak is noise, so its time is
# masked with the polarity's mask.
echo = images.measured["polarity"]
depth = sx.gates.depth_mm(np.where(echo, images["tof"], np.nan), 2900.0)

fig, axes = plt.subplots(1, 3, figsize=(13, 3.6), layout="constrained")
panels = [
    (images["peak"], "peak (signed)", "seismic", dict(vmin=-100, vmax=100)),
    (images["polarity"], "polarity (-1, 0, +1)", "coolwarm", dict(vmin=-1, vmax=1)),
    (depth, "depth under the surface (mm, 2900 m/s)", "viridis", {}),
]
for ax, (image, title, cmap, scale) in zip(axes, panels, strict=True):
    shown = ax.imshow(image, cmap=cmap, interpolation="nearest", **scale)
    ax.set_title(title, fontsize=10)
    fig.colorbar(shown, ax=ax, shrink=0.8)

# %%
# The share of inverted echoes per class, of the A-scans that have an echo
# (the others are counted apart: never as "not inverted"). ``region_report``
# returns plain values (``json.dumps`` takes them as they are); areas come
# from the resolution in the header.
report = scan.region_report(images["polarity"], 0, above=False, measured=echo)
for row in report:
    share = "-" if row["fraction"] is None else f"{row['fraction']:.1%}"
    print(
        f"{row['region']:>13}: {row['selected_pixels']:5d} of {row['measured_pixels']:5d} "
        f"echoes inverted ({share}), {row['selected_area_mm2']:.2f} mm²; "
        f"{row['unmeasured_pixels']} of {row['pixels']} A-scans without an echo"
    )
print(json.dumps(report[0]))

plt.show()
