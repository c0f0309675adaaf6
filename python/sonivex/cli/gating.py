"""What ``image``, ``bscan`` and ``report`` share: the gate and kind options and the C-scans
they ask of a scan.

A scan is opened lazily and measured block by block (``Scan.cscans`` and
its siblings), so the commands need about one block of memory whatever the
size of the file.
"""

from __future__ import annotations

import functools
import math
from collections.abc import Callable
from dataclasses import dataclass, fields
from typing import Any, Final, TypeVar

import click
import numpy as np
import numpy.typing as npt

from .. import io
from .._files import ProgressCallback
from .._palette import SIGNED_KINDS
from .._warnings import warn_deprecated
from ..gates import (
    EDGES,
    FULL_SCALE,
    KINDS,
    POLARITIES,
    POLARITY_LEVEL,
    CScan,
    Gate,
    Interface,
    sample_units,
)
from ..scan import IMAGE_KINDS, Scan
from .app import fail

__all__ = [
    "AMPLITUDE_KINDS",
    "LEVEL",
    "SIGNED_KINDS",
    "WATER_VELOCITY",
    "GateOptions",
    "KindOptions",
    "Measure",
    "SeveralGates",
    "UnitOptions",
    "gate_options",
    "kind_options",
    "measure_of",
    "open_for_pictures",
    "several_gate_options",
    "unit_options",
]

F = TypeVar("F", bound=Callable[..., object])

#: Kinds in sample units that --fsh shows in percent of full screen height (so does the
#: amplitude at a --frequency).
AMPLITUDE_KINDS: Final = frozenset({"peak", "absmax", "max", "min"})
#: Kinds in ns from the surface that --velocity shows as depth in µm.
DEPTH_KINDS: Final = frozenset({"tof", "crossing"})
#: Sound velocity in water at about 20 °C (m/s): the surface's warpage with --velocity.
WATER_VELOCITY: Final = 1480.0


class _Level(click.ParamType[float]):
    """A level in sample units (``64``) or in percent of full screen height (``50%``)."""

    name = "level"

    def convert(self, value: Any, param: click.Parameter | None, ctx: click.Context | None) -> Any:
        if isinstance(value, float):
            return value
        text = str(value).strip()
        try:
            return sample_units(text if text.endswith("%") else float(text))
        except (TypeError, ValueError):
            self.fail(
                f"{value!r} is neither sample units (64) nor a percentage of full screen "
                f"height (50%)",
                param,
                ctx,
            )


#: The click type of thresholds and levels in sample units: ``64`` or ``50%`` (of 128).
LEVEL: Final = _Level()


@dataclass(frozen=True)
class GateOptions:
    """``--gate``, ``--follow``, ``--follow-polarity``, ``--follow-edge`` and ``--search``."""

    gate_ns: tuple[float, float] | None = None
    follow: float | None = None
    follow_polarity: str = "absolute"
    follow_edge: str = "crossing"
    search: tuple[float, float] | None = None

    @property
    def given(self) -> bool:
        """Whether any of --gate, --follow and --search was given."""
        return self.gate_ns is not None or self.follow is not None or self.search is not None


@dataclass(frozen=True)
class SeveralGates:
    """``--gate`` given any number of times, and the surface the gates follow."""

    gates_ns: tuple[tuple[float, float], ...] = ()
    follow: float | None = None
    follow_polarity: str = "absolute"
    follow_edge: str = "crossing"
    search: tuple[float, float] | None = None

    def each(self) -> list[GateOptions]:
        """The options of each gate (one with no --gate: the whole A-scan)."""
        spans: list[tuple[float, float] | None] = list(self.gates_ns) or [None]
        return [
            GateOptions(g, self.follow, self.follow_polarity, self.follow_edge, self.search)
            for g in spans
        ]


@dataclass(frozen=True)
class KindOptions:
    """``--kind`` (``--mode`` its deprecated name), ``--level`` and ``--frequency``."""

    kind: str | None = None
    mode: str | None = None
    level: float | None = None
    frequency_hz: float | None = None


@dataclass(frozen=True)
class UnitOptions:
    """``--fsh``, ``--velocity`` and ``--water-velocity``."""

    fsh: bool = False
    velocity_m_s: float | None = None
    water_velocity_m_s: float | None = None


def _grouped(options: list[Callable[[F], F]], group: type[Any], name: str) -> Callable[[F], F]:
    """The click options of a group, declared once: the command receives them as one
    frozen dataclass, the parameter ``name``, instead of one parameter each."""
    names = [f.name for f in fields(group)]

    def apply(command: F) -> F:
        @functools.wraps(command)
        def grouped(*args: Any, **kwargs: Any) -> Any:
            kwargs[name] = group(**{n: kwargs.pop(n) for n in names})
            return command(*args, **kwargs)

        for option in reversed(options):
            grouped = option(grouped)
        return grouped  # type: ignore[return-value]

    return apply


def _gate_option(multiple: bool) -> Callable[[F], F]:
    """``--gate``, once (a :class:`GateOptions`' ``gate_ns``) or any number of times."""
    several = (
        " Given several times (an X-scan: an image of each interface), every gate in one "
        "pass over the samples, each following the surface when --follow is given."
        if multiple
        else ""
    )
    return click.option(
        "--gate",
        "gates_ns" if multiple else "gate_ns",
        type=(float, float),
        default=None,
        multiple=multiple,
        metavar="START_NS END_NS",
        help="The time gate in ns on the scan's time axis, or with --follow "
        "offsets in ns from each A-scan's surface echo [default: the whole "
        "A-scan]." + several,
    )


#: The options of the surface a gate follows, shared by both forms of --gate.
_FOLLOW_OPTIONS: Final[list[Callable[[Any], Any]]] = [
    click.option(
        "--follow",
        "follow",
        type=LEVEL,
        default=None,
        metavar="THRESHOLD",
        help="Follow the surface (sync) echo: the first sample of each A-scan "
        "reaching THRESHOLD (sample units, int8 magnitudes: 0 < THRESHOLD <= 128, "
        "or % of full screen height: 50% is 64); --gate is then measured from it. "
        "A-scans where it is not found are not measured.",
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
        help="The surface echo's sample: the first crossing, or the peak of the lobe "
        "it starts (which does not move with the echo's amplitude).",
    ),
    click.option(
        "--search",
        type=(float, float),
        default=None,
        metavar="START_NS END_NS",
        help="Where --follow looks for the surface echo, in ns on the scan's time "
        "axis [default: the whole A-scan].",
    ),
]

gate_options: Final = _grouped([_gate_option(False), *_FOLLOW_OPTIONS], GateOptions, "gate")
"""The gate options, given to the command as ``gate``, a :class:`GateOptions`."""

several_gate_options: Final = _grouped([_gate_option(True), *_FOLLOW_OPTIONS], SeveralGates, "gate")
"""The gate options with --gate any number of times, given as ``gate``, a
:class:`SeveralGates`."""

kind_options: Final = _grouped(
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
            "surface echo's time (interface) [default: absmax].",
        ),
        click.option(
            "--mode",
            type=click.Choice(IMAGE_KINDS),
            default=None,
            hidden=True,
            help="Former name of --kind (absmax, max, power).",
        ),
        click.option(
            "--level",
            type=LEVEL,
            default=None,
            metavar="LEVEL",
            help="Level in sample units (0 < LEVEL <= 128, or % of full screen height) "
            "of --kind polarity and crossing (needed there). Below it there is no echo: "
            "the A-scan is not measured. polarity always has one "
            f"[default for polarity: {POLARITY_LEVEL:g}, as in the API and the viewer].",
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
    ],
    KindOptions,
    "kind",
)
"""The kind options, given to the command as ``kind``, a :class:`KindOptions`."""

unit_options: Final = _grouped(
    [
        click.option(
            "--fsh",
            is_flag=True,
            help="Amplitudes (peak, absmax, max, min, --frequency) in % of full screen "
            f"height: {FULL_SCALE:g} sample units, the int8 full scale, are 100 %.",
        ),
        click.option(
            "--velocity",
            "velocity_m_s",
            type=click.FloatRange(0, min_open=True),
            default=None,
            metavar="M_PER_S",
            help="Sound velocity in the part (m/s; about 2900 in mould compound): with "
            "--follow, times from the surface (tof, crossing, the gate) are shown as "
            "depth below it in µm (v * t / 2), and --kind interface as the surface's "
            "warpage in µm (with --water-velocity).",
        ),
        click.option(
            "--water-velocity",
            "water_velocity_m_s",
            type=click.FloatRange(0, min_open=True),
            default=None,
            metavar="M_PER_S",
            help="Sound velocity in the coupling water (m/s), for the warpage of "
            f"--kind interface [default: {WATER_VELOCITY:g}, water at about 20 °C].",
        ),
    ],
    UnitOptions,
    "units",
)
"""The unit options, given to the command as ``units``, a :class:`UnitOptions`."""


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


def make_gate(scan: Scan, options: GateOptions) -> Gate | None:
    """The gate of the options; None for the whole A-scan of a file without a sample rate
    (which then can only be pictured whole)."""
    gate_ns, follow, search = options.gate_ns, options.follow, options.search
    follow_polarity, follow_edge = options.follow_polarity, options.follow_edge
    if search is not None and follow is None:
        raise click.UsageError(
            "--search needs --follow (it says where the surface echo is looked for)"
        )
    if follow is not None and gate_ns is None:
        raise click.UsageError(
            "--follow needs --gate START_NS END_NS (offsets from the surface echo)"
        )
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
    frequency, and the unit it is shown in. ``gate`` None is the whole A-scan of a file
    without a sample rate."""

    gate: Gate | None
    kind: str
    level: float | None
    frequency_hz: float | None
    #: Whether ``gate`` is the whole A-scan (no --gate given).
    whole: bool = False
    #: Amplitudes in % of full screen height.
    fsh: bool = False
    #: Sound velocity in the part (m/s): times from the surface as depth in µm.
    velocity_m_s: float | None = None
    #: Sound velocity in water (m/s): the surface's time as its warpage in µm.
    water_velocity_m_s: float | None = None

    @property
    def signed(self) -> bool:
        return self.frequency_hz is None and self.kind in SIGNED_KINDS

    @property
    def amplitude(self) -> bool:
        """Whether the values are in sample units (what % of full screen height is of)."""
        return self.frequency_hz is not None or self.kind in AMPLITUDE_KINDS

    @property
    def depth(self) -> bool:
        """Whether times from the surface are shown as depth below it (µm)."""
        return (
            self.velocity_m_s is not None
            and self.frequency_hz is None
            and (self.kind in DEPTH_KINDS)
        )

    @property
    def warpage(self) -> bool:
        """Whether the surface's times are shown as its height (µm below its highest point)."""
        return (
            self.water_velocity_m_s is not None
            and self.frequency_hz is None
            and (self.kind == "interface")
        )

    @property
    def unit(self) -> str:
        if self.fsh:
            return "% FSH"
        if self.depth:
            return "µm below the surface"
        if self.warpage:
            return "µm below its highest point"
        return "sample units" if self.frequency_hz is not None else KINDS[self.kind].unit

    @property
    def name(self) -> str:
        """The kind, or the amplitude at the frequency."""
        if self.frequency_hz is not None:
            return f"amplitude at {self.frequency_hz / 1e6:g} MHz"
        if self.warpage:
            return "surface"
        if self.kind == "polarity" and self.level is not None:
            return f"polarity (level {self.level:g})"
        if self.kind == "crossing" and self.level is not None:
            return f"crossing (level {self.level:g})"
        return self.kind

    def _microns(self, ns: float) -> float:
        assert self.velocity_m_s is not None
        return self.velocity_m_s * ns / 2 * 1e-3

    def gate_text(self, gate: Gate | None = None, *, short: bool = False) -> str:
        """Where the gate is, in words: ``100 to 400 ns``, ``30 to 120 ns from the
        surface (|x| >= 40, ...)``; ``short``: the span alone."""
        if gate is None:
            if self.whole or self.gate is None:
                return "the whole A-scan"
            gate = self.gate
        span = f"{gate.start_ns:g} to {gate.end_ns:g} ns"
        f = gate.follow
        if f is not None and self.velocity_m_s is not None:
            a, b = self._microns(gate.start_ns), self._microns(gate.end_ns)
            span += f" ({a:.4g} to {b:.4g} µm)"
        if f is None or short:
            return span
        sign = {"absolute": "|x|", "positive": "x", "negative": "-x"}[f.polarity]
        where = "" if f.search is None else f", searched {f.search[0]:g} to {f.search[1]:g} ns"
        return f"{span} from the surface ({sign} >= {f.threshold:g}, {f.edge}{where})"

    def threshold(self, value: str | float) -> float:
        """A threshold of the shown values: a number in their unit, or ``N%`` of full screen
        height for amplitudes."""
        text = str(value).strip()
        if not text.endswith("%"):
            try:
                return float(text)
            except ValueError:
                raise click.BadParameter(
                    f"{value!r} is neither a number nor a percentage (50%)",
                    param_hint="'--threshold'",
                ) from None
        if not self.amplitude:
            raise click.BadParameter(
                f"{value!r}: a percentage is of full screen height, for amplitudes in sample "
                f"units (peak, absmax, max, min, --frequency), not for {self.name} "
                f"({self.unit})",
                param_hint="'--threshold'",
            )
        try:
            level = sample_units(text)
        except ValueError as e:
            raise click.BadParameter(str(e), param_hint="'--threshold'") from None
        return level * 100.0 / FULL_SCALE if self.fsh else level

    def shown(self, measured: CScan[npt.NDArray[Any]]) -> CScan[npt.NDArray[Any]]:
        """The values in the unit they are shown in (% FSH, depth or warpage in µm), and
        the same mask."""
        values, known = measured
        if self.fsh:
            values = values.astype(np.float64) * (100.0 / FULL_SCALE)
        elif self.depth:
            values = self._microns(1.0) * values
        elif self.warpage:
            assert self.water_velocity_m_s is not None
            top = np.nanmin(values) if known.any() else 0.0
            values = self.water_velocity_m_s * (values - top) / 2 * 1e-3
        return CScan(values, known)

    def compute(
        self, scan: Scan, progress: ProgressCallback | None = None, slices: int | None = None
    ) -> CScan[npt.NDArray[Any]]:
        """The values (nlines, cols), or (slices, nlines, cols) for depth slices, block by
        block, in their shown unit, with their mask of measured A-scans. The gate, kind and
        level are checked before any sample is read."""
        if self.gate is None:  # the whole A-scan of a file without a sample rate
            image = scan.image(self.kind)
            return self.shown(CScan(image, np.ones(image.shape, np.bool_)))
        if self.frequency_hz is not None:
            amplitude: npt.NDArray[np.float32] = scan.frequency_cscan(
                self.gate, self.frequency_hz, progress=progress
            )[0]
            return self.shown(CScan(amplitude, ~np.isnan(amplitude)))
        if slices is not None:
            return self.shown(
                scan.slices(
                    self.gate.start_ns,
                    self.gate.end_ns,
                    slices,
                    self.kind,
                    self.gate.follow,
                    threshold=self.level,
                    progress=progress,
                    measured=True,
                )
            )
        return self.shown(
            scan.cscan(self.gate, self.kind, threshold=self.level, progress=progress, measured=True)
        )

    def unmeasured_reason(self) -> str:
        """Why an A-scan of this measure may have no value, in words."""
        reasons = []
        if self.gate is not None and self.gate.follow is not None:
            reasons.append("no surface echo reached --follow (within --search)")
        if self.gate is not None and not self.whole:
            reasons.append("the gate fell outside the A-scan")
        if self.frequency_hz is None and self.kind in ("polarity", "crossing"):
            reasons.append(f"no echo reached the level ({self.level:g})")
        return ", or ".join(reasons) or "no value"


def measure_of(
    scan: Scan, gate: GateOptions, kind: KindOptions, units: UnitOptions | None = None
) -> Measure:
    """The :class:`Measure` of the options, checked before any sample is read."""
    units = units or UnitOptions()
    gate_ns, follow = gate.gate_ns, gate.follow
    mode, level, frequency_hz = kind.mode, kind.level, kind.frequency_hz
    fsh, velocity_m_s = units.fsh, units.velocity_m_s
    water_velocity_m_s = units.water_velocity_m_s
    if kind.kind is not None and mode is not None and kind.kind != mode:
        raise click.UsageError(
            f"--mode {mode} and --kind {kind.kind} disagree (--mode is the former name of --kind)"
        )
    if mode is not None:
        warn_deprecated("--mode is deprecated: use --kind")
    chosen = kind.kind or mode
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
    the_kind = chosen or "absmax"
    if fsh and frequency_hz is None and the_kind not in AMPLITUDE_KINDS:
        raise click.UsageError(
            f"--fsh shows amplitudes in % of full screen height; --kind {the_kind} is in "
            f"{KINDS[the_kind].unit or 'no unit'}"
        )
    if (velocity_m_s is not None or water_velocity_m_s is not None) and follow is None:
        raise click.UsageError(
            "--velocity and --water-velocity give depths below the surface and its warpage: "
            "they need --follow (times on the scan's axis include the water path)"
        )
    if water_velocity_m_s is None and velocity_m_s is not None and the_kind == "interface":
        water_velocity_m_s = WATER_VELOCITY
    if the_kind == "polarity" and level is None and frequency_hz is None:
        level = POLARITY_LEVEL  # the API's default, said in the texts
    made = make_gate(scan, gate)
    if made is None and (frequency_hz is not None or the_kind not in IMAGE_KINDS):
        fail(
            f"the header of {str(scan.path)!r} gives no sample rate "
            f"({scan.sample_rate_mhz!r} MHz): only absmax, max and power of the whole A-scan "
            "can be pictured"
        )
    return Measure(
        made,
        the_kind,
        level,
        frequency_hz,
        whole=gate_ns is None,
        fsh=fsh,
        velocity_m_s=velocity_m_s,
        water_velocity_m_s=water_velocity_m_s,
    )
