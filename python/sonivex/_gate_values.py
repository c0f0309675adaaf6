"""The value types of gates: :class:`Gate`, :class:`Interface`, the table of C-scan kinds,
levels in sample units, and the :class:`CScans` / :class:`CScan` results (the public names
are those of :mod:`sonivex.gates`)."""

from __future__ import annotations

import itertools
import math
from collections.abc import Mapping
from dataclasses import dataclass, field
from types import MappingProxyType
from typing import Any, Final, Generic, Literal, NamedTuple, TypeAlias, TypeVar

import numpy as np

from ._arrays import choice, count, real
from ._warnings import keyword_only

Polarity: TypeAlias = Literal["absolute", "positive", "negative"]
Edge: TypeAlias = Literal["crossing", "peak"]
CScanKind: TypeAlias = Literal[
    "peak", "absmax", "max", "min", "power", "tof", "polarity", "crossing", "found", "interface"
]

POLARITIES: Final = ("absolute", "positive", "negative")
EDGES: Final = ("crossing", "peak")

#: Full screen height (100 % FSH) in sample units: the largest magnitude of an int8 sample.
#: Thresholds lie in (0, FULL_SCALE].
FULL_SCALE: Final = 128.0

#: The level of ``'polarity'`` when none is given, in sample units (12.5 % FSH), the same
#: in the API, the command line and the viewer. A peak below it is noise, not an echo:
#: its sign would be a coin toss (an unlevelled polarity image calls every quiet A-scan
#: "+1" or "-1"), so such A-scans are 0 and not measured. 16 lies well above the few
#: sample units of electronic noise of an 8-bit acquisition and below any echo worth
#: gating; give ``threshold`` for another.
POLARITY_LEVEL: Final = 16.0

#: A threshold or level: sample units, or a ``"%"`` string of full screen height.
Level: TypeAlias = float | str

_T = TypeVar("_T")


class KindInfo(NamedTuple):
    """One row of :data:`KINDS`."""

    #: Element type of the image.
    dtype: np.dtype[Any]
    #: The value of pixels without one (no interface found, gate clipped away).
    no_value: int | float | bool
    #: Unit of the values ("" for signs and flags).
    unit: str
    #: What the value is.
    description: str


_I8, _F32, _F64, _BOOL = (np.dtype(t) for t in (np.int8, np.float32, np.float64, np.bool_))

#: The C-scan kinds: name -> (dtype, no value, unit, description). Times are on
#: the scan's time axis (``tzero_ns + i * sample_spacing_ns``; start indices are
#: not applied, as in :meth:`~sonivex.Scan.time_window`), or from the interface
#: sample when the gate follows one.
KINDS: Final[Mapping[str, KindInfo]] = MappingProxyType(
    {
        "peak": KindInfo(
            _I8,
            0,
            "sample units",
            "the signed sample of largest magnitude in the gate (the first on ties)",
        ),
        "absmax": KindInfo(
            _I8,
            0,
            "sample units",
            "the largest magnitude, clipped to 127 (as Scan.image('absmax'))",
        ),
        "max": KindInfo(_I8, 0, "sample units", "the largest sample (as Scan.image('max'))"),
        "min": KindInfo(_I8, 0, "sample units", "the smallest sample"),
        "power": KindInfo(
            _F32, math.nan, "sample units²", "the sum of squared samples (as Scan.image('power'))"
        ),
        "tof": KindInfo(
            _F64,
            math.nan,
            "ns",
            "the time of the peak (from the interface when the gate follows one)",
        ),
        "polarity": KindInfo(
            _I8,
            0,
            "",
            "the sign of the peak, +1 or -1; 0 (not measured: no echo) where |peak| is below "
            "the level (threshold, default POLARITY_LEVEL = 16)",
        ),
        "crossing": KindInfo(
            _F64,
            math.nan,
            "ns",
            "the time of the first sample with |x| >= threshold (needs threshold; "
            "from the interface when following); NaN where none is",
        ),
        "found": KindInfo(
            _BOOL,
            False,
            "",
            "whether the gate holds samples: its interface was found and the gate "
            "was not clipped away (True everywhere for a fixed gate)",
        ),
        "interface": KindInfo(
            _F64, math.nan, "ns", "the time of the interface sample (gates that follow one only)"
        ),
    }
)


@keyword_only("name")
def sample_units(value: Level, *, name: str = "threshold") -> float:
    """A level in sample units: a number as it is, a ``"%"`` string of full screen height.

    Parameters
    ----------
    value : float or str
        Sample units (``64``), or percent of full screen height (``"50%"``;
        100 % is :data:`FULL_SCALE`, 128 sample units).
    name : str, optional
        The parameter's name, for the errors.

    Returns
    -------
    float
        Sample units: ``"50%"`` is 64.0, ``"12.5%"`` 16.0.

    Raises
    ------
    ValueError
        For a string that is not a number followed by ``%``, or a value that is
        not finite.
    TypeError
        For anything else than a real number or a string.

    Examples
    --------
    >>> sx.gates.sample_units("50%"), sx.gates.sample_units(40)
    (64.0, 40.0)
    """
    if isinstance(value, str):
        text = value.strip()
        number = None
        if text.endswith("%"):
            try:
                number = float(text[:-1])
            except ValueError:
                pass
        if number is None or not math.isfinite(number):
            raise ValueError(
                f"{name} must be sample units (64) or a percentage of full screen height "
                f"('50%' is {FULL_SCALE / 2:g} sample units), got {value!r}"
            )
        return number * FULL_SCALE / 100.0
    return real(name, value)


def _threshold(name: str, value: object) -> float:
    if not isinstance(value, str):
        real(name, value)  # its TypeError first
    number = sample_units(value, name=name)  # type: ignore[arg-type]
    if not 0.0 < number <= FULL_SCALE:
        raise ValueError(
            f"{name} must be in (0, 128] sample units (int8 magnitudes; 128 is "
            f"full scale, 100 %), got {value if isinstance(value, str) else number!r}"
        )
    return number


def _window(name: str, start: object, end: object) -> tuple[float, float]:
    a, b = real(f"{name} start_ns", start), real(f"{name} end_ns", end)
    if not b > a:
        raise ValueError(f"{name} end_ns ({b!r}) must be greater than start_ns ({a!r})")
    return a, b


@dataclass(frozen=True, slots=True)
class Interface:
    """The echo a :class:`Gate` follows in each A-scan: the surface (sync) echo, as a rule.

    The gates of a package are placed under its surface echo, the first strong
    echo of each A-scan (the front wall), which moves with the part's tilt and
    warpage; the command line and the viewer call it "the surface". The name
    of the class says what it is in general: any interface whose echo crosses
    a level can be followed.

    Parameters
    ----------
    threshold : float or str
        Level in sample units, 0 < threshold <= 128, or a ``"%"`` string of
        full screen height (``"30%"``; see :func:`sample_units`).
    polarity : {'absolute', 'positive', 'negative'}, optional
        What crosses it: ``|x| >= threshold`` (default), ``x >= threshold``
        or ``x <= -threshold``.
    search : (start_ns, end_ns), optional
        Where to look, on the scan's time axis, rounded to samples as
        :meth:`~sonivex.Scan.time_window` rounds; default the whole A-scan.
    edge : {'crossing', 'peak'}, optional
        The interface sample: ``'crossing'`` (default) the first sample of
        the search window that crosses the threshold; ``'peak'`` the extreme
        sample of the lobe it starts (the run of consecutive samples beyond the
        threshold with the crossing's sign; its largest magnitude, the first
        on ties), which does not move with the echo's amplitude as the
        crossing does.

    Raises
    ------
    ValueError
        For a threshold outside (0, 128], a NaN, an unknown polarity or edge
        (the message lists the valid ones), or a search window whose end is
        not after its start.
    TypeError
        For values that are not numbers.
    """

    threshold: float
    polarity: Polarity = field(default="absolute", kw_only=True)
    search: tuple[float, float] | None = field(default=None, kw_only=True)
    edge: Edge = field(default="crossing", kw_only=True)

    # Written out (the dataclass keeps it) so that the threshold may be a "%" string while
    # the attribute is always sample units.
    def __init__(
        self,
        threshold: Level,
        *,
        polarity: Polarity = "absolute",
        search: tuple[float, float] | None = None,
        edge: Edge = "crossing",
    ) -> None:
        object.__setattr__(self, "threshold", _threshold("Interface threshold", threshold))
        choice("interface polarity", polarity, POLARITIES)
        choice("interface edge", edge, EDGES)
        object.__setattr__(self, "polarity", polarity)
        object.__setattr__(self, "edge", edge)
        if search is not None:
            try:
                start, end = search
            except (TypeError, ValueError):
                raise TypeError(
                    f"Interface search must be None or (start_ns, end_ns), got {search!r}"
                ) from None
            search = _window("Interface search", start, end)
        object.__setattr__(self, "search", search)

    def _native(self) -> tuple[float, str, str, float, float]:
        start, end = self.search if self.search is not None else (math.nan, math.nan)
        return self.threshold, self.polarity, self.edge, start, end


@dataclass(frozen=True, slots=True)
class Gate:
    """A time gate: the samples of every A-scan from ``start_ns`` to ``end_ns``.

    Parameters
    ----------
    start_ns, end_ns : float
        Without ``follow``: times on the scan's time axis, giving the samples
        :meth:`Scan.time_window(start_ns, end_ns) <sonivex.Scan.time_window>`
        keeps (``round((t - tzero_ns) * sample_rate_mhz / 1000)``, ties to
        even, clipped to the A-scan). With ``follow``: offsets from each
        A-scan's interface sample, rounded the same way and clipped to the
        A-scan; they may be negative.
    follow : Interface, optional
        The echo the gate follows. An A-scan where it is not found, or whose
        gate lies wholly outside the A-scan, has no value (see :data:`KINDS`).

    Raises
    ------
    ValueError
        If a time is not finite or ``end_ns <= start_ns``.
    TypeError
        For times that are not numbers or a ``follow`` that is not an Interface.

    Examples
    --------
    A fixed gate gives the samples :meth:`~sonivex.Scan.time_window` keeps:

    >>> scan = sx.open_scan(sx.examples.part())
    >>> scan.cscan(sx.Gate(1300, 1500), "max").shape
    (64, 96)

    A gate 60 to 200 ns under the front wall of each A-scan, and its polarity
    image: -1 where the largest echo there is inverted (the defects of this
    part), 0 where it stays below the threshold (no echo: not measured):

    >>> surface = sx.Interface(40, polarity="positive", edge="peak", search=(1250, 1450))
    >>> gate = sx.Gate(60, 200, follow=surface)
    >>> images = scan.cscans(gate, ["peak", "tof", "polarity"], threshold=30)
    >>> inverted = images["polarity"] == -1
    >>> defects = scan.labels.values.reshape(scan.shape) > 0
    >>> int(inverted.sum()), bool(defects[inverted].all())
    (332, True)
    >>> [round(g.start_ns) for g in gate.split(4)]      # four depth slices of it
    [60, 95, 130, 165]
    """

    start_ns: float
    end_ns: float
    follow: Interface | None = field(default=None, kw_only=True)

    def __post_init__(self) -> None:
        start, end = _window("Gate", self.start_ns, self.end_ns)
        object.__setattr__(self, "start_ns", start)
        object.__setattr__(self, "end_ns", end)
        if self.follow is not None and not isinstance(self.follow, Interface):
            raise TypeError(
                f"Gate follow must be an Interface or None, got {type(self.follow).__name__}"
            )

    @property
    def width_ns(self) -> float:
        """``end_ns - start_ns``."""
        return self.end_ns - self.start_ns

    def split(self, n: int) -> tuple[Gate, ...]:
        """``n`` consecutive gates of equal width covering this one (the same ``follow``).

        Gate ``k`` spans ``start_ns + k * (end_ns - start_ns) / n`` to the same
        expression for ``k + 1`` (``end_ns`` itself for the last).
        """
        n = count("n", n, 1)
        edges = [self.start_ns + k * (self.end_ns - self.start_ns) / n for k in range(n)]
        edges.append(self.end_ns)
        return tuple(Gate(a, b, follow=self.follow) for a, b in itertools.pairwise(edges))


class CScans(dict[str, _T]):
    """The images of :meth:`Scan.cscans <sonivex.Scan.cscans>` by kind (a dict, as before),
    and which A-scans each measured.

    ``measured[kind]`` is a bool image of the shape of ``self[kind]``: False where
    the A-scan has no value of that kind (see the module's Coverage). Float
    kinds also hold NaN there; int kinds hold their ``no_value``, which a real
    value can equal, so that only the mask tells them apart. Dask arrays for
    :func:`sonivex.dask.cscans`.
    """

    __slots__ = ("measured",)

    def __init__(self, images: Mapping[str, _T], measured: Mapping[str, _T]) -> None:
        super().__init__(images)
        #: kind -> bool image: True where the A-scan was measured.
        self.measured: dict[str, _T] = dict(measured)


class CScan(NamedTuple, Generic[_T]):
    """A gated image and which A-scans it measured: :meth:`Scan.cscan(...,
    measured=True) <sonivex.Scan.cscan>` and :meth:`~sonivex.Scan.slices`. Unpacks as
    ``values, measured = ...``; :meth:`~sonivex.Scan.region_report` takes it whole."""

    #: The image (or stack), of the kind's dtype.
    values: _T
    #: bool, the same shape: True where the A-scan was measured.
    measured: _T


def sample_index(t_ns: float, tzero_ns: float, sample_rate_mhz: float, scanlen: int) -> int:
    """The sample of a time, as :meth:`Scan.time_window <sonivex.Scan.time_window>` places it.

    Parameters
    ----------
    t_ns : float
        The time, in ns on the scan's time axis.
    tzero_ns : float
        Time of sample 0, in ns.
    sample_rate_mhz : float
        Samples per microsecond (MHz).
    scanlen : int
        Samples per A-scan.

    Returns
    -------
    int
        ``round((t_ns - tzero_ns) * sample_rate_mhz * 0.001)``, ties to even, clipped to
        0 .. ``scanlen`` (0 for NaN).

    Examples
    --------
    >>> sx.gates.sample_index(1400.0, tzero_ns=1200.0, sample_rate_mhz=250.0, scanlen=512)
    50
    """
    x = (float(t_ns) - float(tzero_ns)) * (float(sample_rate_mhz) * 0.001)
    if math.isnan(x):
        return 0
    return int(min(max(float(np.rint(x)), 0.0), float(scanlen)))
