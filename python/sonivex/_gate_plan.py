"""The one gated pass: :class:`GatePlan`, validated once, the only caller of the native
gate kernels (``_sonivex.gates``), with the steps a scan, a Dask array and the viewer
take (measure a block, pass over blocks of rows, shape the results)."""

from __future__ import annotations

from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, replace
from typing import Any, TypeAlias

import numpy as np
import numpy.typing as npt

import _sonivex

from ._arrays import callback, choice, flag
from ._files import ProgressCallback
from ._gate_values import KINDS, POLARITY_LEVEL, CScan, CScans, Gate, Interface, _threshold

__all__ = ["GatePlan", "GateSet", "as_image", "kind_list", "measured"]

#: What the kernels take of an Interface: threshold, polarity, edge, search start and end.
Follow: TypeAlias = tuple[float, str, str, float, float]


def kind_list(kinds: Iterable[str] | str) -> list[str]:
    """The kinds asked for, checked, in order, each once."""
    if isinstance(kinds, str):
        raise TypeError(
            f"kinds must be a sequence of kind names, not a str ({kinds!r}); use cscan for one kind"
        )
    names: list[str] = []
    for kind in kinds:
        if not isinstance(kind, str):
            raise TypeError(f"a kind is a str, got {type(kind).__name__}")
        choice("C-scan kind", kind, tuple(KINDS))
        if kind not in names:
            names.append(kind)
    if not names:
        raise ValueError("kinds must name at least one kind; valid: " + ", ".join(map(repr, KINDS)))
    return names


def measured(kind: str, values: npt.NDArray[Any], found: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """Which A-scans an image of ``kind`` measured, from its values and the ``found`` image
    (either dtype: bool or the native uint8): not NaN for float kinds, a non-zero sign for
    polarity (0 is below the level, or no sample), the gate held samples for the others
    (``'found'`` itself is known everywhere)."""
    if kind == "found":
        return np.ones(values.shape, np.bool_)
    known: npt.NDArray[np.bool_]
    if kind == "polarity":
        known = values != 0
    elif values.dtype.kind == "f":
        known = ~np.isnan(values)
    else:
        known = found.astype(np.bool_)
    return known


def frequencies(freqs_hz: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Frequencies in Hz as a 1-D float64 array (a scalar becomes one frequency)."""
    array = np.atleast_1d(np.asarray(freqs_hz, dtype=np.float64))
    if array.ndim != 1:
        raise ValueError(f"freqs_hz must be a number or 1-D, got shape {array.shape}")
    return np.ascontiguousarray(array)


_BlockMeasure: TypeAlias = Callable[[npt.NDArray[np.int8]], list[npt.NDArray[Any]]]


def over_rows(
    blocks: Iterable[tuple[int, npt.NDArray[np.int8]]],
    n_rows: int,
    scanlen: int,
    measure: _BlockMeasure,
    progress: ProgressCallback | None,
) -> list[npt.NDArray[Any]]:
    """``measure`` over consecutive blocks of rows, its results (..., rows) joined along the
    rows. ``measure`` first runs on an empty block, so its checks come before any read; a
    single block holding every row gives its results as they are."""
    callback("progress", progress)
    results = measure(np.zeros((0, scanlen), np.int8))
    if n_rows == 0:
        return results
    total, done = n_rows * scanlen, 0
    if progress is not None:
        progress(0, total)
    joined: list[npt.NDArray[Any]] | None = None
    for first, block in blocks:
        parts = measure(block)
        if first == 0 and len(block) == n_rows:
            joined = parts
        else:
            if joined is None:
                joined = [np.empty(r.shape[:-1] + (n_rows,), r.dtype) for r in results]
            for out, part in zip(joined, parts, strict=True):
                out[..., first : first + part.shape[-1]] = part
        done += block.size
        del block, parts  # before the next block is read
        if progress is not None:
            progress(done, total)
    assert joined is not None
    return joined


def as_image(values: npt.NDArray[Any], kind: str) -> npt.NDArray[Any]:
    """A native result as the kind's dtype (found comes as uint8)."""
    return values.view(np.bool_) if kind == "found" else values


class _BlockPass:
    """A pass whose :meth:`measure` of a block of A-scans runs over blocks of rows."""

    def measure(
        self, block: npt.NDArray[Any], tzero_ns: float, sample_rate_mhz: float
    ) -> list[npt.NDArray[Any]]:
        raise NotImplementedError

    def over_rows(
        self,
        blocks: Iterable[tuple[int, npt.NDArray[np.int8]]],
        n_rows: int,
        scanlen: int,
        tzero_ns: float,
        sample_rate_mhz: float,
        progress: ProgressCallback | None,
    ) -> list[npt.NDArray[Any]]:
        """:meth:`measure` over consecutive blocks of rows, joined along the rows."""
        return over_rows(
            blocks,
            n_rows,
            scanlen,
            lambda block: self.measure(block, tzero_ns, sample_rate_mhz),
            progress,
        )


@dataclass(frozen=True, eq=False)
class GatePlan(_BlockPass):
    """What one pass over A-scans measures, checked when made (before any sample is read).

    Made by :meth:`cscans` (the kinds of one gate), :meth:`slices` (one kind over
    consecutive gates) or :meth:`frequency` (amplitudes at frequencies);
    :meth:`measure` runs the native kernel on a block of A-scans, :meth:`over_rows`
    over blocks of rows, and :meth:`images` / :meth:`stack` shape the results.
    """

    #: The gates' (start_ns, end_ns), one per image of a stack.
    windows: tuple[tuple[float, float], ...]
    #: The results asked for, in order: kind names, or ``('frequency',)``.
    outputs: tuple[str, ...]
    #: The kinds the kernel computes: the outputs, and ``'found'`` when masks are asked.
    computed: tuple[str, ...]
    follow: Follow | None
    #: The level of 'polarity' (always one) and 'crossing', in sample units.
    threshold: float | None
    #: Whether the measured masks are asked for.
    masks: bool

    @classmethod
    def cscans(
        cls, gate: object, kinds: Iterable[str] | str, threshold: object, *, masks: bool = True
    ) -> GatePlan:
        """Every kind of ``kinds`` over ``gate``, in one pass."""
        names = kind_list(kinds)
        return cls._of(gate, names, threshold, masks, None)

    @classmethod
    def slices(
        cls,
        start_ns: float,
        end_ns: float,
        n: int,
        kind: str,
        follow: Interface | None,
        threshold: object,
        *,
        masks: bool,
    ) -> GatePlan:
        """One kind over the ``n`` gates of ``Gate(start_ns, end_ns, follow=follow).split(n)``."""
        names = kind_list([kind])
        gate = Gate(start_ns, end_ns, follow=follow)
        windows = [(g.start_ns, g.end_ns) for g in gate.split(n)]
        return cls._of(gate, names, threshold, masks, windows)

    @staticmethod
    def frequency(gate: object, freqs_hz: npt.ArrayLike) -> FrequencyPlan:
        """The amplitudes at ``freqs_hz`` of the gate's Hann-windowed samples."""
        checked = _gate(gate)
        freqs = frequencies(freqs_hz)
        window = ((checked.start_ns, checked.end_ns),)
        return FrequencyPlan(window, ("frequency",), (), _follow(checked), None, False, freqs)

    @classmethod
    def _of(
        cls,
        gate: object,
        names: list[str],
        threshold: object,
        masks: bool,
        windows: Sequence[tuple[float, float]] | None,
    ) -> GatePlan:
        checked = _gate(gate)
        level = None if threshold is None else _threshold("threshold", threshold)
        if "crossing" in names and level is None:
            raise ValueError("kind 'crossing' needs a threshold (sample units, in (0, 128])")
        if "interface" in names and checked.follow is None:
            raise ValueError("kind 'interface' needs a gate that follows an Interface")
        if level is None and "polarity" in names:
            level = POLARITY_LEVEL  # a level always: the sign of noise is no answer
        masks = flag("measured", masks)
        computed = [*names, "found"] if masks and "found" not in names else names
        spans = tuple(windows) if windows is not None else ((checked.start_ns, checked.end_ns),)
        return cls(spans, tuple(names), tuple(computed), _follow(checked), level, masks)

    @property
    def found_index(self) -> int | None:
        """Where the ``'found'`` results are among those of :meth:`measure`, when masks are
        asked for."""
        return self.computed.index("found") if self.masks else None

    def measure(
        self, block: npt.NDArray[Any], tzero_ns: float, sample_rate_mhz: float
    ) -> list[npt.NDArray[Any]]:
        """The native results of a block of int8 A-scans: one (windows, rows) array per
        kind of :attr:`computed`. Rows are spread over the threads without the interpreter
        lock."""
        return _sonivex.gates._cscans(
            np.ascontiguousarray(block, dtype=np.int8),
            tzero_ns,
            sample_rate_mhz,
            list(self.windows),
            list(self.computed),
            follow=self.follow,
            threshold=self.threshold,
        )

    def images(
        self, results: list[npt.NDArray[Any]], shape: tuple[int, int]
    ) -> CScans[npt.NDArray[Any]]:
        """The results of one gate as images of ``shape`` by kind, with their masks."""
        index = self.found_index
        assert index is not None
        found = results[index].reshape(shape)
        shaped = {
            k: as_image(v, k).reshape(shape) for k, v in zip(self.outputs, results, strict=False)
        }
        return CScans(shaped, {k: measured(k, v, found) for k, v in shaped.items()})

    def stack(
        self, results: list[npt.NDArray[Any]], shape: tuple[int, int]
    ) -> npt.NDArray[Any] | CScan[npt.NDArray[Any]]:
        """The first output of every gate, (len(windows), *shape); with masks a
        :class:`CScan` of it and its mask."""
        kind = self.outputs[0]
        stack = as_image(results[0], kind).reshape(len(results[0]), *shape)
        index = self.found_index
        if index is None:
            return stack
        found = results[index].reshape(stack.shape)
        return CScan(stack, measured(kind, stack, found))


@dataclass(frozen=True, eq=False)
class FrequencyPlan(GatePlan):
    """The amplitudes at frequencies of one gate (:meth:`GatePlan.frequency`)."""

    freqs_hz: npt.NDArray[np.float64]

    def measure(
        self, block: npt.NDArray[Any], tzero_ns: float, sample_rate_mhz: float
    ) -> list[npt.NDArray[Any]]:
        """The amplitudes of a block of int8 A-scans, (frequencies, rows)."""
        ((start, end),) = self.windows
        return [
            _sonivex.gates._frequency_cscan(
                np.ascontiguousarray(block, dtype=np.int8),
                tzero_ns,
                sample_rate_mhz,
                start,
                end,
                self.freqs_hz,
                self.follow,
            )
        ]


@dataclass(frozen=True, eq=False)
class GateSet(_BlockPass):
    """Several gates, each with its kinds and level, measured in one pass over the samples
    (an X-scan). Gates that follow the same interface with the same level share one
    native call per block (their windows side by side), so the samples are read once."""

    #: One plan per (interface followed, level), over the windows of its gates.
    groups: tuple[GatePlan, ...]
    #: Per gate asked for: its group, its window there, the kinds asked.
    placed: tuple[tuple[int, int, tuple[str, ...]], ...]

    @classmethod
    def of(cls, requests: Sequence[tuple[object, Iterable[str] | str, object]]) -> GateSet:
        """The set of ``(gate, kinds, threshold)`` requests, each checked as
        :meth:`GatePlan.cscans` checks one."""
        if not requests:
            raise ValueError("no gate asked for")
        groups: list[GatePlan] = []
        placed: list[tuple[int, int, tuple[str, ...]]] = []
        for gate, kinds, threshold in requests:
            plan = GatePlan.cscans(gate, kinds, threshold)
            key = (plan.follow, plan.threshold)
            k = next((i for i, g in enumerate(groups) if (g.follow, g.threshold) == key), None)
            if k is None:
                groups.append(plan)
                k = len(groups) - 1
            else:
                group = groups[k]
                windows = group.windows + tuple(w for w in plan.windows if w not in group.windows)
                kinds_of = group.outputs + tuple(c for c in plan.outputs if c not in group.outputs)
                computed = group.computed + tuple(
                    c for c in plan.computed if c not in group.computed
                )
                groups[k] = replace(group, windows=windows, outputs=kinds_of, computed=computed)
            placed.append((k, groups[k].windows.index(plan.windows[0]), plan.outputs))
        return cls(tuple(groups), tuple(placed))

    def measure(
        self, block: npt.NDArray[Any], tzero_ns: float, sample_rate_mhz: float
    ) -> list[npt.NDArray[Any]]:
        """The native results of every group on a block, one after the other."""
        results: list[npt.NDArray[Any]] = []
        for group in self.groups:
            results.extend(group.measure(block, tzero_ns, sample_rate_mhz))
        return results

    def images(
        self, results: list[npt.NDArray[Any]], shape: tuple[int, int]
    ) -> list[CScans[npt.NDArray[Any]]]:
        """The images of every gate asked for, in order, with their masks."""
        first = [0]
        for group in self.groups:
            first.append(first[-1] + len(group.computed))
        out: list[CScans[npt.NDArray[Any]]] = []
        for k, window, names in self.placed:
            group, base = self.groups[k], first[k]

            def image(
                kind: str, group: GatePlan = group, base: int = base, window: int = window
            ) -> npt.NDArray[Any]:
                values = results[base + group.computed.index(kind)][window]
                return np.ascontiguousarray(as_image(values, kind)).reshape(shape)

            found = image("found")
            shaped = {kind: image(kind) for kind in names}
            out.append(CScans(shaped, {k2: measured(k2, v, found) for k2, v in shaped.items()}))
        return out


def _gate(gate: object) -> Gate:
    if not isinstance(gate, Gate):
        raise TypeError(f"gate must be a sonivex.Gate, got {type(gate).__name__}")
    return gate


def _follow(gate: Gate) -> Follow | None:
    return None if gate.follow is None else gate.follow._native()
