"""What ``image``, ``bscan`` and ``report`` share: the gate and kind options and the C-scans
they ask of a scan.

A scan is opened lazily and measured block by block (``Scan.cscans`` and
its siblings), so the commands need about one block of memory whatever the
size of the file.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Final, TypeVar

import click
import numpy as np
import numpy.typing as npt

from .. import io
from .._files import ProgressCallback
from ..gates import EDGES, KINDS, POLARITIES, Gate, Interface
from ..scan import IMAGE_MODES, Scan
from .app import fail

__all__ = [
    "SIGNED_KINDS",
    "Measure",
    "gate_options",
    "kind_options",
    "measure_of",
    "open_for_pictures",
]

F = TypeVar("F", bound=Callable[..., object])

#: Kinds whose sign carries meaning: pictured on the diverging map, zero at its centre.
SIGNED_KINDS: Final = frozenset({"peak", "max", "min", "polarity"})


def gate_options(command: F) -> F:
    """``--gate``, ``--follow``, ``--follow-polarity``, ``--follow-edge`` and ``--search``."""
    for option in reversed(
        [
            click.option(
                "--gate",
                "gate_ns",
                type=(float, float),
                default=None,
                metavar="START_NS END_NS",
                help="The time gate in ns on the scan's time axis, or with --follow "
                "offsets in ns from each A-scan's interface [default: the whole "
                "A-scan].",
            ),
            click.option(
                "--follow",
                "follow",
                type=float,
                default=None,
                metavar="THRESHOLD",
                help="Follow an interface: the first sample of each A-scan reaching "
                "THRESHOLD (sample units, int8 magnitudes: 0 < THRESHOLD <= 128), the "
                "front wall say; --gate is then measured from it.",
            ),
            click.option(
                "--follow-polarity",
                type=click.Choice(POLARITIES),
                default="absolute",
                show_default=True,
                help="What crosses the --follow threshold: |x|, x or -x.",
            ),
            click.option(
                "--follow-edge",
                type=click.Choice(EDGES),
                default="crossing",
                show_default=True,
                help="The interface sample: the first crossing, or the peak of the lobe "
                "it starts (which does not move with the echo's amplitude).",
            ),
            click.option(
                "--search",
                type=(float, float),
                default=None,
                metavar="START_NS END_NS",
                help="Where --follow looks for the interface, in ns on the scan's time "
                "axis [default: the whole A-scan].",
            ),
        ]
    ):
        command = option(command)
    return command


def kind_options(command: F) -> F:
    """``--kind`` (``--mode`` its former name), ``--level`` and ``--frequency``."""
    for option in reversed(
        [
            click.option(
                "--kind",
                type=click.Choice(list(KINDS)),
                default=None,
                help="What each A-scan's gated samples become (see sonivex.gates.KINDS): "
                "the signed peak sample, the largest magnitude, the largest or "
                "smallest sample, the power (sum of squares), the time of the peak "
                "(tof, ns), the peak's sign (polarity), the time of the first sample "
                "reaching --level (crossing, ns), whether the gate held samples, the "
                "interface time [default: absmax].",
            ),
            click.option(
                "--mode",
                type=click.Choice(IMAGE_MODES),
                default=None,
                hidden=True,
                help="Former name of --kind (absmax, max, power).",
            ),
            click.option(
                "--level",
                type=float,
                default=None,
                metavar="LEVEL",
                help="Level in sample units (0 < LEVEL <= 128) of --kind polarity (0 "
                "below it) and crossing (needed there).",
            ),
            click.option(
                "--frequency",
                "frequency_hz",
                type=float,
                default=None,
                metavar="HZ",
                help="Instead of --kind: the amplitude at HZ of each gate's Hann-windowed "
                "samples (exact DFT, sample units; 0 to the Nyquist frequency).",
            ),
        ]
    ):
        command = option(command)
    return command


def open_for_pictures(path: str) -> Scan:
    """The scan, lazy (its samples stay on disk and are read block by block)."""
    scan = io.open_scan(path, lazy=True)
    if len(scan) == 0:
        fail(f"{path!r} holds no A-scans")
    return scan


def _times(scan: Scan) -> tuple[float, float]:
    """The scan's first sample time and the time just past its last (ns)."""
    dt = scan.sample_spacing_ns
    return float(scan.tzero_ns), float(scan.tzero_ns) + scan.scanlen * dt


def _known_rate(scan: Scan) -> bool:
    rate = scan.sample_rate_mhz
    return math.isfinite(rate) and rate > 0


def make_gate(
    scan: Scan,
    gate_ns: tuple[float, float] | None,
    follow: float | None,
    follow_polarity: str,
    follow_edge: str,
    search: tuple[float, float] | None,
) -> Gate | None:
    """The gate of the options; None for the whole A-scan of a file without a sample rate
    (which then can only be pictured whole)."""
    if search is not None and follow is None:
        raise click.UsageError(
            "--search needs --follow (it says where the interface is looked for)"
        )
    if follow is not None and gate_ns is None:
        raise click.UsageError("--follow needs --gate START_NS END_NS (offsets from the interface)")
    if (gate_ns is not None or follow is not None) and not _known_rate(scan):
        fail(
            f"the header of {str(scan.path)!r} gives no sample rate "
            f"({scan.sample_rate_mhz!r} MHz): gates in ns cannot be placed"
        )
    interface = (
        None
        if follow is None
        else Interface(
            follow,
            polarity=follow_polarity,  # type: ignore[arg-type]
            edge=follow_edge,  # type: ignore[arg-type]
            search=search,
        )
    )
    if gate_ns is not None:
        return Gate(*gate_ns, follow=interface)
    if not _known_rate(scan):
        return None
    first, end = _times(scan)
    # Half a sample beyond both ends: rounded and clipped to exactly every sample.
    half = 0.5 * scan.sample_spacing_ns
    return Gate(first - half, end + half)


@dataclass(frozen=True)
class Measure:
    """What a command computes of each A-scan: a kind over a gate, or an amplitude at a
    frequency. ``gate`` None is the whole A-scan of a file without a sample rate."""

    gate: Gate | None
    kind: str
    level: float | None
    frequency_hz: float | None
    #: Whether ``gate`` is the whole A-scan (no --gate given).
    whole: bool = False

    @property
    def signed(self) -> bool:
        return self.frequency_hz is None and self.kind in SIGNED_KINDS

    @property
    def unit(self) -> str:
        return "sample units" if self.frequency_hz is not None else KINDS[self.kind].unit

    @property
    def name(self) -> str:
        """The kind, or the amplitude at the frequency."""
        if self.frequency_hz is not None:
            return f"amplitude at {self.frequency_hz / 1e6:g} MHz"
        return self.kind

    def gate_text(self, gate: Gate | None = None) -> str:
        """Where the gate is, in words: ``100 to 400 ns``, ``30 to 120 ns from the
        interface (|x| >= 40, ...)``."""
        if gate is None:
            if self.whole or self.gate is None:
                return "the whole A-scan"
            gate = self.gate
        span = f"{gate.start_ns:g} to {gate.end_ns:g} ns"
        f = gate.follow
        if f is None:
            return span
        sign = {"absolute": "|x|", "positive": "x", "negative": "-x"}[f.polarity]
        where = "" if f.search is None else f", searched {f.search[0]:g} to {f.search[1]:g} ns"
        return f"{span} from the interface ({sign} >= {f.threshold:g}, {f.edge}{where})"

    def compute(
        self, scan: Scan, progress: ProgressCallback | None = None, slices: int | None = None
    ) -> npt.NDArray[Any]:
        """(nlines, cols), or (slices, nlines, cols) for depth slices, block by block. The
        gate, kind and level are checked before any sample is read."""
        if self.gate is None:  # the whole A-scan of a file without a sample rate
            return scan.image(self.kind)
        if self.frequency_hz is not None:
            amplitude: npt.NDArray[np.float32] = scan.frequency_cscan(
                self.gate, self.frequency_hz, progress=progress
            )[0]
            return amplitude
        if slices is not None:
            return scan.slices(
                self.gate.start_ns,
                self.gate.end_ns,
                slices,
                self.kind,
                self.gate.follow,
                threshold=self.level,
                progress=progress,
            )
        return scan.cscan(self.gate, self.kind, threshold=self.level, progress=progress)


def measure_of(
    scan: Scan,
    *,
    gate_ns: tuple[float, float] | None,
    follow: float | None,
    follow_polarity: str,
    follow_edge: str,
    search: tuple[float, float] | None,
    kind: str | None,
    mode: str | None,
    level: float | None,
    frequency_hz: float | None,
) -> Measure:
    """The :class:`Measure` of the options, checked before any sample is read."""
    if kind is not None and mode is not None and kind != mode:
        raise click.UsageError(
            f"--mode {mode} and --kind {kind} disagree (--mode is the former name of --kind)"
        )
    chosen = kind or mode
    if frequency_hz is not None and chosen is not None:
        raise click.UsageError(
            "--frequency and --kind exclude each other: the amplitude at a frequency is the picture"
        )
    if level is not None and not 0 < level <= 128:
        raise click.UsageError(f"--level must be in (0, 128] sample units, got {level:g}")
    if chosen == "crossing" and level is None:
        raise click.UsageError(
            "--kind crossing needs --level (the time of the first sample reaching it)"
        )
    if follow is not None and not 0 < follow <= 128:
        raise click.UsageError(f"--follow must be in (0, 128] sample units, got {follow:g}")
    gate = make_gate(scan, gate_ns, follow, follow_polarity, follow_edge, search)
    if gate is None and (frequency_hz is not None or (chosen or "absmax") not in IMAGE_MODES):
        fail(
            f"the header of {str(scan.path)!r} gives no sample rate "
            f"({scan.sample_rate_mhz!r} MHz): only absmax, max and power of the whole A-scan "
            "can be pictured"
        )
    return Measure(gate, chosen or "absmax", level, frequency_hz, whole=gate_ns is None)
