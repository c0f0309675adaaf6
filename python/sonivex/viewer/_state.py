"""What one viewer serves: the grids (a scan, or the cubes of a dataset), their caches and
the worker threads that all its pages share."""

from __future__ import annotations

import os

import threading
from collections.abc import Sequence
from typing import Final

from ..dataset import Dataset
from ..regions import Region
from ..scan import Scan
from ._grid import GridCache
from ._source import CubeSource, ScanSource
from ._workers import Workers

#: The kinds of work of a page, one thread each for all pages: a new position
#: never waits for a C-scan pass, nor for the exact read of a column; the marks of
#: a following gate (where it lies in the A-scans shown) are found on their own.
LANES: Final = ("position", "cscan", "column", "marks")


class ViewerState:
    """The grids of one viewer, shared by all its pages; caches are made on first use."""

    def __init__(self, data: Scan | Dataset, regions: Sequence[Region] = ()) -> None:
        self.data = data
        #: Regions of interest outlined on every grid (:func:`sonivex.view`'s ``regions``).
        self.regions = tuple(regions)
        self._lock = threading.Lock()
        self._grids: dict[int, GridCache] = {}
        if isinstance(data, Scan):
            self.name = os.path.basename(str(data.path)) if data.path else "scan in memory"
            self.cube_titles = [str(data.path) if data.path else "scan"]
            self._grids[0] = GridCache(ScanSource(data))
        else:
            self.name = os.path.basename(str(data.path)) if data.path else "dataset in memory"
            self.cube_titles = [
                f"cube {k}: {a} x {b} x {n}"
                for k, ((a, b), n) in enumerate(
                    zip(data.cube_shapes, data.scan_lengths, strict=True)
                )
            ]
            self._grids[0] = GridCache(CubeSource(data, 0))
        self.lanes = {name: Workers(f"sonivex-view-{name}", 1) for name in LANES}

    def grid(self, cube: int) -> GridCache:
        with self._lock:
            if not self._grids:
                raise RuntimeError("the viewer was stopped")
            grid = self._grids.get(cube)
            if grid is None:
                assert isinstance(self.data, Dataset)
                grid = self._grids[cube] = GridCache(CubeSource(self.data, cube))
            return grid

    def close(self, timeout: float) -> None:
        """End the worker threads (work not started is dropped) and let go of the grids and
        their caches, within about ``timeout`` seconds."""
        for lane in self.lanes.values():
            lane.shutdown(wait=False, cancel_futures=True)
        for lane in self.lanes.values():
            lane.shutdown(timeout=timeout)
        with self._lock:
            self._grids.clear()
