"""What the viewer shows, and the one place it reads samples from.

A :class:`Source` is one grid of A-scans: a :class:`~sonivex.Scan` (eager or
lazy) or one cube of a :class:`~sonivex.Dataset`. The rest of the viewer
asks it for single A-scans, row ranges, row selections and blocks of rows in
file order, and for the C-scans of a block over a gate (every kind the page
offers, in one pass); it never touches the samples otherwise.

A lazy scan is read through its file by rows (one handle per thread: one for
the pass over the grid, one for positions and columns), which inflates stored
chunks on every core without the interpreter lock: the page's server keeps
answering while a pass reads, and a position does not wait for a pass's read.
"""

from __future__ import annotations

import math
import os
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any, Final, TypeAlias

import numpy as np
import numpy.typing as npt

from .._gate_plan import GatePlan
from .._open_files import RowFile
from ..dataset import Dataset
from ..gates import KINDS, POLARITY_LEVEL, Interface, sample_index
from ..gates import Gate as TimeGate
from ..header import Header
from ..labels import Labels
from ..scan import Scan

#: A-scans: int8 from a scan, float32 from a dataset cube.
Samples: TypeAlias = npt.NDArray[Any]
Images: TypeAlias = dict[str, npt.NDArray[np.generic]]

#: The C-scan kinds a page offers, in order (one pass computes them all); a gate that
#: follows an interface adds ``'interface'``.
KINDS_SHOWN: Final = ("absmax", "peak", "max", "min", "power", "tof", "polarity", "crossing")
#: The former modes (``Scan.image``), a subset.
MODES: Final = ("absmax", "max", "power")
#: Level (sample units) of ``polarity`` and ``crossing`` until the page sets another.
DEFAULT_LEVEL: Final = POLARITY_LEVEL

# Rows per block of a pass over a dataset cube: the per-call overhead vanishes,
# and the pass can still report progress and stop often.
_BLOCK_BYTES: Final = 16 << 20
# Stored chunks per read of a pass over a lazy scan: all cores inflate at once.
_PASS_CHUNKS: Final = 32


@dataclass(frozen=True)
class Gate:
    """What one C-scan pass measures: a time gate and the level of polarity and crossing.

    ``window`` is in the grid's time unit; a fixed one is snapped to the
    samples ``[start, stop)`` of the grid's axis that it holds, so that
    equal gates are equal keys. A following one keeps its offsets
    (``start`` and ``stop`` are then 0).
    """

    window: TimeGate
    level: float = DEFAULT_LEVEL
    start: int = 0
    stop: int = 0

    @property
    def follow(self) -> Interface | None:
        return self.window.follow

    @property
    def width(self) -> int:
        return self.stop - self.start


class Source:
    """One grid of ``nlines`` x ``cols`` A-scans of ``scanlen`` samples, read on demand.

    Row ``r`` is the A-scan at grid line ``r // cols``, column ``r % cols``.
    """

    title: str
    nlines: int
    cols: int
    scanlen: int
    resolution_um: float
    #: Label of every A-scan, or None when there are none.
    labels: Labels | None
    #: The acquisition's header (a copy), or None when the grid has none (a dataset cube).
    header: Header | None
    #: Whether an arbitrary row selection costs about as much as its rows
    #: (in memory), or needs whole chunks read (a lazy file).
    cheap_random_access: bool
    #: Whether gates may follow an interface (int8 scans) or are fixed (dataset cubes).
    can_follow: bool = False

    def __len__(self) -> int:
        return self.nlines * self.cols

    # Time axis.
    @property
    def time_unit(self) -> str:
        """'ns' when the sampling is known, else 'sample'."""
        raise NotImplementedError

    def times(self, row: int | None = None) -> npt.NDArray[np.float64]:
        """Time of every sample of A-scan ``row`` (or of the grid's axis), in :attr:`time_unit`."""
        raise NotImplementedError

    def sample_of(self, t: float) -> int:
        """The sample of the grid's axis at time ``t`` (rounded, clipped to 0 .. scanlen)."""
        raise NotImplementedError

    def gate(
        self,
        start: float,
        end: float,
        follow: Interface | None = None,
        level: float = DEFAULT_LEVEL,
    ) -> Gate:
        """A fixed gate of the samples between two times on the grid's axis (clipped; at
        least one sample), or with ``follow`` offsets from each A-scan's interface.

        ValueError, as the API's gates, for times that are not finite or not in order, and
        for a fixed gate that misses the A-scans altogether (values from the page are
        refused, not computed over one sample)."""
        if not (math.isfinite(start) and math.isfinite(end)):
            raise ValueError(f"the gate's times must be finite numbers, got {start!r} to {end!r}")
        if not end > start:
            raise ValueError(f"the gate must end after it starts, got {start:g} to {end:g}")
        if follow is None:
            axis = self.times()
            low, high = float(axis[0]), float(axis[-1])
            if end <= low or start > high:
                raise ValueError(
                    f"the gate {start:g} to {end:g} {self.time_unit} misses the A-scans "
                    f"({low:g} to {high:g} {self.time_unit})"
                )
        if follow is not None:
            if not self.can_follow:
                raise ValueError(f"{self.title}: gates of dataset cubes do not follow an interface")
            return Gate(TimeGate(start, end, follow=follow), level)
        first, last = self.sample_of(start), self.sample_of(end)
        last = max(last, min(first + 1, self.scanlen))
        first = min(first, last - 1)
        axis = self.times()
        step = float(axis[1] - axis[0]) if len(axis) > 1 else 1.0
        t0 = float(axis[0])
        return Gate(TimeGate(t0 + first * step, t0 + last * step), level, first, last)

    def kinds(self, gate: Gate) -> tuple[str, ...]:
        """The kinds a pass over ``gate`` computes."""
        return KINDS_SHOWN + (("interface",) if gate.follow is not None else ())

    def unit(self, kind: str) -> str:
        """The unit of a kind's values."""
        unit = KINDS[kind].unit
        return self.time_unit if unit == "ns" else unit

    # Samples.
    def ascan(self, row: int) -> Samples:
        """One A-scan, shape (scanlen,)."""
        one: Samples = self.rows(row, row + 1)[0]
        return one

    def rows(self, start: int, stop: int) -> Samples:
        """A-scans ``start`` to ``stop - 1``, shape (stop - start, scanlen)."""
        raise NotImplementedError

    def take(self, rows: npt.NDArray[np.int64]) -> Samples:
        """The A-scans of increasing row indices, shape (len(rows), scanlen)."""
        raise NotImplementedError

    def blocks(self) -> Iterator[tuple[int, Samples]]:
        """Every row once, in order, as (first row, block of rows)."""
        raise NotImplementedError

    def block_images(self, block: Samples, gate: Gate) -> Images:
        """C-scans of every A-scan of ``block`` over ``gate``, one array per kind."""
        raise NotImplementedError

    def gate_times(
        self,
        block: Samples,
        gate: Gate,
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        """Where a following ``gate`` starts and ends in each A-scan of ``block``, on its
        time axis (NaN where the interface is not found)."""
        raise NotImplementedError


def _check_grid(source: Source) -> None:
    if len(source) == 0 or source.scanlen == 0:
        raise ValueError(
            f"{source.title}: nothing to show ({source.nlines} x {source.cols} "
            f"A-scans of {source.scanlen} samples)"
        )


def _int8(rows: npt.NDArray[Any]) -> npt.NDArray[np.int8]:
    """Rows of a scan file opened as int8 (``_MatrixFile`` reads int8 or float32)."""
    assert rows.dtype == np.int8
    return rows


def _rows_per_block(scanlen: int, itemsize: int) -> int:
    return max(1, _BLOCK_BYTES // max(1, scanlen * itemsize))


class ScanSource(Source):
    """A :class:`~sonivex.Scan`; a lazy scan stays lazy (its file is read by rows)."""

    can_follow = True

    def __init__(self, scan: Scan) -> None:
        self._scan = scan
        header = scan.header
        self.title = str(scan.path) if scan.path else "scan in memory"
        self.nlines, self.cols, self.scanlen = scan.nlines, scan.cols, scan.scanlen
        self.resolution_um = scan.resolution_um
        self.header = header.copy()
        labels = scan.labels
        self.labels = labels if labels.is_labeled else None
        self.cheap_random_access = scan.loaded
        self._rate_mhz = header.sample_rate_mhz
        self._tzero_ns = header.tzero_ns
        self._grid_times = scan.times_ns()
        # The file of a lazy scan, read by rows: each thread (the server's, a pass's) has
        # its own handle, so a position never waits for a pass's read.
        self._file = (
            None
            if scan.loaded or scan.path is None
            # A URL (with its options) reads through its mirror, fetching each read's chunks.
            else RowFile(os.fspath(scan.path), "data", "int8", remedy="open the scan again")
        )
        _check_grid(self)
        if len(scan) != self.nlines * self.cols:
            raise ValueError(
                f"{self.title}: the header's grid of {self.nlines} x {self.cols} "
                f"does not match the {len(scan)} A-scans"
            )

    @property
    def scan(self) -> Scan:
        return self._scan

    @property
    def time_unit(self) -> str:
        return "ns"

    def times(self, row: int | None = None) -> npt.NDArray[np.float64]:
        return self._grid_times if row is None else self._scan.times_ns(row)

    def sample_of(self, t: float) -> int:
        # The rounding of Scan.time_window, so that a gate here selects exactly
        # the samples that time_window(start, end) keeps.
        return sample_index(t, self._tzero_ns, self._rate_mhz, self.scanlen)

    def rows(self, start: int, stop: int) -> npt.NDArray[np.int8]:
        file = self._file
        if file is None:
            return self._scan.read_rows(slice(start, stop))
        return _int8(file.read(start, stop))

    def take(self, rows: npt.NDArray[np.int64]) -> npt.NDArray[np.int8]:
        file = self._file
        if file is None:
            return self._scan.read_rows(rows)
        return _int8(file.take(rows))

    def coarse_rows(self, rows: npt.NDArray[np.int64]) -> npt.NDArray[np.int8]:
        """``take`` through the pass's file: a coarse C-scan read ahead of its pass."""
        file = self._file
        if file is None:
            return self.take(rows)
        return _int8(file.take(rows))

    def blocks(self) -> Iterator[tuple[int, npt.NDArray[np.int8]]]:
        file = self._file
        if file is None:
            yield from self._scan.blocks()
            return
        step = max(1, file.chunk_rows) * _PASS_CHUNKS
        n = len(self)
        for start in range(0, n, step):
            block = _int8(file.read(start, min(n, start + step)))
            yield start, block
            del block  # before the next read

    def _measure(self, block: Samples, plan: GatePlan) -> list[npt.NDArray[Any]]:
        # Every kind of the gate in one pass over the block, without copying it and
        # without the interpreter lock.
        return plan.measure(block, float(self._tzero_ns), self._rate_mhz)

    def block_images(self, block: Samples, gate: Gate) -> Images:
        # With 'found': which A-scans the gate measured, for the unmeasured colour.
        plan = GatePlan.cscans(gate.window, self.kinds(gate), gate.level)
        images = self._measure(block, plan)
        return {
            kind: values.reshape(-1) for kind, values in zip(plan.computed, images, strict=True)
        }

    def gate_times(
        self,
        block: Samples,
        gate: Gate,
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        plan = GatePlan.cscans(gate.window, ["interface"], gate.level, masks=False)
        (interface,) = self._measure(block, plan)
        at = interface.reshape(-1)
        return at + gate.window.start_ns, at + gate.window.end_ns


class CubeSource(Source):
    """Cube ``k`` of a :class:`~sonivex.Dataset`: float32 A-scans, unpadded.

    The time axis is in ns from the cube's sample rate and time origin, which
    datasets built from scans and the files this package writes know; in
    samples for a file that does not record them. Gates are fixed; the kinds
    are computed here from the float values.
    """

    def __init__(self, dataset: Dataset, k: int) -> None:
        if not 0 <= k < dataset.n_cubes:
            raise IndexError(f"cube {k} out of range for {dataset.n_cubes} cubes")
        self._dataset = dataset
        shapes = dataset.cube_shapes
        self.nlines, self.cols = shapes[k]
        self.scanlen = dataset.scan_lengths[k]
        self.resolution_um = dataset.cube_resolutions_um[k]
        first = sum(a * b for a, b in shapes[:k])
        self._X = dataset.X[first : first + self.nlines * self.cols, : self.scanlen]
        labels = dataset.labels
        self.labels = (
            None
            if labels is None
            else Labels(labels.values[first : first + len(self)], labels.names)
        )
        self.cheap_random_access = True
        headers = dataset.cube_headers
        self.header = None if headers is None else headers[k]
        source = os.path.basename(str(dataset.path)) if dataset.path else "dataset in memory"
        self.title = f"{source}, cube {k}"
        rates, tzeros = dataset.cube_sample_rates_mhz, dataset.cube_tzeros_ns
        rate = None if rates is None else rates[k]
        known = rate is not None and math.isfinite(rate) and rate > 0
        self._rate_mhz = rate if known else None
        self._tzero_ns = (
            tzeros[k] if known and tzeros is not None and math.isfinite(tzeros[k]) else 0.0
        )
        _check_grid(self)

    @property
    def time_unit(self) -> str:
        return "sample" if self._rate_mhz is None else "ns"

    def times(self, row: int | None = None) -> npt.NDArray[np.float64]:
        axis = np.arange(self.scanlen, dtype=np.float64)
        return axis if self._rate_mhz is None else self._tzero_ns + axis * (1000.0 / self._rate_mhz)

    def sample_of(self, t: float) -> int:
        step = 1.0 if self._rate_mhz is None else 1000.0 / self._rate_mhz
        origin = 0.0 if self._rate_mhz is None else self._tzero_ns
        x = (t - origin) / step
        return 0 if math.isnan(x) else int(min(max(np.rint(x), 0.0), float(self.scanlen)))

    def unit(self, kind: str) -> str:
        unit = super().unit(kind)
        return "" if unit.startswith("sample units") else unit  # the dataset's own values

    def rows(self, start: int, stop: int) -> npt.NDArray[np.float32]:
        return self._X[start:stop]

    def take(self, rows: npt.NDArray[np.int64]) -> npt.NDArray[np.float32]:
        return self._X[rows]

    def blocks(self) -> Iterator[tuple[int, npt.NDArray[np.float32]]]:
        step = _rows_per_block(self.scanlen, 4)
        for start in range(0, len(self), step):
            yield start, self._X[start : start + step]

    def block_images(self, block: Samples, gate: Gate) -> Images:
        window = block[:, gate.start : gate.stop].astype(np.float64)
        magnitude = np.abs(window)
        at = magnitude.argmax(axis=1)  # the first on ties
        peak = window[np.arange(len(window)), at]
        times = self.times()[gate.start : gate.stop]
        reached = magnitude >= gate.level
        first = reached.argmax(axis=1)
        return {
            "absmax": magnitude.max(axis=1).astype(np.float32),
            "peak": peak.astype(np.float32),
            "max": window.max(axis=1).astype(np.float32),
            "min": window.min(axis=1).astype(np.float32),
            "power": np.einsum("ij,ij->i", window, window).astype(np.float32),
            "tof": times[at],
            "polarity": np.where(np.abs(peak) >= gate.level, np.sign(peak), 0).astype(np.int8),
            "crossing": np.where(reached.any(axis=1), times[first], np.nan),
        }
