"""The thread count of the native row-parallel runtime."""

from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager

import _sonivex

from . import _arrays

_MAX_THREADS = 1024


def get_num_threads() -> int:
    """Number of threads a parallel call of this package runs on.

    Returns
    -------
    int
        Threads per call, the calling thread included: the value given to
        :func:`set_num_threads`, else the first value of the environment
        variable ``OMP_NUM_THREADS`` (read once, at the first parallel call),
        else the number of CPUs this process may run on. In a process forked
        from one that had already run parallel work it is 1 until
        :func:`set_num_threads` is called there.
    """
    return _sonivex._num_threads()


def set_num_threads(n: int | None) -> None:
    """Set the number of threads of every later parallel call.

    Kernels, file reads and writes spread their rows over one pool of worker
    threads shared by the whole process: calls made from several Python
    threads at once share it, so at most ``n`` threads run the module's work
    at a time. Results are the same for every thread count.

    Parameters
    ----------
    n : int or None
        Threads per call, the calling thread included (1 to 1024; 1 runs
        everything on the calling thread), or None for the default
        (``OMP_NUM_THREADS``, else the CPUs this process may run on).
        The pool has ``n - 1`` worker threads when the function returns
        (those beyond it ended, missing ones started; without a call to
        this function the first parallel call starts them).

    Raises
    ------
    TypeError
        ``n`` is not an integer or None (a bool included).
    ValueError
        ``n`` is below 1 or above 1024.
    """
    if n is None:
        _sonivex._set_num_threads(0)
        return
    number = _arrays._integer("n", n)
    if not 1 <= number <= _MAX_THREADS:
        raise ValueError(f"n must lie in 1..{_MAX_THREADS}, got {number}")
    _sonivex._set_num_threads(number)


@contextmanager
def threads(n: int | None) -> Iterator[int]:
    """Run the block with ``n`` threads per parallel call, then restore the setting.

    The setting is process-wide, as :func:`set_num_threads` is (and as
    threadpoolctl's limits are): calls made meanwhile from other Python threads
    use it too, and blocks that change it from several threads at once restore
    in the order they end.

    Parameters
    ----------
    n : int or None
        As for :func:`set_num_threads`.

    Yields
    ------
    int
        The thread count in effect inside the block.

    Examples
    --------
    >>> import sonivex as sx
    >>> with sx.threads(1):
    ...     sx.get_num_threads()
    1
    """
    previous = _sonivex._thread_setting()
    set_num_threads(n)
    try:
        yield get_num_threads()
    finally:
        _sonivex._set_num_threads(previous)
