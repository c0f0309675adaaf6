"""Many Python threads calling into the module at once get the single-threaded results."""
import threading
import time

import numpy as np
import pytest

import _sonivex as sx
from scan_helpers import make_scan

THREADS = 6
SECONDS = 2.0  # each worker keeps cycling through the operations this long


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    d = tmp_path_factory.mktemp("threads")
    scan = make_scan(nlines=8, cols=12, scanlen=256, seed=5)
    other = make_scan(nlines=4, cols=6, scanlen=200, seed=6)
    scan_path = str(d / "shared.h5sam")
    scan.to_h5sam(scan_path)
    dataset = sx.SAMDataset([scan, other], pad_value=0.25)
    dataset_path = str(d / "shared.h5samd")
    dataset.save(dataset_path)
    return {
        "dir": d,
        "scan": scan,  # shared, in memory
        "deferred": sx.SAMScan(scan_path, mmap=True),  # shared, loaded by whichever thread comes first
        "other": other,
        "scan_path": scan_path,
        "dataset": dataset,
        "dataset_path": dataset_path,
        "X": np.asarray(dataset.X).copy(),
    }


def _own_file(w, tag, suffix):
    return str(w["dir"] / f"{tag}-{threading.get_ident()}{suffix}")


def _write_read(w):
    p = _own_file(w, "scan", ".h5sam")
    w["scan"].to_h5sam(p)
    return sx.io.read_h5sam(p)[0]


def _save_load(w):
    p = _own_file(w, "set", ".h5samd")
    w["dataset"].save(p)
    return sx.SAMDataset.load(p).X


def _convert(w):
    p = _own_file(w, "conv", ".h5samd")
    return sx.SAMDataset.convert_from_paths([w["scan_path"]], p, pad_value=1.5).X


def _grid_copy(w):
    s = w["other"].copy()
    s._rotate(90)
    s._mirror("x")
    return s.data, s.labels


OPERATIONS = {
    # shared objects
    "image max": lambda w: w["scan"].image("max"),
    "image power": lambda w: w["scan"].image("power"),
    "normalized": lambda w: w["scan"].normalized_data(),
    "psd": lambda w: w["scan"].psd(64, 32),
    "deferred image": lambda w: w["deferred"].image("absmax"),
    "cube X": lambda w: w["dataset"].get_cube_X(1),
    "one hot": lambda w: w["dataset"].to_one_hot(),
    "class distribution": lambda w: w["dataset"].class_distribution(),
    "lowpass": lambda w: sx.preprocessing.lp(w["X"], 10.0, 100.0),
    "bandpass": lambda w: sx.preprocessing.bp(w["X"], 5.0, 20.0, 100.0),
    "savgol": lambda w: sx.preprocessing.savgol(w["X"], 7, 3),
    "envelope": lambda w: sx.preprocessing.envelope(w["X"]),
    "kurtosis": lambda w: sx.utils.kurt(w["X"]),
    "read shared file": lambda w: sx.io.read_h5sam(w["scan_path"])[0],
    "deferred load": lambda w: sx.SAMScan(w["scan_path"], mmap=True).data,
    "load dataset file": lambda w: sx.SAMDataset.load(w["dataset_path"]).X,
    # separate objects and files
    "grid ops on a copy": _grid_copy,
    "new dataset": lambda w: sx.SAMDataset([w["scan"], w["other"]], pad_value=-1.0).X,
    "write and read": _write_read,
    "save and load": _save_load,
    "convert": _convert,
}


def _same(a, b):
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        a, b = np.asarray(a), np.asarray(b)
        return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b, equal_nan=True)
    return a == b


def test_threads_get_single_threaded_results(world):
    expected = {name: op(world) for name, op in OPERATIONS.items()}
    names = sorted(OPERATIONS)
    start = threading.Barrier(THREADS)
    failures, calls = [], [0] * THREADS

    def worker(k):
        start.wait()
        deadline = time.monotonic() + SECONDS
        i = k  # every worker starts at a different operation
        while time.monotonic() < deadline or i - k < len(names):
            name = names[i % len(names)]
            i += 1
            try:
                if not _same(OPERATIONS[name](world), expected[name]):
                    failures.append((k, name, "differs"))
            except Exception as e:  # collected, reported below
                failures.append((k, name, repr(e)))
        calls[k] = i - k

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert min(calls) >= len(names)
    # The shared deferred scan was loaded exactly once and is now in memory.
    assert world["deferred"].loaded
