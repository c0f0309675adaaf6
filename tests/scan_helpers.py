"""Small builders shared by the scan and .h5sam tests."""

import numpy as np

import _sonivex as sx


def make_header(nlines=3, cols=4, scanlen=16, **kw):
    kw.setdefault("samplerate", 200.0)
    kw.setdefault("tzero", 100)
    kw.setdefault("resolution", 25.0)
    return sx.SAMHeader(
        cols, nlines, scanlen, kw.pop("samplerate"), kw.pop("tzero"), kw.pop("resolution"), **kw
    )


def make_data(nlines=3, cols=4, scanlen=16, seed=0):
    rng = np.random.default_rng(seed)
    return rng.integers(-128, 128, size=(nlines * cols, scanlen), dtype=np.int8)


def make_scan(
    nlines=3,
    cols=4,
    scanlen=16,
    seed=0,
    with_starts=True,
    labels="pattern",
    names=("healthy", "crack"),
    fill=None,
    **header,
):
    """A scan of random int8 samples (or the constant ``fill``).

    ``labels``: "pattern" (-1, 0, 1, -1, ...), None (unlabeled) or the values;
    ``header``: the keywords of :func:`make_header`.
    """
    n = nlines * cols
    data = (
        make_data(nlines, cols, scanlen, seed)
        if fill is None
        else np.full((n, scanlen), fill, dtype=np.int8)
    )
    starts = np.arange(n, dtype=np.int32) - 1 if with_starts else None
    if isinstance(labels, str):
        labels = (np.arange(n) % 3).astype(np.int8) - 1
    samlabels = None if labels is None else sx.SAMLabels(labels, list(names))
    return sx.SAMScan.from_data(
        data, make_header(nlines, cols, scanlen, **header), starts, samlabels
    )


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


def labelled_scan(
    nlines,
    cols,
    scanlen,
    labels=None,
    names=("healthy", "void"),
    seed=0,
    resolution=50.0,
    fill=None,
    samplerate=100.0,
):
    """:func:`make_scan` without starts, at time 0; unlabeled when ``labels`` is None."""
    return make_scan(
        nlines,
        cols,
        scanlen,
        seed,
        with_starts=False,
        labels=labels,
        names=names,
        fill=fill,
        samplerate=samplerate,
        tzero=0,
        resolution=resolution,
    )


def write_scan_with_one_stored_chunk(path):
    """A 6 x 8 scan in chunks of two rows of which only the middle one (rows 2-3, all -3) is
    stored; the missing chunks read as the fill value 7."""
    import h5py

    with h5py.File(path, "w") as f:
        g = f.create_group("header")
        g.attrs.update({"nlines": 6, "scanspline": 1, "scanlen": 8})
        d = f.create_dataset(
            "data", shape=(6, 8), dtype=np.int8, chunks=(2, 8), compression="gzip", fillvalue=7
        )
        d[2:4] = -3
