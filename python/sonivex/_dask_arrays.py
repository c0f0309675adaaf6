"""Dask array helpers shared by :mod:`sonivex.dask` and its gated C-scans."""

from __future__ import annotations

import math

import numpy as np
import numpy.typing as npt

import dask.array as da

__all__ = ["from_array", "require_known_chunks", "whole_rows"]


def require_known_chunks(array: da.Array, name: str) -> None:
    """ValueError unless the block sizes of ``array`` are known (boolean masking and other
    data-dependent selections leave them unknown, as NaN)."""
    if any(math.isnan(size) for sizes in array.chunks for size in sizes):
        raise ValueError(
            f"{name} has unknown chunk sizes (after boolean masking or another "
            f"data-dependent selection); call {name}.compute_chunk_sizes() first"
        )


# Dask's array functions carry no annotations; these give them types.
def from_array(values: npt.ArrayLike) -> da.Array:
    array: da.Array = da.from_array(np.asarray(values))  # type: ignore[no-untyped-call]
    return array


def whole_rows(array: da.Array) -> da.Array:
    """The array with every block holding whole rows."""
    if len(array.chunks[1]) == 1:
        return array
    rechunked: da.Array = array.rechunk({1: -1})  # type: ignore[no-untyped-call]
    return rechunked
