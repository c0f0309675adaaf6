"""Paths as users give them, and errors that say which file is wrong and how.

The native readers report a file that lacks the layout they expect as
``_sonivex.LayoutError`` (a ``RuntimeError``) and other problems as
``RuntimeError`` with HDF5's own text; here a missing file becomes
``FileNotFoundError``, a directory ``IsADirectoryError``, and a file that is
not HDF5 or lacks the layout a :class:`FileFormatError` naming the file and
what is missing.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import math
import os
import secrets
import shutil
import stat
import string
from collections.abc import Callable, Iterable, Iterator
from contextlib import contextmanager
from typing import Any, BinaryIO, TypeAlias

import _sonivex

from ._file_names import DATASET_EXTENSION, SCAN_EXTENSION, require_extension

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

_INT32_MAX = 2**31 - 1

#: What the messages call the two kinds of file.
SCAN_FILE = ".h5sam scan file"
DATASET_FILE = ".h5samd dataset file"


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


def require_same_file(
    context: str, identity: FileIdentity, opened: FileIdentity, remedy: str = "open it again"
) -> None:
    """FileChangedError unless ``identity`` is the one the file had when ``opened``."""
    if tuple(identity) != tuple(opened):
        raise FileChangedError(f"{context}: the file changed on disk since it was opened; {remedy}")


def fspath(path: StrPath) -> str:
    """The path as the native module takes it: a ``str`` (``bytes`` paths decoded)."""
    return os.fsdecode(path)


def _strerror_error(cls: type[OSError], code: int, path: str) -> OSError:
    return cls(code, os.strerror(code), path)


def input_file(
    path: StrPath,
    extensions: tuple[str, ...],
    kind: str,
    *,
    whole: bool = True,
    other_case: bool = True,
) -> str:
    """Checks that ``path`` is an existing regular HDF5 file with one of ``extensions``.

    Raises FileNotFoundError, IsADirectoryError, PermissionError (from the
    operating system), ValueError for another extension (the rule of
    :func:`~sonivex._file_names.require_extension`, ``other_case`` as there) and
    FileFormatError for a file that is not HDF5. ``kind`` names the expected file in
    messages. A URL gives the local file that reads it (:mod:`sonivex._object_store`;
    every chunk fetched unless ``whole`` is false).
    """
    text = fspath(path)
    from . import _object_store

    if _object_store.is_url(text):
        url = text
        text = _object_store.local_input(url, extensions, kind, whole=whole, other_case=other_case)
        if _object_store.mirror_at(text) is not None:
            if not _has_hdf5_signature(text):
                raise FileFormatError(f"{url!r} is not a {kind}: it is not an HDF5 file")
            return text
    info = os.stat(text)  # FileNotFoundError / PermissionError name the path
    if stat.S_ISDIR(info.st_mode):
        raise _strerror_error(IsADirectoryError, errno.EISDIR, text)
    if not stat.S_ISREG(info.st_mode):  # a FIFO or device could block the signature read
        raise FileFormatError(f"{text!r} is not a {kind}: it is not a regular file")
    require_extension(text, extensions, kind, other_case=other_case)
    if not _has_hdf5_signature(text):
        raise FileFormatError(f"{text!r} is not a {kind}: it is not an HDF5 file")
    return text


def _kind_of(mode: int) -> str:
    for test, kind in (
        (stat.S_ISFIFO, "a FIFO"),
        (stat.S_ISCHR, "a character device"),
        (stat.S_ISBLK, "a block device"),
        (stat.S_ISSOCK, "a socket"),
    ):
        if test(mode):
            return kind
    return "not a regular file"


def write_target(path: str) -> str:
    """The file a write to ``path`` replaces: ``path`` itself when absent or a regular
    file, what it names when it is a symbolic link to a regular file.

    Anything else is refused before anything is written, since renaming a new
    file over it would replace a device node, a FIFO or a socket, or write
    where no file was asked for: IsADirectoryError for a directory (or a link
    to one), FileNotFoundError for a symbolic link to no file, FileExistsError
    for a FIFO, device or socket (or a link to one). The native writers apply
    the same rule again when they create and when they rename their file.
    """
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return path
    if stat.S_ISREG(info.st_mode):
        return path
    link = stat.S_ISLNK(info.st_mode)
    if link:
        try:
            info = os.stat(path)
        except (FileNotFoundError, NotADirectoryError):
            raise FileNotFoundError(
                errno.ENOENT, "it is a symbolic link to no file; refused", path
            ) from None
        if stat.S_ISREG(info.st_mode):
            return os.path.realpath(path)
    if stat.S_ISDIR(info.st_mode):
        raise _strerror_error(IsADirectoryError, errno.EISDIR, path)
    what = ("a symbolic link to " if link else "") + _kind_of(info.st_mode)
    raise FileExistsError(errno.EEXIST, f"it is {what}, not a regular file; refused", path)


def output_file(path: StrPath) -> str:
    """Checks that ``path`` can name a new file: absent or a regular file (see
    :func:`write_target`), in an existing directory."""
    text = fspath(path)
    from . import _object_store

    if _object_store.is_url(text):
        local = _object_store.local_path_of(text)
        if local is None:
            raise ValueError(
                f"{text!r}: an object URL is written through sonivex._object_store.output_target"
            )
        text = local
    write_target(text)
    parent = os.path.dirname(text) or "."
    if not os.path.exists(parent):
        raise _strerror_error(FileNotFoundError, errno.ENOENT, parent)
    if not os.path.isdir(parent):
        raise _strerror_error(NotADirectoryError, errno.ENOTDIR, parent)
    return text


def dataset_input(path: StrPath, *, whole: bool = True) -> str:
    """:func:`input_file` for a ``.h5samd`` dataset."""
    return input_file(path, (DATASET_EXTENSION,), DATASET_FILE, whole=whole)


def dataset_output(path: StrPath) -> str:
    """:func:`output_file` for a ``.h5samd`` dataset."""
    text = output_file(path)
    require_extension(text, (DATASET_EXTENSION,), DATASET_FILE)
    return text


def scan_output(path: StrPath) -> str:
    """:func:`output_file` for a ``.h5sam`` scan (another letter case deprecated)."""
    text = output_file(path)
    require_extension(text, (SCAN_EXTENSION,), SCAN_FILE)
    return text


def describe_storage(path: str) -> list[Any]:
    """How the matrices of an HDF5 file are stored: one mapping per dataset (name, shape,
    chunks, filters, bytes), from the native reader."""
    return list(_sonivex.io._describe_storage(path))


def require_not_an_input(inputs: Iterable[str], target: str, writer: str) -> None:
    """ValueError when ``target`` is one of the files ``inputs`` names: writing it would
    replace an input that is still being read (the native converters' message)."""
    if not os.path.exists(target):
        return
    for p in inputs:
        if os.path.samefile(p, target):
            raise ValueError(
                f"Output path {target} is the input file {p}; {writer} would replace it."
            )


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


def warn_unless_int8(path: str, clip: bool) -> None:
    """A UserWarning naming ``path`` when its ``data`` is stored in another type than int8
    and ``clip`` is false: the readers convert the samples as HDF5 does, which saturates
    values beyond -128..127, reads NaN as 0 and cuts fractions, without a word."""
    if clip:
        return
    from ._units import warn_user

    for stored in _sonivex.io._describe_storage(path):
        if stored["name"] == "data" and stored["type"] != "int8":
            warn_user(
                f"{path!r}: its 'data' is stored as {stored['type']} and read as int8 the way "
                "HDF5 converts it: values beyond -128..127 saturate, NaN reads as 0 and "
                "fractions are cut (clip=True takes that without this warning)"
            )


@contextmanager
def layout_errors(path: str, kind: str) -> Iterator[None]:
    """Turns the native layout errors raised inside the block into FileFormatError."""
    try:
        yield
    except _sonivex.LayoutError as e:
        from ._object_store import origin

        # An object's local mirror is named by the object's URL.
        shown = origin(path)
        problem = str(e.problem).replace(path, shown)
        raise FileFormatError(f"{str(shown)!r} is not a valid {kind}: {problem}") from e


def dataset_layout_problem(
    cube_shapes: list[tuple[int, int]],
    cube_resolutions: list[float],
    scanlens: list[int],
    rows: int,
    labels: int | None,
    z_rows: int | None,
    v_rows: int | None,
    cols: int | None = None,
) -> str | None:
    """What is wrong with the bookkeeping of a ``.h5samd`` dataset, or None.

    The one rule set of the dataset readers (eager and lazy), the file-to-file
    operations and :func:`sonivex.dask.to_h5samd`: at least one cube; as many
    resolutions and scan lengths as cube shapes; shapes of at least 0 that hold
    ``rows`` A-scans; scan lengths of at least 1 (and at most ``cols`` when
    given); resolutions finite and at least 0, or NaN (0 or NaN: not known, as
    a scan's header may say, so the converter's files keep them); one label and
    one row of ``Z`` and ``V`` per row of ``X``; shapes and lengths in int32.
    """
    if not cube_shapes:
        return "it holds no cubes (no 'cube_shapes' dataset, or an empty one)"
    if len(cube_resolutions) != len(cube_shapes) or len(scanlens) != len(cube_shapes):
        return (
            f"'cube_shapes', 'cube_resolutions' and 'scanlens' describe "
            f"{len(cube_shapes)}, {len(cube_resolutions)} and {len(scanlens)} cubes"
        )
    for k, (a, b) in enumerate(cube_shapes):
        if not (0 <= a <= _INT32_MAX and 0 <= b <= _INT32_MAX):
            return (
                f"cube {k} has the shape ({a}, {b}); lines and columns must lie in 0..{_INT32_MAX}"
            )
    for k, length in enumerate(scanlens):
        if not 1 <= length <= _INT32_MAX:
            return f"cube {k} has the scan length {length}; it must lie in 1..{_INT32_MAX}"
        if cols is not None and length > cols:
            return f"cube {k} has the scan length {length}, more than the {cols} columns of 'X'"
    for k, resolution in enumerate(cube_resolutions):
        if not (math.isnan(resolution) or (math.isfinite(resolution) and resolution >= 0.0)):
            return (
                f"cube {k} has the resolution {resolution!r}; it must be finite and at "
                "least 0, or NaN"
            )
    held = sum(a * b for a, b in cube_shapes)
    if held != rows:
        return f"its cubes hold {held} A-scans but 'X' has {rows} rows"
    if labels is not None and labels != rows:
        return f"it has {labels} labels for {rows} rows of 'X'"
    for name, matrix_rows in (("Z", z_rows), ("V", v_rows)):
        if matrix_rows is not None and matrix_rows != rows:
            return f"'{name}' has {matrix_rows} rows for {rows} rows of 'X'"
    return None


def check_dataset_layout(
    path: str,
    cube_shapes: list[tuple[int, int]],
    cube_resolutions: list[float],
    scanlens: list[int],
    rows: int,
    labels: int | None,
    z_rows: int | None,
    v_rows: int | None,
) -> None:
    """FileFormatError naming ``path`` unless the parts of a ``.h5samd`` file fit together
    (:func:`dataset_layout_problem`)."""
    problem = dataset_layout_problem(
        cube_shapes, cube_resolutions, scanlens, rows, labels, z_rows, v_rows
    )
    if problem is not None:
        raise FileFormatError(f"{path!r} is not a valid .h5samd dataset file: {problem}")


def check_stored_layout(path: str, layout: dict[str, Any], labels: int | None) -> None:
    """:func:`check_dataset_layout` of the layout the native reader gives for ``path``
    (``_read_h5samd_layout``), which holds ``labels`` labels (None: no labels)."""
    z_shape, v_shape = layout["z_shape"], layout["v_shape"]
    check_dataset_layout(
        path,
        layout["cube_shapes"],
        layout["cube_resolutions"],
        layout["scanlens"],
        layout["shape"][0],
        labels,
        None if z_shape is None else z_shape[0],
        None if v_shape is None else v_shape[0],
    )


# ------------------------------------------------------------ replacing files
#
# The writers of this package (the native ones in src/io/safe_output.cpp and
# write_replacing below) write a hidden temporary file ``.<name>.tmp-XXXXXXXX``
# next to the target and rename it over the target when complete. A writer
# holds an exclusive flock on its temporary file for its whole life, so the
# temporaries that killed writers left behind are the ones nobody holds: each
# writer removes those of its target before it starts.

_TEMPORARY_ALPHABET = string.ascii_lowercase + string.digits
_TEMPORARY_LENGTH = 8


def _temporary_stem(path: str) -> str:
    directory, name = os.path.split(path)
    return os.path.join(directory, f".{name}.tmp-")


def remove_stale_temporaries(path: str, *, directories: bool = False) -> None:
    """Removes the hidden temporaries of ``path`` that no live writer holds: regular files,
    or with ``directories`` the directories of a store's writer (and all they hold)."""
    stem = _temporary_stem(path)
    directory, prefix = os.path.split(stem)
    try:
        names = os.listdir(directory or ".")
    except OSError:
        return
    for name in names:
        # Only the names the writers make (8 of the alphabet after the prefix), and only
        # what they make: a user's ".x.tmp-notes.txt" or a FIFO stays.
        suffix = name[len(prefix) :]
        if not name.startswith(prefix) or len(suffix) != _TEMPORARY_LENGTH:
            continue
        if not all(c in _TEMPORARY_ALPHABET for c in suffix):
            continue
        candidate = os.path.join(directory, name)
        try:
            mode = os.lstat(candidate).st_mode
            if not (stat.S_ISDIR(mode) if directories else stat.S_ISREG(mode)):
                continue
            fd = os.open(candidate, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            # Still the file that was locked (not a new one under the same name).
            if not os.path.samestat(os.fstat(fd), os.lstat(candidate)):
                continue
            if directories:
                shutil.rmtree(candidate, ignore_errors=True)
            else:
                os.unlink(candidate)
        except OSError:
            pass  # held by a live writer, or gone already
        finally:
            os.close(fd)


def _create_temporary(path: str) -> tuple[str, int]:
    """A new locked temporary file for ``path``: its name and descriptor."""
    stem = _temporary_stem(path)
    for _ in range(100):
        name = stem + "".join(secrets.choice(_TEMPORARY_ALPHABET) for _ in range(_TEMPORARY_LENGTH))
        try:
            fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        except FileExistsError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            # Another writer's clean-up may have taken the file between its
            # creation and the lock: then it is no longer ours.
            if os.path.samestat(os.fstat(fd), os.lstat(name)):
                return name, fd
        except OSError:
            pass
        os.close(fd)
    raise FileExistsError(errno.EEXIST, "cannot create a temporary file next to it", path)


@contextmanager
def write_replacing(path: str) -> Iterator[BinaryIO]:
    """A binary file that replaces ``path`` when the block completes, never half-written.

    The bytes go to a locked hidden temporary file next to ``path`` (stale ones
    of killed writers are removed first), which is synced and renamed over
    ``path`` at the end; on any exception it is removed and ``path`` is left as
    it was. OS errors name ``path``, not the temporary file.
    """
    final = write_target(path)  # a symbolic link stays; what it names is replaced
    try:
        remove_stale_temporaries(final)
        temporary, fd = _create_temporary(final)
    except OSError as e:
        raise _naming(e, path) from None
    try:
        with os.fdopen(os.dup(fd), "wb") as f:
            yield f
            f.flush()
            os.fsync(f.fileno())
        write_target(final)  # what the name holds may have changed meanwhile
        os.replace(temporary, final)
    except BaseException as e:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        if isinstance(e, OSError):
            raise _naming(e, path) from None
        raise
    finally:
        os.close(fd)


def _naming(error: OSError, path: str) -> OSError:
    """The same error about ``path`` (the temporary file is an implementation detail)."""
    if error.errno is None:
        return error
    return type(error)(error.errno, error.strerror, path)
