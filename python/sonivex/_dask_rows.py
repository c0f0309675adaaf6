"""Row-wise kernels over the blocks of a Dask array (:func:`sonivex.dask.map_rows`)."""

from __future__ import annotations

import importlib
import inspect
from collections.abc import Callable, Mapping
from typing import Any

import numpy as np
import numpy.typing as npt

import dask.array as da
from dask.base import tokenize

from ._dask_arrays import require_known_chunks, whole_rows
from ._strategies import NATIVE_ROW_KERNELS

__all__ = ["map_rows"]


def _native_kernel(func: Callable[..., Any]) -> tuple[str, str, str] | None:
    """(module, name, rows parameter) when ``func`` is one of the native row-wise kernels."""
    for module, kernels in NATIVE_ROW_KERNELS.items():
        for name, argument in kernels.items():
            if func is getattr(importlib.import_module(module), name):
                return module, name, argument
    return None


def _row_argument(func: Callable[..., Any]) -> str | None:
    """The parameter that takes the signals: ``data`` or ``psd`` when the kernel has one."""
    native = _native_kernel(func)
    if native is not None:
        return native[2]
    try:
        names = inspect.signature(func).parameters
    except (TypeError, ValueError):
        return None
    for candidate in ("data", "psd"):
        if candidate in names:
            return candidate
    return None


class _ByName:
    """A function of an importable module that pickles as its module and name: the
    native functions of ``_sonivex`` cannot be pickled themselves."""

    __slots__ = ("module", "name")

    def __init__(self, module: str, name: str) -> None:
        self.module, self.name = module, name

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        return getattr(importlib.import_module(self.module), self.name)(*args, **kwargs)

    def __reduce__(self) -> tuple[type[_ByName], tuple[str, str]]:
        return _ByName, (self.module, self.name)


def _shippable(func: Callable[..., Any]) -> Callable[..., Any]:
    native = _native_kernel(func)
    return func if native is None else _ByName(native[0], native[1])


def _apply_rows(
    block: npt.NDArray[Any],
    func: Callable[..., Any],
    row_argument: str | None,
    params: Mapping[str, Any],
) -> npt.NDArray[Any]:
    if row_argument is None:
        return np.asarray(func(block, **params))
    return np.asarray(func(**{row_argument: block}, **params))


def map_rows(func: Callable[..., Any], array: da.Array, **params: Any) -> da.Array:
    """Apply a row-wise kernel to every block of rows of a 2-D Dask array.

    Parameters
    ----------
    func : callable
        A function of :mod:`sonivex.preprocessing` (``bandpass``, ``envelope``,
        ...) or :mod:`sonivex.analysis` (``kurtosis``, ``spectral_entropy``,
        ...), their native forms in ``_sonivex``, or any function that treats
        the rows of its input independently. The block is passed as the
        parameter named ``data`` (or ``psd``), else as the first argument.
    array : dask.array.Array
        (n_rows, n_samples); blocks split along the rows only (other
        blockings are rechunked to whole rows first).
    **params
        The kernel's other arguments (``low_hz=...``, ``freqs=...``).

    Returns
    -------
    dask.array.Array
        The kernel's result per block, concatenated: (n_rows, width) for
        kernels returning matrices, (n_rows,) for those returning one value
        per row, with the kernel's dtype. The kernel runs once here on an
        empty block, so bad parameters fail now, not at compute time.
        Computed blocks equal the kernel applied to the whole matrix in
        memory, bit for bit (every row is computed alone).

    Examples
    --------
    >>> import sonivex.dask as sxd
    >>> X = sxd.read_dataset(sx.examples.dataset())   # blocks of whole stored chunks
    >>> env = sxd.map_rows(sx.preprocessing.envelope, X)
    >>> env.shape, env.dtype
    ((6144, 384), dtype('float32'))
    >>> in_memory = sx.preprocessing.envelope(sx.open_dataset(sx.examples.dataset(), lazy=False).X)
    >>> np.array_equal(env.compute(), in_memory)
    True

    Kernels with parameters, and those giving one value per row:

    >>> bp = sxd.map_rows(sx.preprocessing.bandpass, X, low_hz=20e6, high_hz=80e6, fs_hz=500e6)
    >>> sxd.map_rows(sx.analysis.kurtosis, bp).shape
    (6144,)
    """
    if not isinstance(array, da.Array):
        raise TypeError(f"map_rows takes a dask.array.Array, got {type(array).__name__}")
    if array.ndim != 2:
        raise ValueError(f"map_rows needs a 2-D array (n_rows, n_samples), got {array.ndim}-D")
    require_known_chunks(array, "array")
    array = whole_rows(array)
    row_argument = _row_argument(func)
    empty = np.zeros((0, array.shape[1]), dtype=array.dtype)
    meta = _apply_rows(empty, func, row_argument, params)
    if meta.ndim not in (1, 2) or meta.shape[0] != 0:
        raise ValueError(
            f"{getattr(func, '__name__', func)!r} is not row-wise: an empty block "
            f"gave shape {meta.shape}"
        )
    name = f"sonivex-map-rows-{tokenize(func, array, params)}"
    shape: dict[str, Any] = (
        {"drop_axis": 1, "chunks": (array.chunks[0],)}
        if meta.ndim == 1
        else {"chunks": (array.chunks[0], (meta.shape[1],))}
    )
    mapped: da.Array = da.map_blocks(  # type: ignore[no-untyped-call]
        _apply_rows,
        array,
        _shippable(func),
        row_argument,
        params,
        dtype=meta.dtype,
        meta=meta,
        name=name,
        **shape,
    )
    return mapped
