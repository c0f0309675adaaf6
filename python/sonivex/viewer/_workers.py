"""The threads of a viewer: a few per viewer, never one per page.

The threads of ``concurrent.futures.ThreadPoolExecutor`` do not fit a server
that must stop cleanly when the interpreter exits: at exit they are joined,
and every such executor refuses new work, before ``atexit`` handlers run. A
viewer still serving then would wait for a C-scan pass that only its own stop
(an ``atexit`` handler) can abandon, and Bokeh's session clean-up, which runs
on the event loop's executor, would fail. :class:`Workers` runs daemon
threads of its own that its owner stops and joins itself. It is a
``ThreadPoolExecutor`` by type only, the one kind asyncio takes as a loop's
default executor; none of that class's machinery runs.
"""

from __future__ import annotations

import queue
import threading
import time
from collections.abc import Callable
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any, TypeAlias

_Item: TypeAlias = "tuple[Future[Any], Callable[..., Any], tuple[Any, ...], dict[str, Any]]"


class Workers(ThreadPoolExecutor):
    """Up to ``threads`` daemon threads named ``name``, started as work arrives.

    Parameters
    ----------
    name : str
        Name of the threads (and of the error after :meth:`shutdown`).
    threads : int
        Most threads running at once (>= 1).
    """

    def __init__(self, name: str, threads: int) -> None:
        if threads < 1:
            raise ValueError(f"{name}: threads must be >= 1, got {threads}")
        super().__init__(threads, name)  # starts nothing
        self._name = name
        self._most = threads
        self._items: queue.SimpleQueue[_Item | None] = queue.SimpleQueue()
        self._daemons: list[threading.Thread] = []
        self._waiting = threading.Semaphore(0)
        self._state_lock = threading.Lock()
        self._closed = False

    def submit(self, fn: Callable[..., Any], /, *args: Any, **kwargs: Any) -> Future[Any]:
        future: Future[Any] = Future()
        with self._state_lock:
            if self._closed:
                raise RuntimeError(f"{self._name}: shut down")
            self._items.put((future, fn, args, kwargs))
            if not self._waiting.acquire(blocking=False) and len(self._daemons) < self._most:
                thread = threading.Thread(
                    target=self._work, daemon=True, name=f"{self._name}-{len(self._daemons)}"
                )
                self._daemons.append(thread)
                thread.start()
        return future

    def _work(self) -> None:
        while (item := self._items.get()) is not None:
            future, fn, args, kwargs = item
            if future.set_running_or_notify_cancel():
                try:
                    result = fn(*args, **kwargs)
                except BaseException as error:  # handed to whoever waits on the future
                    future.set_exception(error)
                else:
                    future.set_result(result)
            # An idle thread holds nothing of the work it did (a page, a scan).
            del item, future, fn, args, kwargs
            self._waiting.release()

    def shutdown(
        self, wait: bool = True, *, cancel_futures: bool = False, timeout: float | None = None
    ) -> None:
        """Take no more work; the threads end once the queued work is done.

        Parameters
        ----------
        wait : bool, optional
            Wait for the threads to end. Default True.
        cancel_futures : bool, optional
            Cancel the work not started yet. Default False.
        timeout : float, optional
            With ``wait``, wait at most this long in total (s). Default None: no limit.
        """
        with self._state_lock:
            if not self._closed:
                self._closed = True
                if cancel_futures:
                    while True:
                        try:
                            item = self._items.get_nowait()
                        except queue.Empty:
                            break
                        if item is not None:
                            item[0].cancel()
                for _ in self._daemons:
                    self._items.put(None)
            threads = list(self._daemons)
        if wait:
            end = None if timeout is None else time.monotonic() + timeout
            for thread in threads:
                if thread is not threading.current_thread():
                    thread.join(None if end is None else max(0.0, end - time.monotonic()))
