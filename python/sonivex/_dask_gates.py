"""Gated C-scans of Dask arrays of scans: the images of :meth:`sonivex.Scan.cscans`,
:meth:`~sonivex.Scan.slices` and :meth:`~sonivex.Scan.frequency_cscan` as lazy Dask arrays
(re-exported by :mod:`sonivex.dask`)."""

from __future__ import annotations

import dataclasses
import functools
from collections.abc import Callable, Iterable
from typing import Any, Literal, overload

import numpy as np
import numpy.typing as npt

import dask.array as da
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph

from ._gate_plan import GatePlan, as_image, measured as measured_of
from ._gate_values import CScan, CScanKind, CScans, Gate, Interface, Level
from ._dask_arrays import require_known_chunks, whole_rows
from ._header import Header

__all__ = ["cscan", "cscans", "frequency_cscan", "slices"]

Measure = Callable[[npt.NDArray[np.int8]], list[npt.NDArray[Any]]]


def _part(parts: list[npt.NDArray[Any]], index: int, kind: str) -> npt.NDArray[Any]:
    return as_image(parts[index], kind)


def _measured_part(
    parts: list[npt.NDArray[Any]], index: int, kind: str, found: int
) -> npt.NDArray[Any]:
    return measured_of(kind, as_image(parts[index], kind), parts[found])


def _images(samples: da.Array, header: Header, plan: GatePlan) -> list[da.Array]:
    """One lazy (n_windows, nlines, cols) image per output of ``plan``; each block of
    ``samples`` is measured once for all of them. With the plan's masks, the measured mask
    of each output follows the outputs, in their order."""

    if not isinstance(samples, da.Array):
        raise TypeError(
            f"samples must be a dask.array.Array (sonivex.dask.read_scan), got "
            f"{type(samples).__name__}"
        )
    if not isinstance(header, Header):
        raise TypeError(f"header must be a sonivex.Header, got {type(header).__name__}")
    if samples.dtype != np.int8:
        raise TypeError(f"samples must be int8 A-scans, got dtype {samples.dtype}")
    expected = (header.nlines * header.cols, header.scanlen)
    if samples.ndim != 2 or samples.shape != expected:
        raise ValueError(
            f"samples of shape {samples.shape} do not match the header: "
            f"{header.nlines} x {header.cols} A-scans of {header.scanlen} samples "
            f"{expected}"
        )
    require_known_chunks(samples, "samples")
    samples = whole_rows(samples)
    bound: Measure = functools.partial(
        plan.measure, tzero_ns=float(header.tzero_ns), sample_rate_mhz=header.sample_rate_mhz
    )
    probe = bound(np.zeros((0, header.scanlen), np.int8))  # the checks, before any read
    token = tokenize(
        samples,
        header.tzero_ns,
        header.sample_rate_mhz,
        type(plan).__name__,
        [getattr(plan, f.name) for f in dataclasses.fields(plan)],
    )
    outputs, masks = plan.outputs, plan.found_index
    measured = f"sonivex-gates-{token}"
    rows = samples.chunks[0]
    layers: dict[str, Any] = dict(samples.dask.layers)
    dependencies: dict[str, Any] = dict(samples.dask.dependencies)
    layers[measured] = {(measured, i): (bound, (samples.name, i, 0)) for i in range(len(rows))}
    dependencies[measured] = set(samples.__dask_layers__())
    images = []

    def image_of(name: str, task: Any, meta: npt.NDArray[Any], windows: int) -> da.Array:
        layers[name] = {(name, 0, i): (task[0], (measured, i), *task[1:]) for i in range(len(rows))}
        dependencies[name] = {measured}
        image: da.Array = da.Array(  # type: ignore[no-untyped-call]
            HighLevelGraph(dict(layers), dict(dependencies)),
            name,
            chunks=((windows,), rows),
            dtype=meta.dtype,
            meta=meta,
        )
        shaped: da.Array = image.reshape(  # type: ignore[no-untyped-call]
            windows, header.nlines, header.cols
        )
        return shaped

    for k, (kind, part) in enumerate(zip(outputs, probe, strict=False)):
        name = f"sonivex-cscan-{kind}-{k}-{token}"
        images.append(image_of(name, (_part, k, kind), as_image(part, kind), part.shape[0]))
    if masks is not None:
        for k, (kind, part) in enumerate(zip(outputs, probe, strict=False)):
            name = f"sonivex-measured-{kind}-{k}-{token}"
            meta = np.zeros(part.shape, np.bool_)
            images.append(image_of(name, (_measured_part, k, kind, masks), meta, part.shape[0]))
    return images


def cscans(
    samples: da.Array,
    gate: Gate,
    kinds: Iterable[CScanKind | str],
    *,
    header: Header,
    threshold: Level | None = None,
) -> CScans[da.Array]:
    """The images of :meth:`sonivex.Scan.cscans` of a Dask array of a scan, lazily.

    Parameters
    ----------
    samples : dask.array.Array
        int8 (nlines * cols, scanlen), e.g. :func:`read_scan`; blocks of whole
        rows (others are rechunked to them).
    gate, kinds, threshold
        As for :meth:`sonivex.Scan.cscans`.
    header : Header
        The scan's header (``sx.open_scan(path).header``): grid, sample rate
        and ``tzero_ns``.

    Returns
    -------
    CScans of dask.array.Array
        One (nlines, cols) image per kind, and in ``measured`` its mask of
        measured A-scans. Computing several together (one ``dask.compute``)
        measures each block of samples once; the values and masks equal those
        of ``Scan.cscans`` bit for bit. The arguments are checked here, before
        anything is computed.
    """
    plan = GatePlan.cscans(gate, kinds, threshold)
    images = _images(samples, header, plan)
    n = len(plan.outputs)
    return CScans(
        {kind: image[0] for kind, image in zip(plan.outputs, images[:n], strict=True)},
        {kind: mask[0] for kind, mask in zip(plan.outputs, images[n:], strict=True)},
    )


@overload
def cscan(
    samples: da.Array,
    gate: Gate,
    kind: CScanKind | str = ...,
    *,
    header: Header,
    threshold: Level | None = ...,
    measured: Literal[False] = ...,
) -> da.Array: ...
@overload
def cscan(
    samples: da.Array,
    gate: Gate,
    kind: CScanKind | str = ...,
    *,
    header: Header,
    threshold: Level | None = ...,
    measured: Literal[True],
) -> CScan[da.Array]: ...


def cscan(
    samples: da.Array,
    gate: Gate,
    kind: CScanKind | str = "absmax",
    *,
    header: Header,
    threshold: Level | None = None,
    measured: bool = False,
) -> da.Array | CScan[da.Array]:
    """One image of :func:`cscans`: (nlines, cols), lazily; with ``measured=True`` a
    :class:`~sonivex.gates.CScan` of it and its mask."""
    images = cscans(samples, gate, [kind], header=header, threshold=threshold)
    if measured:
        return CScan(images[kind], images.measured[kind])
    return images[kind]


@overload
def slices(
    samples: da.Array,
    start_ns: float,
    end_ns: float,
    n: int,
    kind: CScanKind | str = ...,
    follow: Interface | None = ...,
    *,
    header: Header,
    threshold: Level | None = ...,
    measured: Literal[False] = ...,
) -> da.Array: ...
@overload
def slices(
    samples: da.Array,
    start_ns: float,
    end_ns: float,
    n: int,
    kind: CScanKind | str = ...,
    follow: Interface | None = ...,
    *,
    header: Header,
    threshold: Level | None = ...,
    measured: Literal[True],
) -> CScan[da.Array]: ...


def slices(
    samples: da.Array,
    start_ns: float,
    end_ns: float,
    n: int,
    kind: CScanKind | str = "absmax",
    follow: Interface | None = None,
    *,
    header: Header,
    threshold: Level | None = None,
    measured: bool = False,
) -> da.Array | CScan[da.Array]:
    """:meth:`sonivex.Scan.slices` of a Dask array of a scan: (n, nlines, cols), lazily;
    with ``measured=True`` a :class:`~sonivex.gates.CScan` of the stack and its mask."""
    plan = GatePlan.slices(start_ns, end_ns, n, kind, follow, threshold, masks=measured)
    stacks = _images(samples, header, plan)
    return CScan(stacks[0], stacks[1]) if measured else stacks[0]


def frequency_cscan(
    samples: da.Array, gate: Gate, freqs_hz: npt.ArrayLike, *, header: Header
) -> da.Array:
    """:meth:`sonivex.Scan.frequency_cscan` of a Dask array of a scan: float32
    (len(freqs_hz), nlines, cols), lazily."""
    (images,) = _images(samples, header, GatePlan.frequency(gate, freqs_hz))
    return images
