"""One acquisition: :class:`Scan`, and the results of its spectral methods."""

from __future__ import annotations

import math
import operator
from collections.abc import Iterable, Iterator, Sequence
from pathlib import Path
from typing import (
    TYPE_CHECKING,
    Any,
    Final,
    Literal,
    NamedTuple,
    SupportsIndex,
    TypeAlias,
    cast,
    overload,
)

import numpy as np
import numpy.typing as npt

import _sonivex

from ._arrays import (
    RowSelection,
    block_rows,
    choice,
    count,
    flag,
    integer,
    resolve_rows,
    start_indices,
)
from ._files import ProgressCallback, StrPath, scan_output
from ._warnings import renamed_keyword
from ._gate_plan import GatePlan
from ._object_store import located, read_ahead, real_native, writes_to
from .gates import (
    FULL_SCALE,
    CScan,
    CScanKind,
    CScans,
    Gate,
    Interface,
    Level,
    _region_report,
    sample_units,
)
from .header import Header
from .labels import Labels
from ._wrapper import Closing, NativeWrapper

if TYPE_CHECKING:
    import xarray as xr

    from .regions import Region

__all__ = [
    "DOWNSAMPLE_MODES",
    "IMAGE_KINDS",
    "PSD",
    "STFT",
    "DownsampleMode",
    "ImageMode",
    "Scan",
    "Spectrogram",
]

ImageMode: TypeAlias = Literal["max", "absmax", "power"]
DownsampleMode: TypeAlias = Literal["decimate", "mean", "median", "sample"]

IMAGE_KINDS: Final = ("max", "absmax", "power")
DOWNSAMPLE_MODES: Final = ("decimate", "mean", "median", "sample")


class STFT(NamedTuple):
    """Result of :meth:`Scan.stft`."""

    #: Frequency of each bin in Hz, float32 of shape (n_freqs,).
    freqs: npt.NDArray[np.float32]
    #: Centre of each segment in s, on the acquisition's time axis (``tzero`` included),
    #: float32 of shape (n_segments,).
    times: npt.NDArray[np.float32]
    #: Complex spectra, complex64 of shape (n_ascans, n_freqs, n_segments).
    zxx: npt.NDArray[np.complex64]


class PSD(NamedTuple):
    """Result of :meth:`Scan.psd`."""

    #: Frequency of each bin in Hz, float32 of shape (n_freqs,).
    freqs: npt.NDArray[np.float32]
    #: Power spectral density, float32 of shape (n_ascans, n_freqs), in sample units² / Hz.
    psd: npt.NDArray[np.float32]


class Spectrogram(NamedTuple):
    """Result of :meth:`Scan.spectrogram`."""

    #: Frequency of each bin in Hz, float32 of shape (n_freqs,).
    freqs: npt.NDArray[np.float32]
    #: Centre of each segment in s from sample 0, float32 of shape (n_segments,).
    times: npt.NDArray[np.float32]
    #: Power spectral density per segment, float32 of shape (n_ascans, n_freqs, n_segments).
    sxx: npt.NDArray[np.float32]


def _segments(nperseg: int, noverlap: int | None, scanlen: int) -> tuple[int, int]:
    """The checked segment length and overlap, as SciPy has them: ``nperseg`` at most the
    A-scan's length, ``noverlap`` None ``nperseg // 2``. The errors name the parameters,
    not the native functions."""
    n = min(count("nperseg", nperseg, 1), max(scanlen, 1))
    overlap = n // 2 if noverlap is None else count("noverlap", noverlap)
    if overlap >= n:
        raise ValueError(f"noverlap must be below nperseg ({n}), got {overlap}")
    return n, overlap


# threshold_gate compares |x| >= fraction * 127 in floating point: a level of k sample units is
# the fraction half a unit below k, so that rounding can never move it across an integer.
def _gate_fraction(threshold: Level) -> float:
    level = sample_units(threshold)
    if not isinstance(threshold, str) and 0.0 <= level <= 1.0:
        return level  # the former spelling: a fraction of full scale
    if not 0.0 < level <= FULL_SCALE - 1:
        raise ValueError(
            f"threshold must be in (0, 127] sample units (or a fraction 0.0 to 1.0 of full "
            f"scale, the former spelling), got {threshold!r}"
        )
    return (math.ceil(level) - 0.5) / (FULL_SCALE - 1)


class Scan(NativeWrapper[_sonivex.SAMScan], Closing):
    """One SAM acquisition: a grid of ``nlines`` x ``cols`` A-scans of int8 samples.

    A scan holds the samples (one A-scan per row, grid row-major: row = line *
    cols + col), its :class:`~sonivex.Header`, one :class:`~sonivex.Labels`
    value per A-scan and optional per-A-scan start indices. A scan opened with
    :func:`~sonivex.open_scan` is *lazy*: header, labels and starts are
    read, the samples stay on disk until an operation needs them.

    ``Scan`` is a thin, typed layer over a native :class:`_sonivex.SAMScan`
    (reachable as :attr:`native`). Operations return new scans; the ones whose
    copy would cost a second full copy of the samples (:meth:`rotate`,
    :meth:`mirror`, :meth:`downsample`, :meth:`threshold_gate`) take
    ``inplace=True`` to change this scan instead and return None.

    Parameters
    ----------
    data : array_like, shape (nlines * cols, scanlen)
        The samples; copied. Another dtype than int8 is accepted when every
        value converts exactly (integral, in -128..127).
    header : Header
        Metadata; its grid and scan length must match ``data``. Copied.
    labels : Labels, optional
        One value per A-scan. Default: all unlabeled (-1).
    starts : array_like of int, optional
        Per-A-scan start indices (sample index, on the grid whose sample 0 is
        at ``tzero``, of the first stored sample; -1 = unaligned). Default: none.

    Raises
    ------
    ValueError
        If the shape of ``data`` does not match the header, or a value does not
        convert to int8 exactly.
    """

    __slots__ = ()
    _NATIVE = _sonivex.SAMScan
    _native: _sonivex.SAMScan

    def __init__(
        self,
        data: npt.ArrayLike,
        header: Header,
        *,
        labels: Labels | None = None,
        starts: npt.ArrayLike | None = None,
    ) -> None:
        samples = np.asarray(data)
        if samples.ndim != 2:
            raise ValueError(f"data must be 2-D (n_ascans, scanlen), got shape {samples.shape}")
        self._native = _sonivex.SAMScan.from_data(
            np.ascontiguousarray(samples),
            header.native,
            None if starts is None else start_indices(starts),
            None if labels is None else labels.native,
        )

    # Contents.
    @property
    def data(self) -> npt.NDArray[np.int8]:
        """The samples, int8 (n_ascans, scanlen): a writable view (loads a lazy scan)."""
        return self._native.data

    @property
    def header(self) -> Header:
        """The header, a live view (changing it changes the scan). Assigning copies a header in."""
        return Header.from_native(self._native.header)

    @header.setter
    def header(self, value: Header) -> None:
        self._native.header = value.native

    @property
    def labels(self) -> Labels:
        """The labels, a live view. Assigning checks the new labels against the scan and copies
        them in (ValueError if they do not fit)."""
        return Labels.from_native(self._native.samlabels)

    @labels.setter
    def labels(self, value: Labels) -> None:
        self._native.set_labels(value.values, value.names)

    @property
    def starts(self) -> npt.NDArray[np.int32] | None:
        """Per-A-scan start indices (a new int32 array), or None; -1 marks an unaligned A-scan.

        A start ``s`` means the A-scan's first stored sample is sample ``s`` of
        the grid whose sample 0 is at ``tzero``. Assigning None removes them.
        """
        return self._native.starts

    @starts.setter
    def starts(self, value: npt.ArrayLike | None) -> None:
        self._native.starts = None if value is None else start_indices(value)

    @property
    def native(self) -> _sonivex.SAMScan:
        """The native object this one wraps (changes to it show here)."""
        return cast(_sonivex.SAMScan, real_native(self._native))

    @property
    def path(self) -> Path | str | None:
        """The file the scan was opened from (its URL, a ``str``, for an object on a
        store); None when built in memory or produced by :meth:`crop` / :meth:`time_window`."""
        return located(self._native.path) if self._native.path else None

    @property
    def loaded(self) -> bool:
        """Whether the samples are in memory (False while a lazy scan waits)."""
        return self._native.loaded

    def load(self) -> None:
        """Read the samples of a lazy scan into memory and close its file (no-op if loaded)."""
        self._native.load()

    def close(self) -> None:
        """Close the file of a lazy scan without loading it (no-op if loaded).

        The scan stays lazy; reading its samples afterwards raises
        RuntimeError (open the file again). ``with open_scan(path) as scan:``
        closes it on leaving the block.
        """
        self._native._close()

    # Geometry and sampling.
    @property
    def shape(self) -> tuple[int, int]:
        """Grid shape ``(nlines, cols)``."""
        return self._native.shape

    @property
    def nlines(self) -> int:
        """Number of grid lines (rows of the C-scan)."""
        return self._native.nlines

    @property
    def cols(self) -> int:
        """Number of A-scans per line (columns of the C-scan)."""
        return self._native.cols

    @property
    def scanlen(self) -> int:
        """Samples per A-scan."""
        return self._native.scanlen

    @property
    def sample_rate_mhz(self) -> float:
        """Sampling rate in MHz."""
        return self._native.samplerate

    @property
    def sample_rate_hz(self) -> float:
        """Sampling rate in Hz (``sample_rate_mhz * 1e6``), the unit of the spectral results."""
        return self._native.samplerate * 1e6

    @property
    def sample_spacing_ns(self) -> float:
        """Time between two samples in ns."""
        return self._native.samplespacing

    @property
    def tzero_ns(self) -> int:
        """Time of sample 0 in ns."""
        return self._native.header.tzero

    @property
    def resolution_um(self) -> float:
        """Lateral resolution (grid spacing) in um per pixel."""
        return self._native.header.resolution

    @property
    def downsample_factor(self) -> int:
        """Factor by which the samples were downsampled since acquisition."""
        return self._native.downsample_factor

    def times_ns(self, index: int | None = None) -> npt.NDArray[np.float64]:
        """Time of every sample in ns, float64 of shape (scanlen,); never loads.

        Element ``i`` is ``tzero_ns + (s + i) * sample_spacing_ns`` with ``s``
        the start index of A-scan ``index`` when it has a positive one, else 0
        (also when ``index`` is None).
        """
        if index is None:
            return self._native.time()
        index = operator.index(index)
        if not 0 <= index < len(self):
            raise IndexError(f"A-scan index {index} out of range for {len(self)} A-scans")
        return self._native.time(index)

    def __len__(self) -> int:
        """Number of A-scans (does not load a lazy scan)."""
        return len(self._native)

    def __getitem__(
        self, key: tuple[SupportsIndex, SupportsIndex] | RowSelection
    ) -> npt.NDArray[np.int8]:
        """A-scans by row index (negative counts from the end), ``(line, col)``, slice or indices.

        An int or a ``(line, col)`` pair gives one A-scan (int8, shape
        (scanlen,)); a slice, range, index sequence or boolean mask gives
        (count, scanlen).

        On a **loaded** scan an int, a pair or a slice of step 1 gives a view
        of the samples (writes change the scan); other slices and index arrays
        give copies. On a **lazy** scan every result is a new array read
        from the stored chunks that hold the A-scans (the rest of the file is
        not read) and the scan stays lazy; writes to it do not reach the
        scan. Use :meth:`read_rows` for a copy in both cases.

        Raises
        ------
        IndexError
            For an index or grid position outside the scan (no wrap-around in
            the pair form).
        ValueError
            For a pair when the header's grid does not match the A-scans.
        """
        if isinstance(key, tuple):
            if len(key) != 2:
                raise IndexError(f"a grid position is (line, col), got {key!r}")
            line, col = operator.index(key[0]), operator.index(key[1])
            if self.loaded:
                return self._native[line, col]
            if not (0 <= line < self.nlines and 0 <= col < self.cols):
                raise IndexError("scan index out of range")
            self._require_grid()
            return self.read_rows(line * self.cols + col)
        if (
            self.loaded
            and isinstance(key, int | np.integer | slice)
            and not isinstance(key, bool | np.bool_)
        ):
            return self._native[key if isinstance(key, slice) else operator.index(key)]
        return self.read_rows(key)

    def read_rows(self, rows: RowSelection) -> npt.NDArray[np.int8]:
        """A new int8 array holding the A-scans of the given rows; never loads a lazy scan.

        Parameters
        ----------
        rows : int, slice, range, sequence or array of int, or boolean mask
            Row indices (row = line * cols + col); any order, repeats allowed,
            negative values count from the end.

        Returns
        -------
        ndarray of int8
            Shape (scanlen,) for an int, else (count, scanlen), in the order asked.

        Notes
        -----
        A lazy scan reads only the stored chunks (about 1 MiB of whole
        A-scans each, see :attr:`chunk_rows`) that hold the rows, inflating
        several at once on every core, and keeps the last few inflated chunks
        for the next call; it stays lazy. A loaded scan copies from memory.

        Raises
        ------
        IndexError
            For a row outside the scan.
        """
        selection = resolve_rows(rows, len(self))
        if isinstance(selection, int):
            row: npt.NDArray[np.int8] = self._native._read_rows(selection, selection + 1)[0]
            return row
        if isinstance(selection, tuple):
            return self._native._read_rows(*selection)
        return self._native._take_rows(selection)

    def read_line(self, line: int) -> npt.NDArray[np.int8]:
        """A-scans of grid line ``line`` (a B-scan along the columns), new int8 (cols, scanlen).

        Consecutive rows, read like :meth:`read_rows` (a lazy scan stays
        lazy). Negative ``line`` counts from the end.
        """
        line = self._grid_index("line", line, self.nlines)
        return self.read_rows(slice(line * self.cols, (line + 1) * self.cols))

    def read_column(self, col: int) -> npt.NDArray[np.int8]:
        """A-scans of grid column ``col`` (a B-scan across the lines), new int8 (nlines, scanlen).

        Every ``cols``-th row, read like :meth:`read_rows` (a lazy scan
        stays lazy; each stored chunk is inflated once). Negative ``col``
        counts from the end.
        """
        col = self._grid_index("column", col, self.cols)
        return self.read_rows(slice(col, self.nlines * self.cols, self.cols))

    def blocks(
        self,
        rows_per_block: int | None = None,
    ) -> Iterator[tuple[int, npt.NDArray[np.int8]]]:
        """Iterate over the A-scans in consecutive blocks of rows, with bounded memory.

        Parameters
        ----------
        rows_per_block : int, optional
            Rows per block (the last one may be smaller). Default: whole
            stored chunks of about 16 MiB together (:attr:`chunk_rows`), so
            each chunk is read once.

        Yields
        ------
        first : int
            Row index of the block's first A-scan.
        block : ndarray of int8, shape (count, scanlen)
            On a lazy scan a new array read from the file (the scan stays
            lazy: memory holds one block and a few chunks whatever the
            size of the scan); on a loaded scan a read-only view of its samples.

        Examples
        --------
        A gated C-scan computed block by block, as for a scan that does not
        fit in memory (:meth:`cscan` does this natively):

        >>> scan = sx.open_scan(sx.examples.part())
        >>> image = np.empty(len(scan), np.int16)
        >>> for first, block in scan.blocks(rows_per_block=100):
        ...     gated = np.abs(block[:, 100:200].astype(np.int16))
        ...     image[first:first + len(block)] = gated.max(axis=1)
        >>> image = image.reshape(scan.shape)
        >>> scan.loaded
        False
        """
        step = block_rows(rows_per_block, self.chunk_rows, self.scanlen)
        return self._blocks(len(self), step)

    def _blocks(self, n: int, rows_per_block: int) -> Iterator[tuple[int, npt.NDArray[np.int8]]]:
        firsts = range(0, n, rows_per_block)
        # A scan on object storage fetches the blocks' chunks ahead of the pass.
        with read_ahead(self._native, [(a, min(n, a + rows_per_block)) for a in firsts]) as ahead:
            for k, first in enumerate(firsts):
                stop = min(n, first + rows_per_block)
                if self.loaded:
                    block = self._native.data[first:stop]
                    block.flags.writeable = False
                else:
                    block = self._native._read_rows(first, stop)
                    ahead.consumed(k)
                yield first, block
                del block  # before the next read: one block in memory, not two

    @property
    def chunk_rows(self) -> int:
        """A-scans per stored chunk of a lazy scan's file; 0 when loaded (or not chunked).

        Reads of a lazy scan move whole chunks: selections that stay
        within few chunks are cheap, and blocks of whole chunks read each once.
        """
        return self._native._chunk_rows

    def _grid_index(self, what: str, index: int, size: int) -> int:
        index = operator.index(index)
        if not -size <= index < size:
            raise IndexError(f"grid {what} {index} out of range for {size}")
        self._require_grid()
        return index + size if index < 0 else index

    def _require_grid(self) -> None:
        if self.nlines * self.cols != len(self):
            raise ValueError("Data mismatch with header.")

    def normalized_data(self) -> npt.NDArray[np.float32]:
        """The samples divided by 128, a new float32 array (n_ascans, scanlen) in [-1, 127/128]."""
        return self._native.normalized_data()

    # C-scan image.
    @overload
    def image(
        self, kind: Literal["max", "absmax"] = ..., *, mode: None = ...
    ) -> npt.NDArray[np.int8]: ...
    @overload
    def image(self, kind: Literal["power"], *, mode: None = ...) -> npt.NDArray[np.float32]: ...
    @overload
    def image(
        self, kind: str = ..., *, mode: str | None = ...
    ) -> npt.NDArray[np.int8] | npt.NDArray[np.float32]: ...

    def image(
        self, kind: str = "absmax", *, mode: str | None = None
    ) -> npt.NDArray[np.int8] | npt.NDArray[np.float32]:
        """C-scan image: every A-scan reduced to one value, shape (nlines, cols).

        Parameters
        ----------
        kind : {'absmax', 'max', 'power'}, optional
            ``'absmax'`` (default): largest magnitude, clipped to 127 (int8);
            ``'max'``: largest sample (int8); ``'power'``: sum of squared
            samples (float32, sample units²). The kinds of :meth:`cscan` of
            the same names.
        mode : str, optional
            Deprecated: the former name of ``kind`` (works with a
            DeprecationWarning).

        Raises
        ------
        ValueError
            For another kind (the message lists the valid ones).
        TypeError
            When ``kind`` and ``mode`` are both given and disagree.

        See Also
        --------
        cscan : a C-scan over a gate, of more kinds.

        Examples
        --------
        >>> scan = sx.open_scan(sx.examples.part())
        >>> image = scan.image("absmax")
        >>> image.shape, image.dtype
        ((64, 96), dtype('int8'))
        >>> scan.image("power").dtype
        dtype('float32')
        """
        kind = renamed_keyword("Scan.image", "mode", mode, "kind", kind, "absmax")
        return self._native.image(choice("image kind", kind, IMAGE_KINDS))

    # Gated C-scans.
    @overload
    def cscan(
        self,
        gate: Gate,
        kind: str = ...,
        *,
        threshold: Level | None = ...,
        progress: ProgressCallback | None = ...,
        measured: Literal[True],
    ) -> CScan[npt.NDArray[Any]]: ...
    @overload
    def cscan(
        self,
        gate: Gate,
        kind: Literal["peak", "absmax", "max", "min", "polarity"] = ...,
        *,
        threshold: Level | None = ...,
        progress: ProgressCallback | None = ...,
        measured: Literal[False] = ...,
    ) -> npt.NDArray[np.int8]: ...
    @overload
    def cscan(
        self,
        gate: Gate,
        kind: Literal["power"],
        *,
        threshold: Level | None = ...,
        progress: ProgressCallback | None = ...,
        measured: Literal[False] = ...,
    ) -> npt.NDArray[np.float32]: ...
    @overload
    def cscan(
        self,
        gate: Gate,
        kind: Literal["tof", "crossing", "interface"],
        *,
        threshold: Level | None = ...,
        progress: ProgressCallback | None = ...,
        measured: Literal[False] = ...,
    ) -> npt.NDArray[np.float64]: ...
    @overload
    def cscan(
        self,
        gate: Gate,
        kind: Literal["found"],
        *,
        threshold: Level | None = ...,
        progress: ProgressCallback | None = ...,
        measured: Literal[False] = ...,
    ) -> npt.NDArray[np.bool_]: ...
    @overload
    def cscan(
        self,
        gate: Gate,
        kind: str,
        *,
        threshold: Level | None = ...,
        progress: ProgressCallback | None = ...,
        measured: bool = ...,
    ) -> npt.NDArray[Any] | CScan[npt.NDArray[Any]]: ...

    def cscan(
        self,
        gate: Gate,
        kind: str = "absmax",
        *,
        threshold: Level | None = None,
        progress: ProgressCallback | None = None,
        measured: bool = False,
    ) -> npt.NDArray[Any] | CScan[npt.NDArray[Any]]:
        """C-scan of one kind over a gate: every A-scan's gated samples reduced to one value.

        ``cscans(gate, [kind], ...)[kind]``; see :meth:`cscans`. A fixed gate
        gives what :meth:`time_window` then :meth:`image` give, bit for bit:
        ``scan.cscan(sx.Gate(a, b), "absmax")`` equals
        ``scan.time_window(a, b).image("absmax")`` (``'max'`` and ``'power'``
        too). With ``measured=True`` the result is a :class:`~sonivex.gates.CScan`,
        the image and its mask of measured A-scans (the same pass).

        Examples
        --------
        >>> scan = sx.open_scan(sx.examples.part())
        >>> fixed = scan.cscan(sx.Gate(1300, 1500), "absmax")
        >>> np.array_equal(fixed, scan.time_window(1300, 1500).image("absmax"))
        True

        Following the front wall, the time of flight of the largest echo 60 to
        200 ns under it, in ns from the surface:

        >>> surface = sx.Interface(40, polarity="positive", edge="peak", search=(1250, 1450))
        >>> tof = scan.cscan(sx.Gate(60, 200, follow=surface), "tof")
        >>> tof.shape, tof.dtype
        ((64, 96), dtype('float64'))

        A surface level too high for this part finds its echo nowhere, and the
        mask says that no A-scan was measured (the zeros are not "no echo"):

        >>> values, known = scan.cscan(sx.Gate(60, 200, follow=sx.Interface(127)), "absmax",
        ...                            measured=True)
        >>> int(values.max()), int(known.sum())
        (0, 0)
        """
        images = self.cscans(gate, [kind], threshold=threshold, progress=progress)
        if flag("measured", measured):
            return CScan(images[kind], images.measured[kind])
        return images[kind]

    @overload
    def cscans(
        self,
        gate: Gate,
        kinds: Iterable[CScanKind | str],
        *,
        threshold: Level | None = ...,
        progress: ProgressCallback | None = ...,
    ) -> CScans[npt.NDArray[Any]]: ...
    @overload
    def cscans(
        self,
        gate: Sequence[Gate],
        kinds: Iterable[CScanKind | str],
        *,
        threshold: Level | None = ...,
        progress: ProgressCallback | None = ...,
    ) -> list[CScans[npt.NDArray[Any]]]: ...

    def cscans(
        self,
        gate: Gate | Sequence[Gate],
        kinds: Iterable[CScanKind | str],
        *,
        threshold: Level | None = None,
        progress: ProgressCallback | None = None,
    ) -> CScans[npt.NDArray[Any]] | list[CScans[npt.NDArray[Any]]]:
        """C-scans of several kinds over a gate, in one pass over the samples.

        Parameters
        ----------
        gate : Gate, or list of Gate
            Fixed, or following an :class:`~sonivex.Interface` of each A-scan
            (its surface echo, as a rule). A list (or tuple) of gates, each
            fixed or following its own interface, gives a list of
            :class:`~sonivex.gates.CScans`, one per gate in order, from one
            pass over the samples (a lazy file is read once): each is bit for
            bit what the gate alone gives.
        kinds : sequence of str
            Names of :data:`sonivex.gates.KINDS`: ``'peak'``, ``'absmax'``,
            ``'max'``, ``'min'``, ``'power'``, ``'tof'``, ``'polarity'``,
            ``'crossing'``, ``'found'``, ``'interface'``.
        threshold : float or str, optional
            The level, in sample units, 0 < threshold <= 128 (or a ``"%"``
            string of full screen height, ``"50%"`` = 64): ``'polarity'`` is 0
            where the peak's magnitude is below it (default
            :data:`~sonivex.gates.POLARITY_LEVEL`, 16: a level is always
            applied, so that noise is "no echo" and not a sign), ``'crossing'``
            (which needs it) is the first sample with ``|x| >= threshold``.
        progress : callable, optional
            ``progress(done, total)`` in samples read, between blocks of a
            lazy scan (Ctrl-C stops there too).

        Returns
        -------
        CScans
            A dict of one (nlines, cols) image per kind, in the order asked,
            with the kind's dtype (int8, float32, float64 ns or bool), and its
            ``measured`` dict: per kind, a bool image, False where the A-scan
            was not measured. Those hold the kind's ``no_value`` (0, NaN or
            False): where the gate holds no sample (the interface not found,
            or the gate clipped away) and, for ``'polarity'`` and
            ``'crossing'``, where no sample reaches the level.

        Notes
        -----
        A lazy scan is read block by block (:meth:`blocks`) and stays
        lazy: memory holds one block and the images whatever the size
        of the file. Rows are spread over the threads without the
        interpreter lock; the results do not depend on the thread count or
        the instruction set.

        Raises
        ------
        ValueError
            For an unknown kind (the message lists the valid ones), a gate
            holding no sample of the A-scans, a threshold outside (0, 128],
            ``'crossing'`` without a threshold, ``'interface'`` with a fixed
            gate, or a header that does not match the samples.

        Examples
        --------
        >>> scan = sx.open_scan(sx.examples.part())
        >>> surface = sx.Interface(40, polarity="positive", edge="peak", search=(1250, 1450))
        >>> images = scan.cscans(sx.Gate(60, 200, follow=surface), ["absmax", "polarity"])

        Every A-scan has its surface, so every ``absmax`` is measured; the sign
        is measured only where an echo reaches the level (16): the echoes of
        the delaminations (332 A-scans; the voids lie deeper). Elsewhere this gate holds noise, whose sign says nothing.

        >>> int(images.measured["absmax"].sum()), int(images.measured["polarity"].sum())
        (6144, 332)
        """
        if isinstance(gate, list | tuple) and all(isinstance(g, Gate) for g in gate):
            # Several gates (an X-scan): one pass over the samples for all of them.
            from ._multigate import GateRequest, gate_images

            requests = [GateRequest(g, list(kinds), threshold) for g in gate]
            return gate_images(self, requests, progress)
        plan = GatePlan.cscans(gate, kinds, threshold)
        return plan.images(plan.over_rows(*self._pass_over(), progress), self.shape)

    @overload
    def slices(
        self,
        start_ns: float,
        end_ns: float,
        n: int,
        kind: CScanKind | str = ...,
        follow: Interface | None = ...,
        *,
        threshold: Level | None = ...,
        progress: ProgressCallback | None = ...,
        measured: Literal[False] = ...,
    ) -> npt.NDArray[Any]: ...
    @overload
    def slices(
        self,
        start_ns: float,
        end_ns: float,
        n: int,
        kind: CScanKind | str = ...,
        follow: Interface | None = ...,
        *,
        threshold: Level | None = ...,
        progress: ProgressCallback | None = ...,
        measured: Literal[True],
    ) -> CScan[npt.NDArray[Any]]: ...
    @overload
    def slices(
        self,
        start_ns: float,
        end_ns: float,
        n: int,
        kind: CScanKind | str = ...,
        follow: Interface | None = ...,
        *,
        threshold: Level | None = ...,
        progress: ProgressCallback | None = ...,
        measured: bool,
    ) -> npt.NDArray[Any] | CScan[npt.NDArray[Any]]: ...

    def slices(
        self,
        start_ns: float,
        end_ns: float,
        n: int,
        kind: CScanKind | str = "absmax",
        follow: Interface | None = None,
        *,
        threshold: Level | None = None,
        progress: ProgressCallback | None = None,
        measured: bool = False,
    ) -> npt.NDArray[Any] | CScan[npt.NDArray[Any]]:
        """A depth stack: C-scans of ``n`` consecutive equal gates, in one pass.

        Slice ``k`` is ``cscan(g, kind)`` for ``g = Gate(start_ns, end_ns,
        follow=follow).split(n)[k]``, bit for bit.

        Parameters
        ----------
        start_ns, end_ns : float
            The whole range, as for :class:`~sonivex.Gate` (offsets from the
            surface echo with ``follow``).
        n : int
            Number of slices, at least 1; each must hold a sample.
        kind : str, optional
            One of :data:`sonivex.gates.KINDS`. Default ``'absmax'``.
        follow : Interface, optional
            The echo the slices follow.
        threshold, progress
            As for :meth:`cscans`.
        measured : bool, optional
            Return a :class:`~sonivex.gates.CScan`: the stack and its mask of
            measured A-scans, per slice (the same pass).

        Returns
        -------
        ndarray, shape (n, nlines, cols)
            The kind's dtype.

        Examples
        --------
        Four slices of 50 ns from 40 to 240 ns under the front wall, in one
        pass over a lazy scan (which stays lazy):

        >>> scan = sx.open_scan(sx.examples.part())
        >>> surface = sx.Interface(40, polarity="positive", edge="peak", search=(1250, 1450))
        >>> stack = scan.slices(40, 240, 4, "absmax", follow=surface)
        >>> stack.shape, stack.dtype, scan.loaded
        ((4, 64, 96), dtype('int8'), False)
        """
        plan = GatePlan.slices(start_ns, end_ns, n, kind, follow, threshold, masks=measured)
        return plan.stack(plan.over_rows(*self._pass_over(), progress), self.shape)

    def frequency_cscan(
        self, gate: Gate, freqs_hz: npt.ArrayLike, *, progress: ProgressCallback | None = None
    ) -> npt.NDArray[np.float32]:
        """Amplitude at chosen frequencies of every A-scan's gated samples.

        For the m samples ``x`` of an A-scan's gate, Hann-windowed (the
        periodic window ``w[j] = 0.5 - 0.5 cos(2 pi j / m)``; one 1.0 for
        m = 1), the exact DFT at each frequency ``f``:
        ``2 / sum(w) * |sum_j w[j] x[j] exp(-2i pi f j / fs)|``. A sinusoid of
        amplitude A at f gives about A. At a frequency ``k * fs / m`` this is
        ``2 / sum(w) * abs(numpy.fft.rfft(w * x)[k])``; in between it is the
        DFT at f itself, not at the nearest bin.

        Parameters
        ----------
        gate : Gate
            Fixed or following; a gate clipped by the end of the A-scan
            windows the samples it keeps.
        freqs_hz : float or array_like of float
            Frequencies in Hz, 0 to the Nyquist frequency ``sample_rate_hz / 2``.
        progress : callable, optional
            As for :meth:`cscans`.

        Returns
        -------
        ndarray of float32, shape (len(freqs_hz), nlines, cols)
            In sample units; NaN where the gate has no value.

        Examples
        --------
        >>> scan = sx.open_scan(sx.examples.part())
        >>> surface = sx.Interface(40, polarity="positive", edge="peak", search=(1250, 1450))
        >>> amplitude = scan.frequency_cscan(sx.Gate(60, 200, follow=surface), [20e6, 40e6])
        >>> amplitude.shape, amplitude.dtype
        ((2, 64, 96), dtype('float32'))
        """
        plan = GatePlan.frequency(gate, freqs_hz)
        stack = plan.stack(plan.over_rows(*self._pass_over(), progress), self.shape)
        assert not isinstance(stack, CScan)
        return stack

    def region_report(
        self,
        image: npt.ArrayLike | CScan[Any],
        threshold: Level,
        *,
        above: bool = True,
        measured: npt.ArrayLike | None = None,
        regions: Sequence[Region] = (),
    ) -> list[dict[str, Any]]:
        """Pixel counts, areas and the fraction beyond a threshold of the measured A-scans,
        per class, for the grid and for regions of interest.

        Parameters
        ----------
        image : array_like, shape (nlines, cols), or CScan
            A C-scan of this scan; a :class:`~sonivex.gates.CScan`
            (``cscan(..., measured=True)``) brings its mask of measured
            A-scans. NaN pixels are not measured either.
        threshold : float or str
            In the image's unit; a ``"%"`` string is percent of full screen
            height (``"50%"`` = 64 sample units), for images in sample units.
        above : bool, optional
            Select ``value >= threshold`` (default) or ``value < threshold``.
        measured : array_like of bool, shape (nlines, cols), optional
            Which A-scans were measured (``cscans(...).measured[kind]``), for an
            image given alone. Without a mask, only NaN pixels are unmeasured:
            give one for int kinds, whose "no value" is a valid number.
        regions : sequence of Region, optional
            Regions of interest (the die outline: :func:`sonivex.regions.load_regions`),
            a row each after the classes; in mm they need ``resolution_um``.

        Returns
        -------
        list of dict
            First the whole grid (``region`` ``'all'``, ``label`` None), then
            each class present in the labels, ascending (``'unlabeled'`` -1
            included, so the classes partition the grid), then each of
            ``regions`` (its name, ``label`` None). Keys: ``region``
            (class name), ``label`` (value), ``pixels``, ``area_mm2``,
            ``measured_pixels``, ``unmeasured_pixels``, ``unmeasured_share``
            (unmeasured / pixels), ``valid_pixels`` (the former name of
            ``measured_pixels``), ``selected_pixels``, ``selected_area_mm2``
            and ``fraction`` (selected / measured: unmeasured A-scans count
            neither as selected nor as clean). Areas use ``resolution_um`` per
            pixel and are None when it is not known (0 or NaN); ``fraction``
            is None without measured pixels, ``unmeasured_share`` without
            pixels. Plain Python values: ``json.dumps`` takes the list as it is.

        Examples
        --------
        >>> scan = sx.open_scan(sx.examples.part())
        >>> high = sx.Gate(60, 200, follow=sx.Interface("99%"))  # no surface echo that loud
        >>> row = scan.region_report(scan.cscan(high, "absmax", measured=True), "50%")[0]
        >>> row["measured_pixels"], row["unmeasured_share"], row["fraction"]
        (0, 1.0, None)
        """
        return _region_report(
            image,
            threshold,
            self.labels,
            self.shape,
            self.resolution_um,
            above=above,
            measured=measured,
            regions=regions,
        )

    def _pass_over(
        self,
    ) -> tuple[Iterable[tuple[int, npt.NDArray[np.int8]]], int, int, float, float]:
        """What a gate plan's pass over every A-scan takes: the blocks (the samples at once
        when loaded, block by block when lazy), the rows, the A-scan length and the time
        axis (``plan.over_rows(*scan._pass_over(), progress)``)."""
        self._require_grid()
        t0, fs = float(self._native.header.tzero), self._native.samplerate
        blocks = [(0, self._native.data)] if self.loaded else self.blocks()
        return blocks, len(self), self.scanlen, t0, fs

    # Spatial operations.
    def crop(
        self, lines: tuple[int, int] | None = None, cols: tuple[int, int] | None = None
    ) -> Scan:
        """A new scan holding a rectangle of the grid.

        Parameters
        ----------
        lines, cols : (start, stop), optional
            Grid lines and columns to keep, start inclusive, stop exclusive,
            ``0 <= start < stop <= nlines`` (or ``cols``). Default: all.

        Returns
        -------
        Scan
            Labels and start indices follow their A-scans; ``path`` is None.
        """
        line_start, line_end = (0, self.nlines) if lines is None else lines
        col_start, col_end = (0, self.cols) if cols is None else cols
        return Scan.from_native(
            self._native._rectangle_select(
                integer("lines", line_start),
                integer("lines", line_end),
                integer("cols", col_start),
                integer("cols", col_end),
            )
        )

    @overload
    def rotate(self, degrees: int, *, inplace: Literal[False] = ...) -> Scan: ...
    @overload
    def rotate(self, degrees: int, *, inplace: Literal[True]) -> None: ...
    @overload
    def rotate(self, degrees: int, *, inplace: bool) -> Scan | None: ...

    def rotate(self, degrees: int, *, inplace: bool = False) -> Scan | None:
        """Rotate the grid clockwise by a multiple of 90 degrees.

        Parameters
        ----------
        degrees : int
            Clockwise angle; taken modulo 360 (negative turns counter-clockwise).
            90 and 270 swap ``nlines`` and ``cols``.
        inplace : bool, optional
            Rotate this scan and return None (saves a copy of the samples).
            Default False: return a rotated copy.

        Raises
        ------
        ValueError
            If ``degrees`` is not a multiple of 90.
        """
        degrees = integer("degrees", degrees)
        if flag("inplace", inplace):
            self._native._rotate(degrees)
            return None
        return Scan.from_native(self._native._rotated(degrees))

    @overload
    def mirror(self, axis: Literal["x", "y"], *, inplace: Literal[False] = ...) -> Scan: ...
    @overload
    def mirror(self, axis: Literal["x", "y"], *, inplace: Literal[True]) -> None: ...
    @overload
    def mirror(self, axis: Literal["x", "y"], *, inplace: bool) -> Scan | None: ...

    def mirror(self, axis: Literal["x", "y"], *, inplace: bool = False) -> Scan | None:
        """Mirror the grid.

        Parameters
        ----------
        axis : {'x', 'y'}
            ``'x'`` reverses the columns of every line, ``'y'`` the order of the lines.
        inplace : bool, optional
            Mirror this scan and return None (saves a copy of the samples).
            Default False: return a mirrored copy.
        """
        axis = cast(Literal["x", "y"], choice("mirror axis", axis, ("x", "y")))
        if flag("inplace", inplace):
            self._native._mirror(axis)
            return None
        return Scan.from_native(self._native._mirrored(axis))

    # Time-axis operations.
    @overload
    def downsample(
        self, factor: int, mode: DownsampleMode = ..., *, inplace: Literal[False] = ...
    ) -> Scan: ...
    @overload
    def downsample(
        self, factor: int, mode: DownsampleMode = ..., *, inplace: Literal[True]
    ) -> None: ...
    @overload
    def downsample(
        self, factor: int, mode: DownsampleMode = ..., *, inplace: bool
    ) -> Scan | None: ...

    def downsample(
        self, factor: int, mode: DownsampleMode = "decimate", *, inplace: bool = False
    ) -> Scan | None:
        """Reduce the sampling rate by an integer factor.

        Parameters
        ----------
        factor : int
            1 <= factor <= scanlen. The last ``scanlen % factor`` samples of
            every A-scan are dropped.
        mode : {'decimate', 'mean', 'median', 'sample'}, optional
            ``'decimate'`` (default): zero-phase order-8 Chebyshev type I
            anti-aliasing filter, then every ``factor``-th sample (needs at least
            28 used samples for ``factor >= 2``); ``'mean'`` / ``'median'`` of
            each segment of ``factor`` samples, truncated toward zero;
            ``'sample'``: the first sample of each segment.
        inplace : bool, optional
            Downsample this scan and return None (saves a copy of the samples).
            Default False: return a downsampled copy.

        Returns
        -------
        Scan or None
            ``scanlen`` becomes ``scanlen // factor``, the sample rate is divided
            and ``downsample_factor`` multiplied by ``factor``; start indices are
            divided (-1 kept); ``tzero`` is unchanged.

        Raises
        ------
        ValueError
            For an unknown mode (the message lists the valid ones) or a factor
            out of range.
        """
        mode = cast(DownsampleMode, choice("downsample mode", mode, DOWNSAMPLE_MODES))
        factor = count("factor", factor, 1)
        if flag("inplace", inplace):
            self._native._downsample(factor, mode)
            return None
        return Scan.from_native(self._native._downsampled(factor, mode))

    def time_window(self, start_ns: float, end_ns: float) -> Scan:
        """A new scan cut to the samples between two times.

        Parameters
        ----------
        start_ns, end_ns : float
            Window in ns on the scan's time axis. The sample indices are
            ``round((t - tzero_ns) * sample_rate_mhz / 1000)`` (ties to even),
            clipped to 0 and ``scanlen``; samples ``[i_start, i_end)`` are kept.

        Returns
        -------
        Scan
            ``tzero`` moves to the time of the first kept sample (rounded to
            whole ns); start indices are dropped; ``path`` is None.

        Raises
        ------
        ValueError
            If the window holds no sample.
        """
        return Scan.from_native(self._native._time_range_select(float(start_ns), float(end_ns)))

    @overload
    def threshold_gate(
        self, threshold: Level, length: int, *, inplace: Literal[False] = ...
    ) -> Scan: ...
    @overload
    def threshold_gate(self, threshold: Level, length: int, *, inplace: Literal[True]) -> None: ...
    @overload
    def threshold_gate(self, threshold: Level, length: int, *, inplace: bool) -> Scan | None: ...

    def threshold_gate(
        self, threshold: Level, length: int, *, inplace: bool = False
    ) -> Scan | None:
        """Cut every A-scan to a window that starts at its first strong sample.

        Parameters
        ----------
        threshold : float or str
            The level, in sample units as everywhere (``64``; 1 < threshold <=
            127) or a ``"%"`` string of full screen height (``"50%"`` = 64):
            the window of an A-scan starts at its first sample whose magnitude
            reaches it (moved left when it would pass the end). The former
            spelling, a fraction of full scale from 0.0 to 1.0 (the magnitude
            reaching ``threshold * 127``), is still read so: ``0.5`` is a level
            of 63.5, the same as ``64`` or ``"50%"``.
        length : int
            Samples kept per A-scan, 1 <= length <= scanlen.
        inplace : bool, optional
            Gate this scan and return None (saves a copy of the samples).
            Default False: return a gated copy.

        Returns
        -------
        Scan or None
            A-scans without such a sample become zeros with start -1. The window
            starts are added to the start indices (or become them); when all are
            equal and not -1 they are folded into ``tzero`` instead.
        """
        length = count("length", length)
        fraction = _gate_fraction(threshold)
        if flag("inplace", inplace):
            self._native._zgate_ip(fraction, length)
            return None
        return Scan.from_native(self._native._zgate_copy(fraction, length))

    # Short-time spectra.
    def stft(self, nperseg: int = 256, noverlap: int | None = None) -> STFT:
        """One-sided short-time Fourier transform of every A-scan.

        Segments of ``nperseg`` samples, ``nperseg - noverlap`` apart, weighted
        with a periodic Hann window, no padding or detrending; each spectrum is
        divided by the window sum. Loads a lazy scan.

        Parameters
        ----------
        nperseg : int, optional
            Samples per segment; ``scanlen`` when larger (as SciPy). Default 256.
        noverlap : int, optional
            Samples shared by consecutive segments, below ``nperseg``. Default
            ``nperseg // 2``, as SciPy.

        Returns
        -------
        STFT
            ``freqs`` in Hz (n_freqs = nperseg // 2 + 1); ``times`` in s: the
            centre of each segment plus ``tzero`` (so on the acquisition's time
            axis); ``zxx`` complex64 of shape (n_ascans, n_freqs, n_segments).

        Raises
        ------
        ValueError
            If ``nperseg`` is below 1 or ``noverlap`` is not below it (the
            message names the parameter).

        Examples
        --------
        >>> scan = sx.open_scan(sx.examples.part())
        >>> spectra = scan.stft(nperseg=64)                 # noverlap 32, nperseg // 2
        >>> spectra.zxx.shape, spectra.zxx.dtype         # (A-scans, frequencies, segments)
        ((6144, 33, 11), dtype('complex64'))
        >>> round(float(spectra.times[0]) * 1e9)        # first centre in ns: tzero + 32 samples
        1264
        """
        freqs, times, zxx = self._native._compute_stft(*_segments(nperseg, noverlap, self.scanlen))
        return STFT(freqs, times, zxx)

    def psd(self, nperseg: int = 256, noverlap: int | None = None) -> PSD:
        """Power spectral density of every A-scan by Welch's method.

        Periodic Hann window, segment spectra averaged, density scaling (per
        Hz), one-sided (bins other than 0 and the Nyquist bin doubled), as
        ``scipy.signal.welch(x, fs, 'hann', nperseg, noverlap, detrend=False)``
        (SciPy's other defaults; ``noverlap`` too). Loads a lazy scan.

        Parameters
        ----------
        nperseg : int, optional
            Samples per segment; ``scanlen`` when larger (as SciPy). Default 256.
        noverlap : int, optional
            Samples shared by consecutive segments, below ``nperseg``. Default
            ``nperseg // 2``, as SciPy.

        Returns
        -------
        PSD
            ``freqs`` in Hz, float32 (n_freqs,); ``psd`` float32 (n_ascans,
            n_freqs) in sample units² / Hz.

        Raises
        ------
        ValueError
            If ``nperseg`` is below 1 or ``noverlap`` is not below it (the
            message names the parameter).

        See Also
        --------
        sonivex.analysis.psd : the same for any matrix of signals.

        Examples
        --------
        >>> scan = sx.open_scan(sx.examples.part())          # sampled at 500 MHz
        >>> freqs, psd = scan.psd(nperseg=64)          # noverlap 32, nperseg // 2
        >>> freqs.shape, psd.shape
        ((33,), (6144, 33))
        >>> float(freqs[1])                            # 500 MHz / 64, in Hz
        7812500.0
        >>> float(freqs[psd.mean(axis=0).argmax()]) / 1e6   # the 40 MHz echoes, in MHz
        39.0625
        """
        freqs, density = self._native.psd(*_segments(nperseg, noverlap, self.scanlen))
        return PSD(freqs, density)

    def spectrogram(self, nperseg: int = 256, noverlap: int | None = None) -> Spectrogram:
        """Power spectral density of every segment of every A-scan.

        Same segments, window and scaling as :meth:`psd`, without averaging.
        Loads a lazy scan.

        Parameters
        ----------
        nperseg : int, optional
            Samples per segment; ``scanlen`` when larger (as SciPy). Default 256.
        noverlap : int, optional
            Samples shared by consecutive segments, below ``nperseg``. Default
            ``nperseg // 2``, as SciPy.

        Returns
        -------
        Spectrogram
            ``freqs`` in Hz; ``times`` in s: the centre of each segment from
            sample 0 (unlike :meth:`stft`, without ``tzero``); ``sxx`` float32
            (n_ascans, n_freqs, n_segments) in sample units² / Hz.

        Raises
        ------
        ValueError
            If ``nperseg`` is below 1 or ``noverlap`` is not below it (the
            message names the parameter).
        """
        freqs, times, sxx = self._native.power_spectrogram(
            *_segments(nperseg, noverlap, self.scanlen)
        )
        return Spectrogram(freqs, times, sxx)

    # Copies and files.
    def copy(self) -> Scan:
        """An independent copy in memory (loads a lazy scan first)."""
        return Scan.from_native(self._native.copy())

    @writes_to("path")
    def save(self, path: StrPath) -> None:
        """Write the scan (samples, header, labels, starts) to a ``.h5sam`` file.

        The file is written under a temporary name and renamed over ``path``
        when complete. Loads a lazy scan. The scan's :attr:`path` is not
        changed.

        Raises
        ------
        ValueError
            If ``path`` does not end in ``.h5sam``.
        IsADirectoryError, FileNotFoundError
            If ``path`` is a directory or its directory does not exist.
        """
        self._native.to_h5sam(scan_output(path))

    def to_xarray(self) -> xr.Dataset:
        """The scan as an :class:`xarray.Dataset` (the ``xarray`` extra), samples in memory.

        Laid out as the engine ``"sonivex"`` opens a file: ``samples`` (int8,
        dims ``("y", "x", "t")``), ``labels`` and ``starts`` on ``("y", "x")``,
        coordinates ``y`` / ``x`` in mm and ``t`` in ns, the header in the
        attrs; :meth:`from_xarray` gives the scan back exactly. See
        :mod:`sonivex.xarray`.
        """
        from ._xarray_layout import assemble

        self._require_grid()
        header = self.header.copy()
        samples = self.read_rows(slice(None)).reshape(header.nlines, header.cols, header.scanlen)
        return assemble(samples, header, self.labels.copy(), self.starts)

    @staticmethod
    def from_xarray(ds: xr.Dataset) -> Scan:
        """The scan of a Dataset of :meth:`to_xarray` or of the engine ``"sonivex"``, in
        memory (loads it).

        The header comes from the attrs, fitted to the shape of ``samples`` (and
        to the first time of ``t`` when a time range was selected); ``labels``
        and ``starts`` come along when present.

        Raises
        ------
        TypeError
            If ``ds`` is not an ``xarray.Dataset``.
        ValueError
            If it has no ``samples`` on ``("y", "x", "t")``, no sonivex header, or
            a time axis the header's sampling does not give.
        """
        from ._xarray_layout import scan_parts

        values, header, labels, starts = scan_parts(ds)
        return Scan(values, header, labels=labels, starts=starts)

    def __repr__(self) -> str:
        n = self._native
        h = n.header
        source = f"{n.path!r}" if n.path else "(in memory)"
        state = "loaded" if n.loaded else "lazy: samples on disk"
        counts = n.samlabels.class_distribution()
        labels = ", ".join(f"{k} {v}" for k, v in list(counts.items())[:8])
        if len(counts) > 8:
            labels += f", ... ({len(counts)} classes)"
        starts = n.starts
        return "\n".join(
            [
                f"<sonivex.Scan {source}, {state}>",
                f"grid:     {h.nlines} lines x {h.scanspline} columns = {len(n)} A-scans, "
                f"{h.resolution:g} um/pixel",
                f"samples:  {h.scanlen} per A-scan (int8) at {h.samplerate:g} MHz "
                f"({n.samplespacing:g} ns apart), tzero {h.tzero} ns, "
                f"downsample factor {h.downsample_factor}",
                f"labels:   {labels or 'none'}",
                "starts:   "
                + (
                    "none"
                    if starts is None
                    else f"{int((starts >= 0).sum())} aligned, {int((starts < 0).sum())} unaligned"
                ),
            ]
        )
