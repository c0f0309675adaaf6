"""Many Python threads calling into the module at once get the single-threaded results."""

import sys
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
        "deferred": sx.SAMScan(
            scan_path, mmap=True
        ),  # shared, loaded by whichever thread comes first
        "other": other,
        "scan_path": scan_path,
        "dataset": dataset,
        "dataset_path": dataset_path,
        "X": np.asarray(dataset.X).copy(),
        "rows deferred": sx.SAMScan(scan_path, mmap=True),  # shared, only ever read by rows
        "X file": sx.io._MatrixFile(dataset_path, "X", "float32"),  # shared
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
    "medfilt": lambda w: sx.preprocessing.medfilt(w["X"], 5),
    "moving average": lambda w: sx.preprocessing.moving_average(w["X"], 4),
    "detrend": lambda w: sx.preprocessing.detrend(w["X"]),
    "normalize": lambda w: sx.preprocessing.normalize(w["X"], "zscore"),
    "gate": lambda w: sx.preprocessing.gate(w["X"], 10, 100),
    "flatness": lambda w: sx.utils.spectral_flatness(np.abs(w["X"]) + 1),
    "fft spec": lambda w: sx.utils.fft_spec(w["X"][3], 0.01),
    "deferred rows": lambda w: w["rows deferred"]._take_rows(np.array([90, 3, 50, 3], np.int64)),
    "file rows": lambda w: w["X file"].take(np.array([100, 2, 71], np.int64)),
    "deflate chunks": lambda w: sx.io._deflate_chunks(w["X"], 16).__getstate__(),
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
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b, strict=True))
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        a, b = np.asarray(a), np.asarray(b)
        return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b, equal_nan=True)
    return a == b


@pytest.mark.slow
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
    # The shared deferred scan was loaded exactly once and is now in memory;
    # the one read by rows stayed on disk.
    assert world["deferred"].loaded
    assert not world["rows deferred"].loaded


# The stateless kernels run without the interpreter lock. With a switch
# interval far longer than the test, the main thread never hands the lock over
# on its own: another thread makes progress during a call only when the call
# releases it.
BIG = np.random.default_rng(9).normal(size=(3000, 1024)).astype(np.float32)
SPECTRUM = np.abs(BIG) + 0.5
FREQS = np.linspace(0, 50e6, BIG.shape[1], dtype=np.float32)
SAMPLES = np.tile(np.clip(BIG * 40, -128, 127).astype(np.int8).reshape(-1, 512), (8, 1))
KERNELS = {
    "lp": lambda: sx.preprocessing.lp(BIG, 10e6, 100e6),
    "bp": lambda: sx.preprocessing.bp(BIG, 5e6, 20e6, 100e6),
    "savgol": lambda: sx.preprocessing.savgol(BIG, 31, 3),
    "medfilt": lambda: sx.preprocessing.medfilt(BIG, 31),
    "moving_average": lambda: sx.preprocessing.moving_average(BIG, 64),
    "detrend": lambda: sx.preprocessing.detrend(np.tile(BIG, (4, 1))),
    "normalize": lambda: sx.preprocessing.normalize(np.tile(BIG, (4, 1)), "zscore"),
    "gate": lambda: sx.preprocessing.gate(np.tile(BIG, (8, 1)), 1, 1000),
    "envelope": lambda: sx.preprocessing.envelope(BIG),
    "kurt": lambda: sx.utils.kurt(np.tile(BIG, (4, 1))),
    "fft_spec": lambda: [sx.utils.fft_spec(BIG.ravel()[: 1 << 21], 1e-8) for _ in range(2)],
    "spectral_entropy": lambda: sx.utils.spectral_entropy(SPECTRUM),
    "spectral_flatness": lambda: sx.utils.spectral_flatness(SPECTRUM),
    "spectral_centroid": lambda: sx.utils.spectral_centroid(FREQS, np.tile(SPECTRUM, (4, 1))),
    "spectral_energy_ratio": lambda: sx.utils.spectral_energy_ratio(
        FREQS, np.tile(SPECTRUM, (4, 1)), 20e6
    ),
    "_deflate_chunks": lambda: sx.io._deflate_chunks(BIG, 256),
    "_cscans": lambda: sx.gates._cscans(
        SAMPLES, 0.0, 100.0, [(0.0, 5000.0)], ["peak", "tof", "power"]
    ),
    "_frequency_cscan": lambda: sx.gates._frequency_cscan(
        SAMPLES[:4000], 0.0, 100.0, 0.0, 2000.0, np.array([5e6, 10e6, 20e6])
    ),
}


def runs_of_another_thread_during(call, work=lambda: None, repeat=1):
    """How many times another thread ran `work` while this thread ran `call` (up to `repeat`
    times, stopping once the other thread ran)."""
    done, stop = [0], threading.Event()

    def busy():
        while not stop.is_set():
            work()
            done[0] += 1
            time.sleep(0)  # lets the main thread take the lock back after the call

    interval = sys.getswitchinterval()
    thread = threading.Thread(target=busy)
    thread.start()
    try:
        while done[0] == 0:
            time.sleep(0.001)
        sys.setswitchinterval(1000.0)
        # A thread already waiting for the lock keeps the old interval until it next waits:
        # hand the lock over once so that every later wait uses the long one.
        time.sleep(0.005)
        before = done[0]
        for _ in range(repeat):
            call()
            if done[0] > before:
                break
        return done[0] - before
    finally:
        sys.setswitchinterval(interval)
        stop.set()
        thread.join()


@pytest.mark.xdist_group("torch")  # not beside the PyTorch tests' processes (test_torch_env)
@pytest.mark.parametrize("other", ["python loop", "small bandpass"])
@pytest.mark.parametrize("kernel", sorted(KERNELS))
def test_stateless_kernels_let_other_threads_run(kernel, other):
    small = BIG[:4, :64].copy()
    work = (
        (lambda: None)
        if other == "python loop"
        else (lambda: sx.preprocessing.bp(small, 5e6, 20e6, 100e6))
    )
    # Up to 200 calls: on a busy machine the other thread may not be scheduled during a few
    # short ones, but while this thread holds the lock it never runs at all.
    assert runs_of_another_thread_during(KERNELS[kernel], work, repeat=200) > 0


def test_methods_of_scans_keep_the_lock():
    # The control of the test above: a method of a scan holds the lock throughout.
    scan = make_scan(nlines=40, cols=50, scanlen=1024, seed=1)
    assert runs_of_another_thread_during(lambda: [scan.psd(256, 128) for _ in range(3)]) == 0


@pytest.mark.xdist_group("torch")
def test_file_matrices_inflate_without_the_lock(tmp_path):
    import h5py

    path = str(tmp_path / "big.h5samd")
    with h5py.File(path, "w") as f:
        f.create_dataset(
            "X",
            data=np.tile(BIG, (2, 1)),
            chunks=(256, 1024),
            compression="gzip",
            compression_opts=1,
        )
    matrix = sx.io._MatrixFile(path, "X", "float32")
    assert runs_of_another_thread_during(lambda: matrix.read(0, 6000)) > 0
    # Threads sharing one file object read one at a time, and get whole, correct rows.
    rows = np.random.default_rng(2).integers(0, 6000, 2000)
    results = [None] * 4

    def read(k):
        results[k] = matrix.take(rows) if k % 2 else matrix.read(0, 6000)

    threads = [threading.Thread(target=read, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    whole = np.tile(BIG, (2, 1))
    for k, result in enumerate(results):
        np.testing.assert_array_equal(result, whole[rows] if k % 2 else whole)
