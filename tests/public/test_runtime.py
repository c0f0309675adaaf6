"""The thread count of the row-parallel runtime: the setting and its default, the pool of
workers it sizes, and several Python threads calling kernels at once."""

import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import _sonivex
import sonivex as sx

X = np.random.default_rng(3).normal(0.0, 30.0, (700, 512)).astype(np.float32)
KERNELS = {
    "bandpass": lambda: sx.preprocessing.bandpass(X, 5e6, 40e6, 200e6),
    "savgol": lambda: sx.preprocessing.savgol(X, 11, 3),
    "envelope": lambda: sx.preprocessing.envelope(X),
    "normalize": lambda: sx.preprocessing.normalize(X, "zscore"),
    "medfilt": lambda: sx.preprocessing.medfilt(X, 7),
    "kurtosis": lambda: sx.analysis.kurtosis(X),
}


@pytest.fixture(autouse=True)
def restore_setting():
    before = _sonivex._thread_setting()
    yield
    _sonivex._set_num_threads(before)


@pytest.fixture(scope="module")
def expected():
    with sx.threads(1):
        return {name: kernel() for name, kernel in KERNELS.items()}


def workers_alive():
    """Threads of this process named as the runtime names its workers."""
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                names.append(f.read().strip())
        except (FileNotFoundError, ProcessLookupError):  # ended meanwhile
            pass
    return sum(name.startswith("sonivex-") for name in names)


def test_the_setting_sizes_the_pool_and_changes_no_result(expected):
    for n in (2, 6, 3, 1, 4):
        sx.set_num_threads(n)
        assert sx.get_num_threads() == n
        # The pool has the new count's workers as soon as set_num_threads returns.
        assert workers_alive() == _sonivex._worker_threads() == n - 1
        for name, kernel in KERNELS.items():
            assert kernel().tobytes() == expected[name].tobytes(), (name, n)
        assert workers_alive() == _sonivex._worker_threads() == n - 1
    sx.set_num_threads(None)
    assert sx.get_num_threads() == int(os.environ["OMP_NUM_THREADS"])  # the suite pins it


def test_threads_context_restores_the_setting_when_left_in_any_way():
    sx.set_num_threads(3)
    with sx.threads(1) as n:
        assert n == sx.get_num_threads() == 1
        with sx.threads(2):
            assert sx.get_num_threads() == 2
            KERNELS["bandpass"]()
        assert sx.get_num_threads() == 1 and workers_alive() == 0
    assert sx.get_num_threads() == 3
    with pytest.raises(ZeroDivisionError), sx.threads(5):
        raise ZeroDivisionError
    assert sx.get_num_threads() == 3
    with sx.threads(None):
        assert sx.get_num_threads() == int(os.environ["OMP_NUM_THREADS"])
    assert sx.get_num_threads() == 3
    # Leaving a block entered at the default goes back to the default, not to a number.
    sx.set_num_threads(None)
    with sx.threads(4):
        pass
    assert _sonivex._thread_setting() == 0


@pytest.mark.parametrize(
    "bad, error",
    [
        (True, TypeError),
        (2.0, TypeError),
        ("2", TypeError),
        (0, ValueError),
        (-1, ValueError),
        (1025, ValueError),
    ],
)
def test_bad_counts_are_refused_by_name_and_change_nothing(bad, error):
    sx.set_num_threads(3)
    with pytest.raises(error, match=r"\bn\b"):
        sx.set_num_threads(bad)
    with pytest.raises(error, match=r"\bn\b"), sx.threads(bad):
        pass
    assert sx.get_num_threads() == 3
    with pytest.raises(ValueError, match="at most 1024"):
        _sonivex._set_num_threads(1025)


@pytest.mark.parametrize(
    "value, expected",
    [
        ("3", 3),
        (" 4,2", 4),
        ("1", 1),
        ("abc", None),
        ("0", None),
        ("-2", None),
        ("2x", None),
        (None, None),
    ],
)
def test_default_count_follows_omp_num_threads_else_the_usable_cpus(value, expected):
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    if value is not None:
        env["OMP_NUM_THREADS"] = value
    code = textwrap.dedent("""
        import os, sonivex as sx
        default = sx.get_num_threads()
        sx.set_num_threads(7)
        sx.set_num_threads(None)
        print(default, sx.get_num_threads(), len(os.sched_getaffinity(0)))
        """)
    out = subprocess.run(
        [sys.executable, "-c", code],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
        check=True,
    ).stdout.split()
    default, again, cpus = map(int, out)
    assert default == again == (expected or cpus)


def test_python_threads_calling_at_once_share_the_workers_and_get_exact_results(expected):
    # Four callers on three threads: one pool of two workers, never 4 x 2.
    sx.set_num_threads(3)
    names = sorted(KERNELS)
    failures, most_workers = [], [0]
    start, done = threading.Barrier(5), threading.Event()

    def caller(k):
        start.wait()
        for i in range(3 * len(names)):
            name = names[(i + k) % len(names)]
            result = KERNELS[name]()
            if result.tobytes() != expected[name].tobytes():
                failures.append((k, name))

    callers = [threading.Thread(target=caller, args=(k,)) for k in range(4)]
    for t in callers:
        t.start()
    start.wait()

    def watch():
        while not done.is_set():
            most_workers[0] = max(most_workers[0], workers_alive())

    watcher = threading.Thread(target=watch)
    watcher.start()
    for t in callers:
        t.join()
    done.set()
    watcher.join()
    assert failures == []
    assert 1 <= most_workers[0] <= 2
