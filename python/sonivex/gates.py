"""Time gates and C-scan measures: :class:`Gate`, :class:`Interface` and the table of kinds.

A :class:`Gate` selects the samples of every A-scan between two times; with
``follow=Interface(...)`` the two times are offsets from an echo found in each
A-scan (the front wall, say), so the gate stays on one interface however the
part is tilted or warped. :meth:`Scan.cscans <sonivex.Scan.cscans>` reduces
the gated samples of every A-scan to the values of :data:`KINDS` in one pass;
:meth:`~sonivex.Scan.slices` gives a stack of consecutive gates and
:meth:`~sonivex.Scan.frequency_cscan` amplitudes at chosen frequencies.

Thresholds and levels are in sample units: the int8 values of the A-scans,
whose magnitudes reach 128 at full scale. Wherever one is taken, a string
such as ``"25%"`` gives it in percent of full screen height (FSH), 128 sample
units being 100 % (``"25%"`` is 32, ``"50%"`` is 64): :func:`sample_units`.

Coverage: every gated result says which A-scans were measured. An A-scan is
not measured where the gate holds no sample (the surface echo a following
gate looks for was not found, or the gate fell outside the A-scan) and, for
``'polarity'`` and ``'crossing'``, where no sample reaches the level (no echo:
the sign of noise is not an answer). Float kinds hold NaN there; the masks of
:class:`CScans` (``Scan.cscans(...).measured``) and :class:`CScan`
(``Scan.cscan(..., measured=True)``) say it for every kind.
"""

from __future__ import annotations

import itertools
import math
import numbers
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass, field
from types import MappingProxyType
from typing import Any, Final, Generic, Literal, NamedTuple, TypeAlias, TypeVar, overload

import numpy as np
import numpy.typing as npt


from ._arrays import callback, choice, count, flag
from ._files import ProgressCallback
from .labels import Labels

__all__ = [
    "FULL_SCALE",
    "KINDS",
    "POLARITY_LEVEL",
    "CScan",
    "CScanKind",
    "CScans",
    "Edge",
    "Gate",
    "Interface",
    "KindInfo",
    "Level",
    "Polarity",
    "area_fraction",
    "depth_mm",
    "sample_index",
    "sample_units",
]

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


def _real(name: str, value: object) -> float:
    """A finite real number; TypeError for other types (bool included), ValueError for NaN and
    infinities."""
    if isinstance(value, bool | np.bool_) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    number = float(value)
    if not math.isfinite(number):
        raise ValueError(f"{name} must be finite, got {number!r}")
    return number


def sample_units(value: Level, name: str = "threshold") -> float:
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
    return _real(name, value)


def _threshold(name: str, value: object) -> float:
    if not isinstance(value, str):
        _real(name, value)  # its TypeError first
    number = sample_units(value, name)  # type: ignore[arg-type]
    if not 0.0 < number <= FULL_SCALE:
        raise ValueError(
            f"{name} must be in (0, 128] sample units (int8 magnitudes; 128 is "
            f"full scale, 100 %), got {value if isinstance(value, str) else number!r}"
        )
    return number


def _window(name: str, start: object, end: object) -> tuple[float, float]:
    a, b = _real(f"{name} start_ns", start), _real(f"{name} end_ns", end)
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


def _kind_list(kinds: Iterable[str] | str) -> list[str]:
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


def _gate_arguments(gate: object, kinds: list[str], threshold: object) -> dict[str, Any]:
    """The keyword arguments of ``_sonivex.gates._cscans`` other than the samples and axis,
    with the checks that need no scan. ``'polarity'`` always has a level:
    :data:`POLARITY_LEVEL` when no threshold is given."""
    if not isinstance(gate, Gate):
        raise TypeError(f"gate must be a sonivex.Gate, got {type(gate).__name__}")
    level = None if threshold is None else _threshold("threshold", threshold)
    if "crossing" in kinds and level is None:
        raise ValueError("kind 'crossing' needs a threshold (sample units, in (0, 128])")
    if "interface" in kinds and gate.follow is None:
        raise ValueError("kind 'interface' needs a gate that follows an Interface")
    if level is None and "polarity" in kinds:
        level = POLARITY_LEVEL
    return {"follow": None if gate.follow is None else gate.follow._native(), "threshold": level}


def _with_found(kinds: list[str]) -> list[str]:
    """The kinds a pass computes: those asked, and ``'found'`` for the masks."""
    return kinds if "found" in kinds else [*kinds, "found"]


def _measured(kind: str, values: npt.NDArray[Any], found: npt.NDArray[Any]) -> npt.NDArray[Any]:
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


def _frequencies(freqs_hz: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Frequencies in Hz as a 1-D float64 array (a scalar becomes one frequency)."""
    array = np.atleast_1d(np.asarray(freqs_hz, dtype=np.float64))
    if array.ndim != 1:
        raise ValueError(f"freqs_hz must be a number or 1-D, got shape {array.shape}")
    return np.ascontiguousarray(array)


# ------------------------------------------------------- passes over a scan

_BlockMeasure: TypeAlias = Callable[[npt.NDArray[np.int8]], list[npt.NDArray[Any]]]


def _over_rows(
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


def _as_image(values: npt.NDArray[Any], kind: str) -> npt.NDArray[Any]:
    """A native result as the kind's dtype (found comes as uint8)."""
    return values.view(np.bool_) if kind == "found" else values


# ---------------------------------------------------------------- analysis


@overload
def depth_mm(tof_ns: float, velocity_m_s: float) -> float: ...
@overload
def depth_mm(tof_ns: npt.ArrayLike, velocity_m_s: float) -> npt.NDArray[np.float64]: ...


def depth_mm(tof_ns: npt.ArrayLike, velocity_m_s: float) -> float | npt.NDArray[np.float64]:
    """Depth in mm of a reflector from its two-way time of flight.

    ``velocity_m_s * tof_ns / 2 * 1e-6``: the sound travels to the
    reflector and back. NaN times (pixels without a value) stay NaN.

    Parameters
    ----------
    tof_ns : float or array_like
        Time of flight in ns, e.g. a ``'tof'`` image of a gate that follows
        the front-wall echo (so the time is measured from the surface).
    velocity_m_s : float
        Sound velocity in the material in m/s, positive (about 2900 for
        mould compound, 8400 for silicon).

    Returns
    -------
    float or ndarray of float64
        A float for a number, else an array of the shape of ``tof_ns``.
    """
    velocity = _real("velocity_m_s", velocity_m_s)
    if velocity <= 0.0:
        raise ValueError(f"velocity_m_s must be positive, got {velocity!r}")
    if isinstance(tof_ns, numbers.Real) and not isinstance(tof_ns, bool | np.bool_):
        return velocity * float(tof_ns) / 2 * 1e-6
    times = np.asarray(tof_ns, dtype=np.float64)
    depth: npt.NDArray[np.float64] = velocity * times / 2 * 1e-6
    return depth


def _selected(
    image: npt.NDArray[Any],
    threshold: float,
    above: bool,
    measured: npt.NDArray[np.bool_] | None = None,
) -> tuple[npt.NDArray[np.bool_], npt.NDArray[np.bool_]]:
    """(valid, selected) pixels: valid are measured and not NaN, selected are valid and
    >= threshold (``above``) or < threshold."""
    valid = ~np.isnan(image) if image.dtype.kind in "fc" else np.ones(image.shape, np.bool_)
    if measured is not None:
        valid &= measured
    with np.errstate(invalid="ignore"):
        hit = image >= threshold if above else image < threshold
    return valid, hit & valid


def _image(image: npt.ArrayLike, name: str = "image") -> npt.NDArray[Any]:
    array = np.asarray(image)
    if array.ndim != 2:
        raise ValueError(f"{name} must be 2-D (nlines, cols), got shape {array.shape}")
    if array.dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold real numbers or booleans, got dtype {array.dtype}")
    return array


def _mask(name: str, mask: npt.ArrayLike, shape: tuple[int, ...]) -> npt.NDArray[np.bool_]:
    region = np.asarray(mask)
    if region.dtype != np.bool_ or region.shape != shape:
        raise ValueError(
            f"{name} must be a boolean array of shape {shape}, got "
            f"{region.dtype} of shape {region.shape}"
        )
    return region


def _image_and_mask(
    image: npt.ArrayLike | CScan[Any], measured: npt.ArrayLike | None
) -> tuple[npt.NDArray[Any], npt.NDArray[np.bool_] | None]:
    """The image and its measured mask, from a :class:`CScan` or the two given apart."""
    if isinstance(image, CScan):
        if measured is not None:
            raise TypeError("measured is given twice: by the CScan and by measured=")
        image, measured = image.values, image.measured
    array = _image(image)
    return array, None if measured is None else _mask("measured", measured, array.shape)


def area_fraction(
    image: npt.ArrayLike | CScan[Any],
    threshold: Level,
    *,
    above: bool = True,
    mask: npt.ArrayLike | None = None,
    measured: npt.ArrayLike | None = None,
) -> float:
    """Fraction of the measured pixels of an image at or above a threshold (or below it).

    Parameters
    ----------
    image : array_like, shape (nlines, cols), or CScan
        A C-scan, e.g. an ``'absmax'`` image of the gate of a die attach.
        NaN pixels (no value) count neither way; nor do those that a
        :class:`CScan`, or ``measured``, marks as not measured.
    threshold : float or str
        In the image's unit; a ``"%"`` string is percent of full screen height
        (:func:`sample_units`), for images in sample units.
    above : bool, optional
        Count ``value >= threshold`` (default) or ``value < threshold``; the
        two fractions add up to 1.
    mask : array_like of bool, shape (nlines, cols), optional
        Only these pixels (a region; :meth:`Labels.mask <sonivex.Labels.mask>`
        reshaped to the grid). Default: all.
    measured : array_like of bool, shape (nlines, cols), optional
        Which pixels hold a value (``Scan.cscans(...).measured[kind]``).

    Returns
    -------
    float
        In [0, 1]; NaN when no pixel is counted.
    """
    array, known = _image_and_mask(image, measured)
    level = sample_units(threshold)
    valid, hit = _selected(array, level, flag("above", above), known)
    if mask is not None:
        region = _mask("mask", mask, array.shape)
        valid, hit = valid & region, hit & region
    n = int(valid.sum())
    return int(hit.sum()) / n if n else math.nan


def _region_report(
    image: npt.ArrayLike | CScan[Any],
    threshold: Level,
    labels: Labels,
    shape: tuple[int, int],
    resolution_um: float,
    *,
    above: bool = True,
    measured: npt.ArrayLike | None = None,
) -> list[dict[str, Any]]:
    """The table of :meth:`sonivex.Scan.region_report`."""
    array, known = _image_and_mask(image, measured)
    if array.shape != shape:
        raise ValueError(f"image must have the scan's grid shape {shape}, got {array.shape}")
    level = sample_units(threshold)
    valid, hit = _selected(array, level, flag("above", above), known)
    pixel_mm2 = (
        (resolution_um * 1e-3) ** 2 if math.isfinite(resolution_um) and resolution_um > 0 else None
    )
    values = labels.values
    if values.size != array.size:
        raise ValueError(
            f"{values.size} labels for a grid of {array.size} pixels; the labels "
            "must match the scan"
        )
    grid = values.reshape(shape)

    def row(region: str, label: int | None, where: npt.NDArray[np.bool_]) -> dict[str, Any]:
        pixels, n_valid = int(where.sum()), int((valid & where).sum())
        selected = int((hit & where).sum())
        return {
            "region": region,
            "label": label,
            "pixels": pixels,
            "area_mm2": None if pixel_mm2 is None else pixels * pixel_mm2,
            "valid_pixels": n_valid,
            "measured_pixels": n_valid,
            "unmeasured_pixels": pixels - n_valid,
            "unmeasured_share": (pixels - n_valid) / pixels if pixels else None,
            "selected_pixels": selected,
            "selected_area_mm2": None if pixel_mm2 is None else selected * pixel_mm2,
            "fraction": selected / n_valid if n_valid else None,
        }

    report = [row("all", None, np.ones(shape, np.bool_))]
    for value in sorted(int(v) for v in np.unique(values)):
        report.append(row(labels.name_of(value), value, grid == value))
    return report
