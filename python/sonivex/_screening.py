"""Screening of untrusted files: the readers' work done first in child processes.

The HDF5 library this module reads with (Debian's 1.10) can crash, loop
forever or read past its buffers on a corrupt file. :func:`check_file` reads
the file first in two child processes at once, each under a time and memory
limit:

1. when h5py is installed (the ``check`` extra), with the current HDF5 it
   bundles, whose decoding of corrupt structures is stricter: every object
   and attribute, small datasets whole, every allocated chunk's place;
2. with this module's own library: a walk over everything the file declares
   (:func:`_sonivex.io._screen_file`), then what :func:`sonivex.open_scan` /
   :func:`sonivex.open_dataset` and the converter's and merge's first passes
   read, and the first and last rows of its matrices.

A crash, a hang or a runaway allocation ends only a child and becomes
``ok=False`` with the reason.

The children run :mod:`sonivex._screening_child`, which prints one JSON object
on the last line of its standard output.
"""

from __future__ import annotations

import errno
import json
import numbers
import os
import signal
import stat
import subprocess
import sys
import time
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import _sonivex

from ._arrays import count as checked_count
from ._object_store import is_url, local_input
from ._files import FileFormatError, StrPath, fspath

__all__ = ["FileCheck", "check_file"]

#: Default limits of :func:`check_file`: seconds in all, and MiB of resident memory of a child.
DEFAULT_TIMEOUT = 60.0
DEFAULT_MEMORY_LIMIT_MB = 2048
# How often a child's state and memory are looked at (s).
_POLL_SECONDS = 0.01


@dataclass(frozen=True)
class FileCheck:
    """The outcome of :func:`check_file`; true when the file is fine.

    Attributes
    ----------
    path : pathlib.Path
        The file checked.
    ok : bool
        True when every read finished and found nothing wrong.
    problem : str or None
        A sentence saying what is wrong (None when ``ok``): the error a read
        reported, or that reading the file crashed the process, took longer
        than the time limit or needed more memory than the memory limit.
    current_hdf5 : bool
        Whether the file was also read with the current HDF5 bundled with
        h5py (installed with the ``check`` extra), which finds corrupt
        structures that this module's HDF5 1.10 reads past unnoticed.
    """

    path: Path
    ok: bool
    problem: str | None = None
    current_hdf5: bool = False

    def __bool__(self) -> bool:
        return self.ok


def check_file(
    path: StrPath,
    *,
    timeout: float = DEFAULT_TIMEOUT,
    memory_limit_mb: int = DEFAULT_MEMORY_LIMIT_MB,
    storage_options: Mapping[str, Any] | None = None,
) -> FileCheck:
    """Screen a file that may be corrupt or hostile before reading it, in child processes.

    Debian's HDF5 1.10, which this module reads with, can crash, loop
    forever or read past its buffers on a corrupt file (the README's
    Reliability section lists the kinds). This reads the file first where
    that harms nothing: in child processes under a time and memory limit,
    side by side. When h5py is installed (``pip install "sonivex[check]"``),
    one child reads it with the current HDF5 that h5py bundles, which refuses
    most corrupt structures (its verdict is reported first); another reads it
    with this module's own library: every group, dataset, named type and attribute, datasets of up
    to 16 MiB whole, the place of every allocated chunk (and of a
    contiguous dataset's storage) inside the file, then what
    :func:`sonivex.open_scan` (``.h5sam``) or :func:`sonivex.open_dataset`
    (``.h5samd``, lazily) and the first passes of :func:`sonivex.convert`
    and :func:`sonivex.merge_datasets` read, and the first and last rows of
    its matrices. Samples are otherwise not read, so the cost grows with
    the number of chunks rather than with the data.

    Parameters
    ----------
    path : str or os.PathLike
        The file (any HDF5 file; ``.h5sam`` and ``.h5samd`` files are also
        opened as their readers open them).
    timeout : float, optional
        Seconds all reads may take (default 60); a child still running then
        is killed and the file reported as not ok.
    memory_limit_mb : int, optional
        MiB of resident memory a child may use (default 2048), the
        interpreter's own included.
    storage_options : dict, optional
        For an ``s3://`` URL, as for :func:`sonivex.open_scan`; the object is
        fetched whole into a local mirror, which the children read.

    Returns
    -------
    FileCheck
        ``ok`` and, when not ok, the ``problem``. Never raises for what the
        file holds.

    Raises
    ------
    FileNotFoundError, PermissionError, IsADirectoryError
        If ``path`` does not name a file that can be read. A FIFO, device or
        socket is not read at all: it gives ``ok=False`` at once ("it is not
        a regular file (a FIFO)").
    TypeError
        If ``timeout`` is not a number or ``memory_limit_mb`` not an integer.
    ValueError
        If ``timeout`` is not positive or ``memory_limit_mb`` below 64.
    KeyboardInterrupt
        On Ctrl-C (the child is ended first).

    See Also
    --------
    sonivex.open_scan, sonivex.open_dataset, sonivex.convert, sonivex.merge_datasets :
        each takes ``check=True`` to screen its files first.

    Examples
    --------
    >>> result = sx.check_file(sx.examples.part())
    >>> result.ok, result.problem
    (True, None)
    >>> with open("upload.h5sam", "wb") as f:
    ...     _ = f.write(b"not an HDF5 file")
    >>> result = sx.check_file("upload.h5sam")
    >>> bool(result), result.problem
    (False, '...(file signature not found)')

    A corrupt file that crashes the HDF5 library is reported the same way,
    e.g. ``'reading it crashed the process (SIGSEGV): the file is corrupt'``;
    this process goes on.
    """
    if isinstance(timeout, bool) or not isinstance(timeout, numbers.Real):
        raise TypeError(f"timeout must be a number of seconds, got {type(timeout).__name__}")
    seconds = float(timeout)
    if not seconds > 0.0:
        raise ValueError(f"timeout must be a positive number of seconds, got {timeout!r}")
    limit_mb = checked_count("memory_limit_mb", memory_limit_mb)
    if limit_mb < 64:
        raise ValueError(f"memory_limit_mb must be at least 64, got {memory_limit_mb}")
    deadline = time.monotonic() + seconds
    text = fspath(path)
    if is_url(text):
        text = local_input(text, ("",), "HDF5 file", whole=True, storage_options=storage_options)
    if "\0" in text:
        raise ValueError("embedded null byte in path")
    kind = _special_file_kind(text)  # FileNotFoundError / PermissionError / IsADirectoryError
    current = _has_h5py()
    if kind is not None:
        return FileCheck(Path(text), False, f"it is not a regular file (a {kind})", current)
    stages = ("current", "own") if current else ("own",)
    problem = _run_children(stages, text, deadline, seconds, limit_mb)
    return FileCheck(Path(text), problem is None, problem, current)


def _special_file_kind(path: str) -> str | None:
    """What ``path`` is when not a regular file (a FIFO, a device, a socket), else None.

    Only looked at, never opened: opening a FIFO for reading waits for a
    writer. A regular file is then opened as the children will open it, so
    that an unreadable one raises here.
    """
    mode = os.stat(path).st_mode
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    if stat.S_ISREG(mode):
        # O_NONBLOCK: should the name have become a FIFO since, the open does not wait.
        os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC))
        return None
    for test, kind in (
        (stat.S_ISFIFO, "FIFO"),
        (stat.S_ISCHR, "character device"),
        (stat.S_ISBLK, "block device"),
        (stat.S_ISSOCK, "socket"),
    ):
        if test(mode):
            return kind
    return "special file"


def require_ok(path: str) -> None:
    """FileFormatError naming the file unless :func:`check_file` finds it sound."""
    result = check_file(path)
    if not result.ok:
        raise FileFormatError(
            f"{path!r} did not pass the check of untrusted files: {result.problem}"
        )


def _has_h5py() -> bool:
    import importlib.util

    return importlib.util.find_spec("h5py") is not None


def _child_environment() -> dict[str, str]:
    # The child imports this very package and native module, wherever they came from.
    places = [
        str(Path(__file__).resolve().parent.parent),
        str(Path(_sonivex.__file__).resolve().parent),
    ]
    environment = dict(os.environ)
    existing = environment.get("PYTHONPATH")
    environment["PYTHONPATH"] = os.pathsep.join(places + ([existing] if existing else []))
    return environment


def _resident_mib(pid: int) -> float:
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except (OSError, ValueError):
        pass
    return 0.0


class _Child:
    """One reading child process and what became of it."""

    def __init__(self, stage: str, path: str) -> None:
        command = [sys.executable, "-m", "sonivex._screening_child", stage, path]
        self.process = subprocess.Popen(
            command,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=_child_environment(),
        )
        self.problem: str | None = None
        self.done = False

    def poll(self, seconds: float) -> None:
        """Waits up to ``seconds`` for the child; sets ``done`` and ``problem`` when it ended."""
        try:
            out, err = self.process.communicate(timeout=seconds)
        except subprocess.TimeoutExpired:
            return
        self.done = True
        self.problem = _verdict(self.process.returncode, out, err)

    def stop(self, problem: str) -> None:
        self.kill()
        self.done, self.problem = True, problem

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate()


def _verdict(returncode: int, out: bytes, err: bytes) -> str | None:
    if returncode < 0:
        try:
            name = signal.Signals(-returncode).name
        except ValueError:
            name = f"signal {-returncode}"
        return f"reading it crashed the process ({name}): the file is corrupt"
    lines = out.decode("utf-8", "replace").strip().splitlines()
    try:
        verdict = json.loads(lines[-1])
        return None if verdict["ok"] else str(verdict["problem"])
    except (IndexError, ValueError, KeyError, TypeError):
        last = err.decode("utf-8", "replace").strip().splitlines()
        return (
            "reading it ended the process without a verdict (exit status "
            f"{returncode}): {last[-1] if last else 'no message'}"
        )


def _run_children(
    stages: tuple[str, ...], path: str, deadline: float, seconds: float, limit_mb: int
) -> str | None:
    """Runs the stages' children side by side; None when none found anything wrong,
    else the problem of the first stage (in ``stages`` order) that did."""
    children = [_Child(stage, path) for stage in stages]
    try:
        while not all(c.done for c in children):
            for child in children:
                if child.done:
                    continue
                child.poll(_POLL_SECONDS / len(children))
                if child.done:
                    continue
                if time.monotonic() > deadline:
                    child.stop(
                        f"reading it took longer than {seconds:g} s (the HDF5 library "
                        "may loop forever on a corrupt file)"
                    )
                elif _resident_mib(child.process.pid) > limit_mb:
                    child.stop(f"reading it needed more than {limit_mb} MiB of memory")
            # The first stage's verdict decides as soon as it finds a problem.
            failed = [c for c in children if c.done and c.problem is not None]
            if failed and all(c.done for c in children[: children.index(failed[0])]):
                return failed[0].problem
        return None
    finally:
        for child in children:
            child.kill()


def _run_child(stage: str, path: str, deadline: float, seconds: float, limit_mb: int) -> str | None:
    """One stage alone: None when its child found nothing wrong, else the problem."""
    return _run_children((stage,), path, deadline, seconds, limit_mb)
