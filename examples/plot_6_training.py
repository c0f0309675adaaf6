"""
Training a classifier from disk
===============================

Several scans become one ``.h5samd`` training file (:func:`~sonivex.convert`;
here the example dataset of :func:`sonivex.examples.dataset`), opened lazily:
the matrix stays on disk and batches read only the chunks they need. Whole scans are held out for testing (``groups="cube"``: neighbouring
A-scans of one part are nearly identical, so a split by rows would leak), the
loader band-passes, envelopes and normalises every batch, and a small softmax
classifier written in NumPy learns healthy, delamination and void from the
envelopes, epoch after epoch, with balanced class weights. Any framework takes
the same batches (:mod:`sonivex.torch` gives a PyTorch ``DataLoader``). The synthetic
parts make this an easy task; real scans are harder.
"""

import matplotlib.pyplot as plt
import numpy as np
import numpy.typing as npt

import sonivex as sx

# The example dataset of :mod:`sonivex.examples`: four synthetic parts of
# 32 x 48 A-scans converted into one file; one part is held out.
ds = sx.open_dataset(sx.examples.dataset(), lazy=True)
ds.split(test_size=0.25, seed=0, groups="cube")
print(
    ds.labels.names if ds.labels else None,
    "train:",
    ds.class_counts("train"),
    "test:",
    ds.class_counts("test"),
)

# %%
# The loader: 256 rows a batch, block-shuffled from disk, a new order each
# epoch, the transform applied per batch (``fs_hz`` is the rate the file
# records for its scans).
steps: sx.preprocessing.Steps = [
    ("bandpass", {"low_hz": 20e6, "high_hz": 60e6}),
    ("envelope", {}),
    ("normalize", {"mode": "max"}),
]
loader = ds.loader(256, "train", seed=0, transform=steps)
weights = ds.class_weights("train")
n_classes, width = len(weights), ds.maxlen

rng = np.random.default_rng(0)
W = rng.normal(0, 0.01, (width, n_classes))
b = np.zeros(n_classes)


def probabilities(X: npt.NDArray[np.float32]) -> npt.NDArray[np.float64]:
    logits = X @ W + b
    logits -= logits.max(axis=1, keepdims=True)
    p: npt.NDArray[np.float64] = np.exp(logits)
    return p / p.sum(axis=1, keepdims=True)


losses = []
for epoch in range(8):
    loader.set_epoch(epoch)
    total = 0.0
    for X, y in loader:
        p = probabilities(X)
        w = weights[y]
        total += float(-(w * np.log(p[np.arange(len(y)), y] + 1e-12)).sum())
        grad = p
        grad[np.arange(len(y)), y] -= 1
        grad *= (w / w.sum())[:, None]
        W -= 2.0 * X.T @ grad
        b -= 2.0 * grad.sum(axis=0)
    losses.append(total / len(ds.train_indices))

# %%
# The held-out scans, predicted row by row; their predicted maps next to the
# labels.
test = ds.loader(1024, "test", shuffle=False, transform=steps)
predicted = np.concatenate([probabilities(X).argmax(axis=1) for X, _ in test])
truth = ds.label_values()[ds.test_indices]
confusion = np.zeros((n_classes, n_classes), int)
np.add.at(confusion, (truth, predicted), 1)
print("accuracy on the held-out scans:", f"{(predicted == truth).mean():.1%}")
print("confusion (rows: truth, columns: predicted):\n", confusion)

cube = int(np.unique(ds.cube_ids[ds.test_indices])[0])
rows = np.flatnonzero(ds.cube_ids[ds.test_indices] == cube)
shape = ds.cube_shapes[cube]
fig, axes = plt.subplots(1, 3, figsize=(13, 3.4), layout="constrained")
axes[0].plot(range(1, len(losses) + 1), losses, marker="o")
axes[0].set_xlabel("epoch")
axes[0].set_ylabel("weighted cross-entropy")
axes[0].set_title("training loss")
for ax, values, title in [
    (axes[1], truth[rows], f"labels of held-out scan {cube}"),
    (axes[2], predicted[rows], "predicted"),
]:
    ax.imshow(values.reshape(shape), cmap="tab10", vmin=0, vmax=9, interpolation="nearest")
    ax.set_title(title)
    ax.set_axis_off()
plt.show()
