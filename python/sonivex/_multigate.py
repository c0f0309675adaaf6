"""Several gates of one scan in one pass over its samples (an X-scan: one acquisition, an
image of every interface)."""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import Any, Protocol

import numpy as np
import numpy.typing as npt

from ._files import ProgressCallback
from ._gate_plan import GateSet
from ._gate_values import CScans, Gate, Level


class _Scanned(Protocol):
    """What a pass needs of a :class:`~sonivex.Scan` (which imports this module)."""

    @property
    def shape(self) -> tuple[int, int]: ...

    def _pass_over(
        self,
    ) -> tuple[Iterable[tuple[int, npt.NDArray[np.int8]]], int, int, float, float]: ...


__all__ = ["GateRequest", "gate_images"]


@dataclass(frozen=True)
class GateRequest:
    """One gate, the kinds wanted of it and the level (as for ``Scan.cscans``)."""

    gate: Gate
    kinds: Sequence[str]
    threshold: Level | None = None


def gate_images(
    scan: _Scanned, requests: Sequence[GateRequest], progress: ProgressCallback | None = None
) -> list[CScans[npt.NDArray[Any]]]:
    """The :class:`CScans` of every request, in order, from one pass over the samples; each
    is bit for bit ``scan.cscans(r.gate, r.kinds, threshold=r.threshold)``."""
    gates = GateSet.of([(r.gate, r.kinds, r.threshold) for r in requests])
    return gates.images(gates.over_rows(*scan._pass_over(), progress), scan.shape)
