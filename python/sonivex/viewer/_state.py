"""What one viewer serves: the grids (a scan, or the cubes of a dataset) and their caches."""

from __future__ import annotations

import threading

from ..dataset import Dataset
from ..scan import Scan
from ._grid import GridCache
from ._source import CubeSource, ScanSource


class ViewerState:
    """The grids of one viewer, shared by all its pages; caches are made on first use."""

    def __init__(self, data: Scan | Dataset) -> None:
        self.data = data
        self._lock = threading.Lock()
        self._grids: dict[int, GridCache] = {}
        if isinstance(data, Scan):
            self.cube_titles = [str(data.path) if data.path else "scan"]
            self._grids[0] = GridCache(ScanSource(data))
        else:
            self.cube_titles = [f"cube {k}: {a} x {b} x {n}" for k, ((a, b), n) in
                                enumerate(zip(data.cube_shapes, data.scan_lengths, strict=True))]
            self._grids[0] = GridCache(CubeSource(data, 0))

    def grid(self, cube: int) -> GridCache:
        with self._lock:
            grid = self._grids.get(cube)
            if grid is None:
                assert isinstance(self.data, Dataset)
                grid = self._grids[cube] = GridCache(CubeSource(self.data, cube))
            return grid
