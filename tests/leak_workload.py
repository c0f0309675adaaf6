"""A pass over every bound class and submodule, dropped as a script drops it.

Used by test_leaks.py (in a child process, whose shutdown report is checked)
and by bench/bench_leaks.py (in a loop, watching the resident set).
"""

import os

import numpy as np

import _sonivex as sx


def run_once(directory, seed=0):
    rng = np.random.default_rng(seed)
    header = sx.SAMHeader(
        scanspline=12,
        nlines=8,
        scanlen=128,
        samplerate=100.0,
        tzero=10,
        resolution=25.0,
        extra={"operator": "x", "gain": 1.5, "n": 3},
    )
    labels = sx.SAMLabels(rng.integers(-1, 3, 96).astype(np.int8), ["healthy", "void", "crack"])
    data = rng.integers(-128, 128, (96, 128), dtype=np.int8)
    scan = sx.SAMScan.from_data(data, header, np.arange(96, dtype=np.int32), labels)
    path = os.path.join(directory, "leak.h5sam")
    scan.to_h5sam(path)

    eager = sx.SAMScan(path)
    deferred = sx.SAMScan(path, mmap=True)
    never_loaded = sx.SAMScan(path, mmap=True)  # dropped while still deferred
    view = deferred.data  # a zero-copy view that keeps its scan alive
    image = eager.image("power")
    freqs, psd = eager.psd(32, 16)
    rotated = eager._rotated(90)
    _ = (scan[3], scan[1, 2], eager.time(4), header.to_json(), labels.to_one_hot())
    try:
        eager._rotate(45)
    except ValueError:
        pass
    try:
        sx.io.read_h5sam(os.path.join(directory, "missing.h5sam"))
    except RuntimeError:
        pass

    dataset = sx.SAMDataset([eager, rotated], pad_value=0.5)
    X = dataset.X
    dataset.Z = sx.preprocessing.envelope(X)
    dataset_path = os.path.join(directory, "leak.h5samd")
    dataset.save(dataset_path)
    loaded = sx.SAMDataset.load(dataset_path)
    converted = sx.SAMDataset.convert_from_paths(
        [path, path], os.path.join(directory, "conv.h5samd")
    )
    features = (
        sx.preprocessing.lp(X, 10.0, 100.0),
        sx.preprocessing.savgol(X, 7, 2),
        sx.utils.kurt(X),
        loaded.spatial,
        loaded.get_cube_X(1),
        converted.to_one_hot(),
    )
    checksum = float(image.sum()) + float(psd.sum()) + float(view[0, 0]) + float(features[0].sum())
    del never_loaded
    return checksum


if __name__ == "__main__":
    import sys
    import tempfile

    with tempfile.TemporaryDirectory() as d:
        for i in range(int(sys.argv[1]) if len(sys.argv) > 1 else 3):
            run_once(d, i)
        # Objects still referenced from module globals at shutdown.
        kept_scan = sx.SAMScan(os.path.join(d, "leak.h5sam"), mmap=True)
        kept_view = sx.SAMDataset.load(os.path.join(d, "leak.h5samd")).X
    print("ok")
