"""Writing a ``.h5sam`` file piece by piece (:class:`ScanWriter`)."""

from __future__ import annotations

import os

import operator
from types import TracebackType

import numpy as np
import numpy.typing as npt

import _sonivex

from ._file_names import SCAN_EXTENSION, require_extension
from ._files import SCAN_FILE, StrPath, output_file
from ._object_store import discard_temporary, is_url, local_path_of, temporary_target, upload
from ._header import Header
from ._labels import Labels
from ._arrays import start_indices

__all__ = ["ScanWriter"]


class ScanWriter:
    """A ``.h5sam`` file written piece by piece, as an acquisition arrives.

    The A-scans come in grid order (row = line * cols + col), a block of
    rows at a time (:meth:`write`); memory holds the block being written and
    a few stored chunks per thread (compressed together, about 1 MiB each),
    whatever the size of the scan. Like every save, the
    file is written under a temporary name and renamed over ``path`` only
    when complete (:meth:`close`, or the end of a ``with`` block): an error,
    Ctrl-C or a writer dropped before closing removes the temporary file and
    leaves an existing ``path`` as it was. The finished file is the one
    :meth:`Scan.save <sonivex.Scan.save>` writes for the same samples,
    header, labels and starts, byte for byte.

    Parameters
    ----------
    path : str or os.PathLike
        The file to write, its name ending in ``.h5sam``.
    header : Header
        The acquisition's header: ``nlines * cols`` A-scans of ``scanlen``
        samples are expected.
    labels : Labels, optional
        One value per A-scan. Default: all unlabeled (-1).
    starts : array_like of int, optional
        Per-A-scan start indices (-1 = unaligned), as for :class:`~sonivex.Scan`.

    Raises
    ------
    ValueError
        For a path not ending in ``.h5sam``, a negative grid or scan length,
        labels or starts that do not hold one value per A-scan, or header
        text the format cannot store (a NUL character).
    FileNotFoundError, IsADirectoryError
        If ``path`` is a directory or its directory does not exist.

    Examples
    --------
    An acquisition written line by line as it arrives (here lines of a
    synthetic part):

    >>> data, header, labels = sx.examples.synthesize(16, 24, 256)
    >>> with sx.ScanWriter("acquired.h5sam", header, labels=labels) as out:
    ...     for line in range(header.nlines):
    ...         out.write(data[line * header.cols : (line + 1) * header.cols])
    >>> np.array_equal(sx.open_scan("acquired.h5sam").read_rows(slice(None)), data)
    True
    """

    __slots__ = ("_native", "_rows", "_scanlen", "_path", "_upload_to", "_local")

    def __init__(
        self,
        path: StrPath,
        header: Header,
        *,
        labels: Labels | None = None,
        starts: npt.ArrayLike | None = None,
    ) -> None:
        if not isinstance(header, Header):
            raise TypeError(f"header must be a sonivex.Header, got {type(header).__name__}")
        # An s3:// target is written locally and uploaded by close().
        text = path if isinstance(path, str) else os.fspath(path)
        self._upload_to = text if is_url(text) and local_path_of(text) is None else None
        require_extension(text, (SCAN_EXTENSION,), SCAN_FILE)
        target = output_file(temporary_target(text) if self._upload_to else path)
        if header.nlines < 0 or header.cols < 0 or header.scanlen < 0:
            raise ValueError(
                f"header: a grid of {header.nlines} x {header.cols} A-scans of "
                f"{header.scanlen} samples cannot be written"
            )
        n = header.nlines * header.cols
        if labels is None:  # as a scan made without labels has them
            labels = Labels(np.full(n, -1, np.int8), ["healthy"])
        elif not isinstance(labels, Labels):
            raise TypeError(f"labels must be a sonivex.Labels or None, got {type(labels).__name__}")
        elif len(labels) != n:
            raise ValueError(
                f"labels: {len(labels)} labels for {n} A-scans; one label per "
                "A-scan (nlines * cols) is needed"
            )
        values = None if starts is None else start_indices(starts)
        if values is not None and len(values) != n:
            raise ValueError(
                f"starts: {len(values)} start indices for {n} A-scans; one per "
                "A-scan (nlines * cols) is needed"
            )
        self._path = target if self._upload_to is None else str(self._upload_to)
        self._rows, self._scanlen = n, header.scanlen
        try:
            self._native: _sonivex.io._ScanWriter | None = _sonivex.io._ScanWriter(
                target, header.native, labels.native, values, n, header.scanlen
            )
        except BaseException:
            self._discard(target)
            raise
        self._local = target

    @property
    def path(self) -> str:
        """The target file."""
        return self._path

    @property
    def rows_written(self) -> int:
        """A-scans written so far (all of them once closed)."""
        if self._native is None or not self._native.is_open:
            return self._rows
        return self._native.rows_written

    def __len__(self) -> int:
        """A-scans the file holds when complete (``nlines * cols``)."""
        return self._rows

    @property
    def closed(self) -> bool:
        """Whether the writer was closed (the file written) or aborted."""
        return self._native is None or not self._native.is_open

    def _open(self) -> _sonivex.io._ScanWriter:
        if self._native is None or not self._native.is_open:
            raise ValueError(f"ScanWriter({self._path!r}) is closed")
        return self._native

    def write(self, rows: npt.ArrayLike, *, first: int | None = None) -> None:
        """Append the next A-scans.

        Parameters
        ----------
        rows : array_like, shape (count, scanlen) or (scanlen,)
            Int8 samples (another integer or float dtype is accepted when
            every value converts exactly); a grid line is ``(cols, scanlen)``.
        first : int, optional
            Row index of the first of them, to catch blocks that arrive out
            of order: it must equal :attr:`rows_written`. Default: the next row.

        Raises
        ------
        ValueError
            For rows of another length than the header's ``scanlen``, more
            rows than remain, ``first`` other than the next row, values that do
            not convert to int8 exactly, or a closed writer. Nothing is written
            then and the writer stays usable.
        RuntimeError
            When writing fails (disk full); the writer is then closed and
            the temporary file removed.
        """
        native = self._open()
        block = np.asarray(rows)
        if block.ndim == 1:
            block = block.reshape(1, -1)
        if block.ndim != 2 or block.shape[1] != self._scanlen:
            raise ValueError(
                f"rows must have shape (count, {self._scanlen}) (A-scans of the "
                f"header's scanlen), got {np.shape(rows)}"
            )
        done = native.rows_written
        if first is not None and operator.index(first) != done:
            raise ValueError(
                f"rows written out of order: the next row is {done}, got "
                f"first={operator.index(first)}"
            )
        if len(block) > self._rows - done:
            raise ValueError(
                f"{len(block)} rows given with {self._rows - done} of the "
                f"{self._rows} A-scans left to write"
            )
        native.append(np.ascontiguousarray(block))

    def close(self) -> None:
        """Finish the file and rename it over the target (no-op once closed).

        Raises
        ------
        ValueError
            If some A-scans were not written; the temporary file is then
            removed and the target left as it was.
        """
        if self._native is None or not self._native.is_open:
            return
        missing = self._rows - self._native.rows_written
        if missing:
            self.abort()
            raise ValueError(
                f"ScanWriter({self._path!r}): {self._rows - missing} of "
                f"{self._rows} A-scans written; nothing was saved"
            )
        self._native.commit()
        if self._upload_to is not None:
            try:
                upload(self._local, self._upload_to)
            finally:
                self._discard(self._local)

    def _discard(self, target: str) -> None:
        if self._upload_to is not None:
            discard_temporary(target)

    def abort(self) -> None:
        """Discard what was written: the temporary file goes, the target stays as it was."""
        if self._native is not None:
            self._native.abort()
            self._discard(self._local)

    def __enter__(self) -> ScanWriter:
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        trace: TracebackType | None,
    ) -> None:
        if kind is None:
            self.close()
        else:
            self.abort()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{self.rows_written} of {self._rows} A-scans written"
        return f"<sonivex.ScanWriter {self._path!r}: {state}>"
