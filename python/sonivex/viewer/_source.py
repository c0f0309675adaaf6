"""What the viewer shows, and the one place it reads samples from.

A :class:`Source` is one grid of A-scans: a :class:`~sonivex.Scan` (eager or
lazy) or one cube of a :class:`~sonivex.Dataset`. The rest of the viewer
asks it for single A-scans, row ranges, row selections and blocks of rows in
file order, and for the C-scan values of a block over a gate; it never touches
the samples otherwise.
"""

from __future__ import annotations

import math
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any, Final, TypeAlias

import numpy as np
import numpy.typing as npt

import _sonivex

from ..dataset import Dataset
from ..header import Header
from ..labels import Labels
from ..scan import IMAGE_MODES, Scan

#: A-scans: int8 from a scan, float32 from a dataset cube.
Samples: TypeAlias = npt.NDArray[Any]
Images: TypeAlias = dict[str, npt.NDArray[np.generic]]

#: The C-scan modes, in the order the page offers them.
MODES: Final = ("absmax", "max", "power")
assert set(MODES) == set(IMAGE_MODES)

# Rows per block of a pass over a dataset cube: the per-call overhead vanishes,
# and the pass can still report progress and stop often.
_BLOCK_BYTES: Final = 16 << 20


@dataclass(frozen=True)
class Gate:
    """A time gate as sample indices ``[start, stop)`` of the grid's time axis."""

    start: int
    stop: int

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

    def gate(self, start: float, end: float) -> Gate:
        """The samples between two times on the grid's axis (clipped; at least one sample)."""
        raise NotImplementedError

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
        """C-scan values of every A-scan of ``block`` over ``gate``, one array per mode."""
        raise NotImplementedError


def _check_grid(source: Source) -> None:
    if len(source) == 0 or source.scanlen == 0:
        raise ValueError(f"{source.title}: nothing to show ({source.nlines} x {source.cols} "
                         f"A-scans of {source.scanlen} samples)")


def _rows_per_block(scanlen: int, itemsize: int) -> int:
    return max(1, _BLOCK_BYTES // max(1, scanlen * itemsize))


class ScanSource(Source):
    """A :class:`~sonivex.Scan`; a lazy scan stays lazy where the reads allow it."""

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
        _check_grid(self)
        if len(scan) != self.nlines * self.cols:
            raise ValueError(f"{self.title}: the header's grid of {self.nlines} x {self.cols} "
                             f"does not match the {len(scan)} A-scans")

    @property
    def scan(self) -> Scan:
        return self._scan

    @property
    def time_unit(self) -> str:
        return "ns"

    def times(self, row: int | None = None) -> npt.NDArray[np.float64]:
        return self._grid_times if row is None else self._scan.times_ns(row)

    def gate(self, start: float, end: float) -> Gate:
        # The rounding of Scan.time_window, so that a gate here selects exactly
        # the samples that time_window(start, end) keeps.
        per_ns = self._rate_mhz * 0.001
        t0 = float(self._tzero_ns)

        def index(t: float) -> int:
            x = (t - t0) * per_ns
            if math.isnan(x):
                return 0
            return int(min(max(np.rint(x), 0.0), float(self.scanlen)))

        first, last = index(start), index(end)
        last = max(last, min(first + 1, self.scanlen))
        first = min(first, last - 1)
        return Gate(first, last)

    # A lazy scan reads only the stored chunks that hold the rows asked
    # for and stays lazy; a loaded one copies from memory.
    def rows(self, start: int, stop: int) -> npt.NDArray[np.int8]:
        return self._scan.read_rows(slice(start, stop))

    def take(self, rows: npt.NDArray[np.int64]) -> npt.NDArray[np.int8]:
        return self._scan.read_rows(rows)

    def blocks(self) -> Iterator[tuple[int, npt.NDArray[np.int8]]]:
        # A lazy scan: two whole stored chunks at a time, each read once.
        # A read holds the interpreter lock, and with it the page's server;
        # two chunks are still inflated in parallel but keep the hold short.
        chunk = self._scan.chunk_rows
        return self._scan.blocks(2 * chunk if chunk and not self._scan.loaded else None)

    def block_images(self, block: Samples, gate: Gate) -> Images:
        # The module's C-scan values over the gated samples of the block,
        # without copying them and without the interpreter lock.
        largest, absmax, power = _sonivex.utils._gated_images(
            np.ascontiguousarray(block, dtype=np.int8), gate.start, gate.stop)
        return {"absmax": absmax, "max": largest, "power": power}


class CubeSource(Source):
    """Cube ``k`` of a :class:`~sonivex.Dataset`: float32 A-scans, unpadded.

    The time axis is in ns from the cube's sample rate and time origin, which
    datasets built from scans and the files this package writes know; in
    samples for a file that does not record them.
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
        self._X = dataset.X[first:first + self.nlines * self.cols, :self.scanlen]
        labels = dataset.labels
        self.labels = None if labels is None else Labels(labels.values[first:first + len(self)],
                                                         labels.names)
        self.cheap_random_access = True
        headers = dataset.cube_headers
        self.header = None if headers is None else headers[k]
        source = dataset.path.name if dataset.path else "dataset in memory"
        self.title = f"{source}, cube {k}"
        rates, tzeros = dataset.cube_sample_rates_mhz, dataset.cube_tzeros_ns
        rate = None if rates is None else rates[k]
        known = rate is not None and math.isfinite(rate) and rate > 0
        self._rate_mhz = rate if known else None
        self._tzero_ns = tzeros[k] if known and tzeros is not None and math.isfinite(tzeros[k]) \
            else 0.0
        _check_grid(self)

    @property
    def time_unit(self) -> str:
        return "sample" if self._rate_mhz is None else "ns"

    def times(self, row: int | None = None) -> npt.NDArray[np.float64]:
        axis = np.arange(self.scanlen, dtype=np.float64)
        return axis if self._rate_mhz is None else self._tzero_ns + axis * (1000.0 / self._rate_mhz)

    def gate(self, start: float, end: float) -> Gate:
        step = 1.0 if self._rate_mhz is None else 1000.0 / self._rate_mhz
        origin = 0.0 if self._rate_mhz is None else self._tzero_ns

        def index(t: float) -> int:
            return int(min(max(np.rint((t - origin) / step), 0.0), float(self.scanlen)))

        first, last = index(start), index(end)
        last = max(last, min(first + 1, self.scanlen))
        first = min(first, last - 1)
        return Gate(first, last)

    def rows(self, start: int, stop: int) -> npt.NDArray[np.float32]:
        return self._X[start:stop]

    def take(self, rows: npt.NDArray[np.int64]) -> npt.NDArray[np.float32]:
        return self._X[rows]

    def blocks(self) -> Iterator[tuple[int, npt.NDArray[np.float32]]]:
        step = _rows_per_block(self.scanlen, 4)
        for start in range(0, len(self), step):
            yield start, self._X[start:start + step]

    def block_images(self, block: Samples, gate: Gate) -> Images:
        window = block[:, gate.start:gate.stop].astype(np.float64)
        return {
            "absmax": np.abs(window).max(axis=1).astype(np.float32),
            "max": window.max(axis=1).astype(np.float32),
            "power": np.einsum("ij,ij->i", window, window).astype(np.float32),
        }
