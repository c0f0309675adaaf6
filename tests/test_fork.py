"""Worker processes forked after the parent ran multi-threaded native work.

Forking is what multiprocessing's "fork" context and a PyTorch DataLoader with
workers do by default on Linux. The parent first runs each operation itself
(starting the worker threads), then forks a pool that runs it again: the
children must finish, with the parent's result, instead of waiting forever for
threads that do not exist in them. Each case runs in a fresh interpreter so a
hang cannot take the test process with it.
"""

import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent("""
    import hashlib, multiprocessing as mp, os, sys, warnings
    import numpy as np
    import _sonivex
    import sonivex as sx

    warnings.simplefilter("ignore", DeprecationWarning)  # fork of a multi-threaded process
    tmp = sys.argv[2]
    rng = np.random.default_rng(0)
    x = rng.standard_normal((4096, 1024)).astype(np.float32)
    data = rng.integers(-100, 100, (64 * 64, 512), dtype=np.int8)
    header = sx.Header(nlines=64, cols=64, scanlen=512, sample_rate_mhz=200.0)
    scan_path = os.path.join(tmp, "scan.h5sam")
    sx.Scan(data, header).save(scan_path)
    dataset_path = os.path.join(tmp, "pooled.h5samd")
    sx.convert([scan_path], dataset_path)
    counter = iter(range(10**6))

    def digest(a):
        return hashlib.sha256(np.ascontiguousarray(a).tobytes()).hexdigest()

    OPERATIONS = {
        "envelope": lambda: digest(sx.preprocessing.envelope(x)),
        "bandpass": lambda: digest(sx.preprocessing.bandpass(x, 10e6, 40e6, 200e6)),
        "deferred scan rows": lambda: digest(sx.open_scan(scan_path)[0:4096]),
        "eager scan load": lambda: digest(sx.open_scan(scan_path, lazy=False).data),
        "lazy dataset rows": lambda: digest(sx.open_dataset(dataset_path, lazy=True).X[0:4096]),
        "save": lambda: digest(np.frombuffer(_save(), np.int8)),
        "convert": lambda: _convert(),
    }

    def _save():
        path = os.path.join(tmp, f"saved-{os.getpid()}-{next(counter)}.h5sam")
        sx.Scan(data, header).save(path)
        return sx.open_scan(path, lazy=False).data.tobytes()

    def _convert():
        path = os.path.join(tmp, f"converted-{os.getpid()}-{next(counter)}.h5samd")
        sx.convert([scan_path], path)
        return digest(sx.open_dataset(path).X)

    def run(name):
        return OPERATIONS[name]()

    name = sys.argv[1]
    expected = run(name)
    with mp.get_context("fork").Pool(2) as pool:
        results = pool.map_async(run, [name, name]).get(timeout=30)
    assert results == [expected, expected], (results, expected)
    print("ok")
""")


@pytest.mark.parametrize(
    "operation",
    [
        "envelope",
        "bandpass",
        "deferred scan rows",
        "eager scan load",
        "lazy dataset rows",
        "save",
        "convert",
    ],
)
def test_forked_workers_finish_after_threaded_parent(operation, tmp_path):
    env = dict(os.environ, OMP_NUM_THREADS="2")
    try:
        done = subprocess.run(
            [sys.executable, "-c", SCRIPT, operation, str(tmp_path)],
            env=env,
            capture_output=True,
            text=True,
            timeout=120,
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"{operation}: forked workers hung")
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr[-2000:]


CHILD_RUNTIME = textwrap.dedent("""
    import hashlib, os, sys, threading, warnings
    import numpy as np
    import _sonivex
    import sonivex as sx

    warnings.simplefilter("ignore", DeprecationWarning)  # fork of a multi-threaded process
    x = np.random.default_rng(0).standard_normal((2048, 512)).astype(np.float32)

    def digest():
        return hashlib.sha256(sx.preprocessing.bandpass(x, 10e6, 40e6, 200e6).tobytes()).hexdigest()

    expected = digest()
    assert _sonivex._worker_threads() == 1

    def in_child(check):
        pid = os.fork()
        if pid == 0:
            try:
                check()
                os._exit(0)
            except BaseException as e:
                print(repr(e), file=sys.stderr, flush=True)
                os._exit(1)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0

    def serial_then_opted_in():
        # The parent's workers do not exist here: one thread, as if set so.
        assert sx.get_num_threads() == 1 and _sonivex._worker_threads() == 0
        assert digest() == expected
        sx.set_num_threads(2)  # a working pool of the child's own
        assert digest() == expected and _sonivex._worker_threads() == 1

    in_child(serial_then_opted_in)

    # Forks while another thread is inside kernels: the child inherits no
    # half-taken lock and no job to wait for, and its own pool works.
    stop = threading.Event()

    def busy():
        while not stop.is_set():
            assert digest() == expected

    other = threading.Thread(target=busy)
    other.start()
    try:
        for _ in range(10):
            in_child(serial_then_opted_in)
    finally:
        stop.set()
        other.join()
    print("ok")
""")


def test_forked_children_run_serially_opt_back_in_and_fork_safely_during_calls():
    env = dict(os.environ, OMP_NUM_THREADS="2")
    try:
        done = subprocess.run(
            [sys.executable, "-c", CHILD_RUNTIME],
            env=env,
            capture_output=True,
            text=True,
            timeout=120,
        )
    except subprocess.TimeoutExpired:
        pytest.fail("a forked child hung")
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr[-2000:]
