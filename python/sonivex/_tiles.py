"""Tiles of the cubes' grids as the items of a :class:`~sonivex.Loader`: C-scan tiles with the
A-scans' samples (or gated amplitudes) as channels, and B-scan patches."""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from typing import Any, Literal, Protocol

import numpy as np
import numpy.typing as npt

from ._arrays import choice, count
from ._loader import PerCube, Source, _describe_transform, _digest


class Grid(Source, Protocol):
    """What tiles need of a dataset besides a loader's needs: its cubes' grids."""

    @property
    def cube_shapes(self) -> list[tuple[int, int]]: ...
    @property
    def maxlen(self) -> int: ...


__all__ = ["TILE_LAYOUTS", "Grid", "TileSource"]

TILE_LAYOUTS = ("channels", "bscan")


def _pair(name: str, value: object) -> tuple[int, int]:
    if not isinstance(value, Sequence) or isinstance(value, str) or len(value) != 2:
        raise TypeError(f"{name} must be a pair (lines, columns), got {value!r}")
    return count(f"{name}[0]", value[0], 1), count(f"{name}[1]", value[1], 1)


class TileSource:
    """A dataset seen as tiles: item ``t`` is the ``h x w`` A-scans of one cube at one grid
    position (origins every ``stride`` lines and columns), in cube, line, column order.

    ``X`` of a batch is ``(n, samples, h, w)`` (``"channels"``: each A-scan's samples, or the
    peak amplitude ``max |x|`` in each of ``gates``, as the channels of an image), or
    ``(n, h * w, samples)`` (``"bscan"``: the A-scans side by side, a B-scan patch for
    ``h == 1``). A tile's label is the largest label value of its A-scans (a defect anywhere
    in it; -1 when none is labeled). A tile is in a subset when all its A-scans are.
    """

    def __init__(
        self,
        dataset: Grid,
        tile: tuple[int, int],
        stride: tuple[int, int] | None,
        layout: str,
        gates: Sequence[tuple[int, int]] | None,
    ) -> None:
        self._dataset = dataset
        self._tile = _pair("tile", tile)
        self._stride = self._tile if stride is None else _pair("stride", stride)
        self._layout = choice("layout", layout, TILE_LAYOUTS)
        self._gates = None if gates is None else [self._gate(g, k) for k, g in enumerate(gates)]
        if self._gates == []:
            raise ValueError("gates= needs at least one (start, end) gate")
        if self._gates is not None and self._layout != "channels":
            raise ValueError("gates= makes C-scan channels: it needs layout='channels'")
        h, w = self._tile
        sh, sw = self._stride
        origins, offset = [], 0
        for k, (lines, cols) in enumerate(dataset.cube_shapes):
            i, j = np.meshgrid(
                np.arange(0, lines - h + 1, sh), np.arange(0, cols - w + 1, sw), indexing="ij"
            )
            first = offset + i.ravel() * cols + j.ravel()
            origins.append(np.stack([np.full(first.size, k), first, np.full(first.size, cols)], 1))
            offset += lines * cols
        self._origins = (
            np.concatenate(origins).astype(np.int64) if origins else np.empty((0, 3), np.int64)
        )
        if not len(self._origins):
            raise ValueError(f"no cube of the dataset holds a tile of {h} x {w} A-scans")
        self._transform: Callable[..., Any] | None = None
        self._labels: npt.NDArray[np.int8] | None = None

    def _gate(self, gate: object, k: int) -> tuple[int, int]:
        if not isinstance(gate, Sequence) or len(gate) != 2:
            raise TypeError(
                f"gates[{k}] must be a pair (start, end) of sample indices, got {gate!r}"
            )
        start, end = count(f"gates[{k}][0]", gate[0]), count(f"gates[{k}][1]", gate[1])
        if not start < end <= self._dataset.maxlen:
            raise ValueError(
                f"gates[{k}] must satisfy 0 <= start < end <= {self._dataset.maxlen}, got {gate!r}"
            )
        return start, end

    def rows_of(self, tiles: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
        """The A-scan rows of each tile, (n, h * w), line by line."""
        h, w = self._tile
        first, cols = self._origins[tiles, 1], self._origins[tiles, 2]
        grid = np.arange(h)[:, None] * cols[:, None, None] + np.arange(w)[None, None, :]
        rows: npt.NDArray[np.int64] = (first[:, None, None] + grid).reshape(len(tiles), h * w)
        return rows

    # What a Loader needs of its source.
    def __len__(self) -> int:
        return len(self._origins)

    def _subset_rows(self, subset: str) -> npt.NDArray[np.int64]:
        rows = self._dataset._subset_rows(subset)
        inside = np.zeros(len(self._dataset), bool)
        inside[rows] = True
        tiles = np.arange(len(self._origins), dtype=np.int64)
        whole: npt.NDArray[np.int64] = tiles[inside[self.rows_of(tiles)].all(axis=1)]
        if not len(whole) and len(rows):
            raise ValueError(
                f"subset {subset!r} holds no whole tile of {self._tile[0]} x {self._tile[1]} "
                "A-scans (split by groups, such as groups='cube', keeps tiles whole)"
            )
        return whole

    def _block_rows(self) -> int:
        # Tiles of one band of lines touch the same stored chunks.
        chunk = max(1, self._dataset._block_rows())
        cols = int(np.median([c for _, c in self._dataset.cube_shapes]))
        per_band = max(1, math.floor((cols - self._tile[1]) / self._stride[1]) + 1)
        return max(1, per_band * max(1, chunk // max(1, cols * self._stride[0])))

    def _default_shuffle(self) -> Literal["block", "full"]:
        return self._dataset._default_shuffle()

    def label_values(self) -> npt.NDArray[np.int8]:
        if self._labels is None:
            values = self._dataset.label_values()
            tiles = np.arange(len(self._origins), dtype=np.int64)
            self._labels = values[self.rows_of(tiles)].max(axis=1).astype(np.int8)
        return self._labels

    def _pipeline(self, transform: Any, rows: npt.NDArray[np.int64]) -> Callable[..., Any]:
        raise TypeError("a tile loader applies its transform to the A-scans itself")

    def _set_transform(self, transform: Any, tiles: npt.NDArray[np.int64]) -> None:
        if transform is not None:
            self._transform = self._dataset._pipeline(transform, np.unique(self.rows_of(tiles)))

    def _fingerprint(self) -> str:
        return _digest(
            self._dataset._fingerprint(),
            self._tile,
            self._stride,
            self._layout,
            self._gates,
            _describe_transform(self._transform),
        )

    @property
    def sample_rate_mhz(self) -> float | None:
        return self._dataset.sample_rate_mhz

    def _take_rows(self, tiles: npt.NDArray[np.int64]) -> npt.NDArray[np.float32]:
        h, w = self._tile
        rows = self.rows_of(tiles).ravel()
        X = self._dataset._take_rows(rows)
        if isinstance(self._transform, PerCube):
            X = self._transform.apply(X, rows)
        elif self._transform is not None:
            X = np.asarray(self._transform(X), dtype=np.float32)
        X = X.reshape(len(tiles), h, w, X.shape[-1])
        if self._layout == "bscan":
            return np.ascontiguousarray(X.reshape(len(tiles), h * w, X.shape[-1]))
        if self._gates is not None:
            peaks = [np.abs(X[..., a:b]).max(axis=-1) for a, b in self._gates]
            return np.ascontiguousarray(np.stack(peaks, axis=1), dtype=np.float32)
        return np.ascontiguousarray(X.transpose(0, 3, 1, 2))
