"""Several gates of one scan in one pass over its samples (an X-scan: one acquisition, an
image of every interface).

Requests that follow the same interface with the same level share one native
call per block (their windows side by side); the others get their own call on
the same block, so a lazy file is read once however many gates are asked for.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, Protocol

import numpy as np
import numpy.typing as npt

import _sonivex

from ._files import ProgressCallback
from .gates import (
    CScans,
    Gate,
    Level,
    _as_image,
    _gate_arguments,
    _kind_list,
    _measured,
    _with_found,
)


class _Scanned(Protocol):
    """What a pass needs of a :class:`~sonivex.Scan` (which imports this module)."""

    @property
    def shape(self) -> tuple[int, int]: ...

    def _gate_pass(
        self,
        measure: Any,
        progress: ProgressCallback | None,
    ) -> list[npt.NDArray[Any]]: ...


__all__ = ["GateRequest", "gate_images"]


@dataclass(frozen=True)
class GateRequest:
    """One gate, the kinds wanted of it and the level (as for ``Scan.cscans``)."""

    gate: Gate
    kinds: Sequence[str]
    threshold: Level | None = None


@dataclass
class _Group:
    follow: Any
    threshold: float | None
    windows: list[tuple[float, float]]
    kinds: list[str]


def gate_images(
    scan: _Scanned, requests: Sequence[GateRequest], progress: ProgressCallback | None = None
) -> list[CScans[npt.NDArray[Any]]]:
    """The :class:`CScans` of every request, in order, from one pass over the samples; each
    is bit for bit ``scan.cscans(r.gate, r.kinds, threshold=r.threshold)``."""
    if not requests:
        raise ValueError("no gate asked for")
    groups: list[_Group] = []
    # Per request: (group, window index, kinds asked).
    placed: list[tuple[_Group, int, list[str]]] = []
    for request in requests:
        names = _kind_list(request.kinds)
        arguments = _gate_arguments(request.gate, names, request.threshold)
        key = (arguments["follow"], arguments["threshold"])
        group = next((g for g in groups if (g.follow, g.threshold) == key), None)
        if group is None:
            group = _Group(arguments["follow"], arguments["threshold"], [], [])
            groups.append(group)
        span = (request.gate.start_ns, request.gate.end_ns)
        if span not in group.windows:
            group.windows.append(span)
        for kind in _with_found(names):
            if kind not in group.kinds:
                group.kinds.append(kind)
        placed.append((group, group.windows.index(span), names))

    def measure(samples: npt.NDArray[np.int8], t0: float, fs: float) -> list[npt.NDArray[Any]]:
        results: list[npt.NDArray[Any]] = []
        for g in groups:
            results.extend(
                _sonivex.gates._cscans(
                    samples, t0, fs, g.windows, g.kinds, follow=g.follow, threshold=g.threshold
                )
            )
        return results

    images = scan._gate_pass(measure, progress)
    first: dict[int, int] = {}
    offset = 0
    for g in groups:
        first[id(g)] = offset
        offset += len(g.kinds)
    out: list[CScans[npt.NDArray[Any]]] = []
    for group, window, names in placed:
        base = first[id(group)]

        def image(
            kind: str, group: _Group = group, base: int = base, window: int = window
        ) -> npt.NDArray[Any]:
            values = images[base + group.kinds.index(kind)][window]
            return np.ascontiguousarray(_as_image(values, kind)).reshape(scan.shape)

        found = image("found")
        shaped = {k: image(k) for k in names}
        out.append(CScans(shaped, {k: _measured(k, v, found) for k, v in shaped.items()}))
    return out
