"""The open files of this process behind the arrays that hold only a path (Dask arrays, xarray
variables): one handle per file and thread, checked against the file the array was made from."""

from __future__ import annotations

import collections
import threading
from typing import Any

import numpy as np
import numpy.typing as npt

import _sonivex

from ._files import FileChangedError, FileIdentity, file_identity, require_same_file
from ._object_store import ObjectURL, identity_of, matrix_file, mirror_of

# Open files of this process, by (path, dataset, dtype, thread). A block is read
# only while the path names the file the array was made from, in every process
# alike: a path that names another file (rewritten or replaced since) is
# refused, and a handle on an older file is replaced. Each thread has its own
# handles, whose reads then overlap (they inflate without the interpreter
# lock; one handle serves one read at a time). Dropped entries close when their
# last reader is done.
_OPEN_FILES: collections.OrderedDict[tuple[str, str, str, int], _sonivex.io._MatrixFile] = (
    collections.OrderedDict()
)
_OPEN_FILES_LOCK = threading.Lock()
_MAX_OPEN_FILES = 32
_ARRAY_REMEDY = "make the array again"


def current_identity(path: str) -> FileIdentity:
    """The identity of the file ``path`` names now; of an object, the version this process
    first opened (its mirror)."""
    return mirror_of(path).identity if isinstance(path, ObjectURL) else file_identity(path)


def open_matrix(
    path: str, name: str, dtype: str, identity: FileIdentity
) -> _sonivex.io._MatrixFile:
    current = current_identity(path)
    require_same_file(f"read_rows({path})", current, identity, _ARRAY_REMEDY)
    key = (path, name, dtype, threading.get_ident())
    with _OPEN_FILES_LOCK:
        matrix = _OPEN_FILES.get(key)
        if matrix is not None and identity_of(matrix) == tuple(identity):
            _OPEN_FILES.move_to_end(key)
            return matrix
        if matrix is not None:
            del _OPEN_FILES[key]
        matrix = matrix_file(path, name, dtype)
        require_same_file(f"read_rows({path})", identity_of(matrix), identity, _ARRAY_REMEDY)
        _OPEN_FILES[key] = matrix
        while len(_OPEN_FILES) > _MAX_OPEN_FILES:
            _OPEN_FILES.popitem(last=False)
        return matrix


def read_block(
    path: str, name: str, dtype: str, identity: FileIdentity, start: int, stop: int
) -> npt.NDArray[Any]:
    """One block of a file-backed array: rows ``start`` to ``stop - 1``."""
    try:
        return open_matrix(path, name, dtype, identity).read(start, stop)
    except FileChangedError as e:
        # The handle's own message says "open it again"; an array is remade instead.
        raise FileChangedError(str(e).replace("open it again", _ARRAY_REMEDY)) from None


class RowFile:
    """One matrix of a file, read by rows through the open files of this process.

    It holds the path, the dataset's name, the dtype and the identity of the
    file it was made from, and pickles as them: each process and thread opens
    its own handle on first use and keeps it, and a path that names another
    file since (rewritten or replaced) is refused with FileChangedError.
    """

    __slots__ = ("dtype", "identity", "name", "path", "remedy")

    def __init__(
        self,
        path: str,
        name: str,
        dtype: str,
        identity: FileIdentity | None = None,
        remedy: str = _ARRAY_REMEDY,
    ) -> None:
        self.path, self.name, self.dtype, self.remedy = path, name, dtype, remedy
        self.identity: FileIdentity = current_identity(path) if identity is None else identity
        self._handle()  # opened now: the errors of a missing or foreign file come here

    def __reduce__(self) -> tuple[type[RowFile], tuple[str, str, str, FileIdentity, str]]:
        return RowFile, (self.path, self.name, self.dtype, self.identity, self.remedy)

    def _handle(self) -> _sonivex.io._MatrixFile:
        try:
            return open_matrix(self.path, self.name, self.dtype, self.identity)
        except FileChangedError as e:
            raise FileChangedError(str(e).replace(_ARRAY_REMEDY, self.remedy)) from None

    @property
    def shape(self) -> tuple[int, int]:
        rows, cols = self._handle().shape
        return int(rows), int(cols)

    @property
    def chunk_rows(self) -> int:
        return int(self._handle().chunk_rows)

    def read(self, start: int, stop: int) -> npt.NDArray[Any]:
        """Rows ``start`` to ``stop - 1``."""
        return self._handle().read(start, stop)

    def take(self, rows: npt.NDArray[np.int64]) -> npt.NDArray[Any]:
        """The rows of increasing indices ``rows``."""
        return self._handle().take(np.ascontiguousarray(rows, dtype=np.int64))
