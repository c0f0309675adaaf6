"""Small builders shared by the scan and .h5sam tests."""

import numpy as np

import _sonivex as sx


def make_header(nlines=3, cols=4, scanlen=16, **kw):
    kw.setdefault("samplerate", 200.0)
    kw.setdefault("tzero", 100)
    kw.setdefault("resolution", 25.0)
    return sx.SAMHeader(cols, nlines, scanlen, kw.pop("samplerate"), kw.pop("tzero"),
                        kw.pop("resolution"), **kw)


def make_data(nlines=3, cols=4, scanlen=16, seed=0):
    rng = np.random.default_rng(seed)
    return rng.integers(-128, 128, size=(nlines * cols, scanlen), dtype=np.int8)


def make_scan(nlines=3, cols=4, scanlen=16, seed=0, with_starts=True, labelled=True):
    n = nlines * cols
    data = make_data(nlines, cols, scanlen, seed)
    starts = np.arange(n, dtype=np.int32) - 1 if with_starts else None
    labels = None
    if labelled:
        values = (np.arange(n) % 3).astype(np.int8) - 1  # -1, 0, 1, ...
        labels = sx.SAMLabels(values, ["healthy", "crack"])
    return sx.SAMScan.from_data(data, make_header(nlines, cols, scanlen), starts, labels)


def open_fds_to(path):
    """Number of this process's file descriptors that refer to `path`."""
    import os

    target = os.path.realpath(path)
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.path.realpath(os.readlink(f"/proc/self/fd/{fd}")) == target:
                count += 1
        except OSError:
            pass
    return count


def labelled_scan(nlines, cols, scanlen, labels=None, names=("healthy", "void"), seed=0,
                  resolution=50.0, fill=None, samplerate=100.0):
    """A scan of random (or constant `fill`) samples; unlabeled when `labels` is None."""
    rng = np.random.default_rng(seed)
    shape = (nlines * cols, scanlen)
    data = (rng.integers(-128, 128, size=shape, dtype=np.int8) if fill is None
            else np.full(shape, fill, dtype=np.int8))
    header = sx.SAMHeader(scanspline=cols, nlines=nlines, scanlen=scanlen, samplerate=samplerate,
                          tzero=0, resolution=resolution)
    samlabels = None if labels is None else sx.SAMLabels(labels, list(names))
    return sx.SAMScan.from_data(data, header, samlabels=samlabels)
