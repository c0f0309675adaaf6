"""
Spectra
=======

Welch power spectral densities of every A-scan (:meth:`~sonivex.Scan.psd`),
the spectrogram of one A-scan (:meth:`~sonivex.Scan.spectrogram`) and
amplitude C-scans at chosen frequencies of a gate
(:meth:`~sonivex.Scan.frequency_cscan`). Frequencies are in Hz, times in s.
"""

import matplotlib.pyplot as plt
import numpy as np

import sonivex as sx

scan = sx.open_scan(sx.examples.part(nlines=48, cols=64, seed=3))

# %%
# The mean PSD of each class: the echoes are 40 MHz pulses, the defects add
# energy around that frequency.
freqs, psd = scan.psd(nperseg=128, noverlap=64)
plt.figure(figsize=(7, 3.2), layout="constrained")
for value in scan.labels.classes:
    mean = psd[scan.labels.mask(value)].mean(axis=0)
    plt.semilogy(freqs / 1e6, mean, label=scan.labels.name_of(value))
plt.xlabel("frequency (MHz)")
plt.ylabel("PSD (sample units² / Hz)")
plt.legend()

# %%
# The spectrogram of one A-scan inside a defect: the front wall, the defect
# echo and the back wall at their times.
row = int(np.flatnonzero(scan.labels.values > 0)[0])
freqs, times, sxx = scan.spectrogram(nperseg=32, noverlap=24)
plt.figure(figsize=(7, 3.2), layout="constrained")
plt.pcolormesh(times * 1e9, freqs / 1e6, 10 * np.log10(sxx[row] + 1e-12), shading="auto")
plt.xlabel("time from sample 0 (ns)")
plt.ylabel("frequency (MHz)")
plt.colorbar(label="dB")

# %%
# Amplitudes at 20, 40 and 60 MHz of a gate 100 to 300 ns under the surface
# (the exact DFT at each frequency, Hann-windowed).
surface = sx.Interface(40, polarity="positive", edge="peak", search=(1250.0, 1500.0))
amplitude = scan.frequency_cscan(sx.Gate(100, 300, follow=surface), [20e6, 40e6, 60e6])
fig, axes = plt.subplots(1, 3, figsize=(12, 3), layout="constrained")
for ax, image, f in zip(axes, amplitude, (20, 40, 60), strict=True):
    shown = ax.imshow(image, cmap="viridis", interpolation="nearest")
    ax.set_title(f"{f} MHz")
    fig.colorbar(shown, ax=ax, shrink=0.8)
plt.show()
