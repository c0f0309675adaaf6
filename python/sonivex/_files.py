"""Paths as users give them, and errors that say which file is wrong and how.

The native readers report every problem as ``RuntimeError`` with HDF5's own
text; here a missing file becomes ``FileNotFoundError``, a directory
``IsADirectoryError``, and a file that is not HDF5 or lacks the layout a
:class:`FileFormatError` naming the file and what is missing.
"""

from __future__ import annotations

import errno
import os
import re
import stat
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import TypeAlias

import _sonivex

StrPath: TypeAlias = str | os.PathLike[str]

#: ``progress(done, total)`` of the long file operations (:func:`convert`,
#: :func:`open_dataset`, :meth:`Dataset.save`): called on the calling thread
#: between batches of at most about 32 MiB, ``done`` never decreasing and the last call
#: of a completed operation with ``done == total``. Its return value is
#: ignored; an exception it raises stops the operation and propagates.
ProgressCallback: TypeAlias = Callable[[int, int], object]

# HDF5 looks for its superblock at offset 0 and at 512, 1024, 2048, ... bytes
# (a user block may precede it).
_HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"


class FileFormatError(ValueError):
    """A file that is not HDF5, or lacks the layout of a ``.h5sam`` / ``.h5samd`` file.

    The message names the file and what is wrong with it.
    """


#: A file changed on disk (rewritten in place, truncated, replaced) while a
#: reader kept it open or between the passes of an operation; nothing read from
#: the changed file is returned. A ``RuntimeError``; open the file again.
FileChangedError = _sonivex.FileChangedError

FileIdentity: TypeAlias = tuple[int, int, int, int]


def file_identity(path: str) -> FileIdentity:
    """(device, inode, size, modification time in ns) of the file ``path`` names now: the
    identity the native readers record when they open a file."""
    info = os.stat(path)
    return (info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns)


def require_same_file(context: str, identity: FileIdentity, opened: FileIdentity,
                      remedy: str = "open it again") -> None:
    """FileChangedError unless ``identity`` is the one the file had when ``opened``."""
    if tuple(identity) != tuple(opened):
        raise FileChangedError(f"{context}: the file changed on disk since it was opened; {remedy}")


def fspath(path: StrPath) -> str:
    """The path as the native module takes it: a ``str`` (``bytes`` paths decoded)."""
    return os.fsdecode(path)


def _strerror_error(cls: type[OSError], code: int, path: str) -> OSError:
    return cls(code, os.strerror(code), path)


def input_file(path: StrPath, extensions: tuple[str, ...], kind: str) -> str:
    """Checks that ``path`` is an existing regular HDF5 file with one of ``extensions``.

    Raises FileNotFoundError, IsADirectoryError, PermissionError (from the
    operating system), ValueError for another extension and FileFormatError
    for a file that is not HDF5. ``kind`` names the expected file in messages.
    """
    text = fspath(path)
    info = os.stat(text)  # FileNotFoundError / PermissionError name the path
    if stat.S_ISDIR(info.st_mode):
        raise _strerror_error(IsADirectoryError, errno.EISDIR, text)
    if not stat.S_ISREG(info.st_mode):  # a FIFO or device could block the signature read
        raise FileFormatError(f"{text!r} is not a {kind}: it is not a regular file")
    if not text.lower().endswith(extensions):
        raise ValueError(f"{text!r} is not a {kind}: the file name must end in "
                         + " or ".join(extensions))
    if not _has_hdf5_signature(text):
        raise FileFormatError(f"{text!r} is not a {kind}: it is not an HDF5 file")
    return text


def output_file(path: StrPath) -> str:
    """Checks that ``path`` can name a new file: not a directory, in an existing directory."""
    text = fspath(path)
    if os.path.isdir(text):
        raise _strerror_error(IsADirectoryError, errno.EISDIR, text)
    parent = os.path.dirname(text) or "."
    if not os.path.exists(parent):
        raise _strerror_error(FileNotFoundError, errno.ENOENT, parent)
    if not os.path.isdir(parent):
        raise _strerror_error(NotADirectoryError, errno.ENOTDIR, parent)
    return text


def _has_hdf5_signature(path: str) -> bool:
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        offset = 0
        while offset + len(_HDF5_SIGNATURE) <= size:
            f.seek(offset)
            if f.read(len(_HDF5_SIGNATURE)) == _HDF5_SIGNATURE:
                return True
            offset = 512 if offset == 0 else 2 * offset
    return False


# Native messages that mean "this HDF5 file does not have the expected layout",
# with what to tell the user instead.
_MISSING_OBJECT = re.compile(r"object '([^']*)' doesn't exist")
_LAYOUT_MESSAGES: dict[str, str] = {
    "'data' dataset must be 2-D": "its 'data' dataset is not 2-D",
    "expected a 2-D dataset": "a signal or feature matrix is not 2-D",
    "'cube_shapes' dataset must be 2-D": "its 'cube_shapes' dataset is not 2-D",
    "'cube_shapes' dataset must have 2 columns":
        "its 'cube_shapes' dataset does not have 2 columns",
    "expected a string dataset": "its 'label_names' dataset does not hold strings",
    "Data mismatch with header.":
        "the extents of its 'data' dataset do not match the header's grid and scan length",
}


@contextmanager
def layout_errors(path: str, kind: str) -> Iterator[None]:
    """Turns the native layout errors raised inside the block into FileFormatError."""
    try:
        yield
    except (RuntimeError, ValueError) as e:
        what = _describe_layout_error(str(e))
        if what is None:
            raise
        raise FileFormatError(f"{path!r} is not a valid {kind}: {what}") from e


def _describe_layout_error(message: str) -> str | None:
    if message in _LAYOUT_MESSAGES:
        return _LAYOUT_MESSAGES[message]
    missing = _MISSING_OBJECT.search(message)
    if missing:
        return f"it has no '{missing.group(1)}' object"
    return None


def check_dataset_layout(path: str, cube_shapes: list[tuple[int, int]],
                         cube_resolutions: list[float], scanlens: list[int], rows: int,
                         labels: int | None, z_rows: int | None, v_rows: int | None) -> None:
    """FileFormatError unless the parts of a ``.h5samd`` file fit together."""
    def bad(what: str) -> FileFormatError:
        return FileFormatError(f"{path!r} is not a valid .h5samd dataset file: {what}")

    if not cube_shapes:
        raise bad("it holds no cubes (no 'cube_shapes' dataset, or an empty one)")
    if len(cube_resolutions) != len(cube_shapes) or len(scanlens) != len(cube_shapes):
        raise bad(f"'cube_shapes', 'cube_resolutions' and 'scanlens' describe "
                  f"{len(cube_shapes)}, {len(cube_resolutions)} and {len(scanlens)} cubes")
    held = sum(a * b for a, b in cube_shapes)
    if held != rows:
        raise bad(f"its cubes hold {held} A-scans but 'X' has {rows} rows")
    if labels is not None and labels != rows:
        raise bad(f"it has {labels} labels for {rows} rows of 'X'")
    for name, matrix_rows in (("Z", z_rows), ("V", v_rows)):
        if matrix_rows is not None and matrix_rows != rows:
            raise bad(f"'{name}' has {matrix_rows} rows for {rows} rows of 'X'")
