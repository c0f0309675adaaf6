"""The header of an acquisition: :class:`Header` (the public names are those of
:mod:`sonivex.header`)."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, TypeAlias

import numpy as np
import numpy.typing as npt

import _sonivex

from ._arrays import flag, integer
from ._units import check_rate_mhz
from ._wrapper import NativeWrapper

__all__ = ["ConversionError", "ConversionOverflowError", "ExtraValue", "Header"]

#: Values an ``extra`` entry can take. Lists and dicts are stored as compact
#: JSON text and come back parsed.
ExtraValue: TypeAlias = bool | int | float | str | list[Any] | dict[str, Any]

#: Raised for an ``extra`` key that is not a ``str``: a ``TypeError`` that is
#: also a ``RuntimeError`` (``_sonivex.ConversionError``).
ConversionError = _sonivex.ConversionError

#: Raised for an ``extra`` integer value outside the signed 64-bit range: an
#: ``OverflowError`` that is also a ``RuntimeError``
#: (``_sonivex.ConversionOverflowError``).
ConversionOverflowError = _sonivex.ConversionOverflowError


class Header(NativeWrapper[_sonivex.SAMHeader]):
    """Metadata of one SAM acquisition: grid, sampling, timing and settings.

    A ``Header`` is a thin, typed view of a native :class:`_sonivex.SAMHeader`
    (reachable as :attr:`native`). The header of a :class:`~sonivex.Scan` is a
    live view: changing a field changes the scan.

    Parameters
    ----------
    nlines : int
        Number of grid lines (rows of the C-scan).
    cols : int
        Number of A-scans per line (columns of the C-scan).
    scanlen : int
        Samples per A-scan.
    sample_rate_mhz : float
        Sampling rate in MHz.
    tzero_ns : int, optional
        Time of sample 0 in ns. Default 0.
    resolution_um : float, optional
        Lateral resolution (grid spacing) in um per pixel. Default 0.0 (unknown).
    interpolated : bool, optional
        Whether the acquisition was interpolated. Default False.
    quality : bool, optional
        Quality flag of the acquisition (True = high). Default True.
    mode : str, optional
        Acquisition mode, ``'echo'``, ``'through'`` or ``''``. Default ``''``.
    transducer_in, transducer_through : str, optional
        Descriptions of the input and through transducers. Default ``''``.
    cellid : str, optional
        Identifier of the scanned cell. Default ``''``.
    downsample_factor : int, optional
        Factor by which the samples were already downsampled. Default 1.
    extra : mapping of str to value, optional
        Additional metadata; values are bool, int (64-bit), float, str, or
        lists/dicts (stored as JSON text). Default: none.

    All parameters are keyword-only.
    """

    __slots__ = ()
    _NATIVE = _sonivex.SAMHeader
    _native: _sonivex.SAMHeader
    _BY_VALUE = True

    def __init__(
        self,
        *,
        nlines: int,
        cols: int,
        scanlen: int,
        sample_rate_mhz: float,
        tzero_ns: int = 0,
        resolution_um: float = 0.0,
        interpolated: bool = False,
        quality: bool = True,
        mode: str = "",
        transducer_in: str = "",
        transducer_through: str = "",
        cellid: str = "",
        downsample_factor: int = 1,
        extra: Mapping[str, ExtraValue] | None = None,
    ) -> None:
        self._native = _sonivex.SAMHeader(
            scanspline=integer("cols", cols),
            nlines=integer("nlines", nlines),
            scanlen=integer("scanlen", scanlen),
            samplerate=float(sample_rate_mhz),
            tzero=integer("tzero_ns", tzero_ns),
            resolution=float(resolution_um),
            interpolated=flag("interpolated", interpolated),
            quality=flag("quality", quality),
            mode=mode,
            transducer_in=transducer_in,
            transducer_through=transducer_through,
            cellid=cellid,
            downsample_factor=integer("downsample_factor", downsample_factor),
            extra=None if extra is None else dict(extra),
        )
        check_rate_mhz("sample_rate_mhz", self._native.samplerate)

    # Grid.
    @property
    def nlines(self) -> int:
        """Number of grid lines (rows of the C-scan)."""
        return self._native.nlines

    @nlines.setter
    def nlines(self, value: int) -> None:
        self._native.nlines = integer("nlines", value)

    @property
    def cols(self) -> int:
        """Number of A-scans per line (columns of the C-scan); native ``scanspline``."""
        return self._native.scanspline

    @cols.setter
    def cols(self, value: int) -> None:
        self._native.scanspline = integer("cols", value)

    @property
    def resolution_um(self) -> float:
        """Lateral resolution (grid spacing) in um per pixel."""
        return self._native.resolution

    @resolution_um.setter
    def resolution_um(self, value: float) -> None:
        self._native.resolution = float(value)

    # Sampling.
    @property
    def scanlen(self) -> int:
        """Samples per A-scan."""
        return self._native.scanlen

    @scanlen.setter
    def scanlen(self, value: int) -> None:
        self._native.scanlen = integer("scanlen", value)

    @property
    def sample_rate_mhz(self) -> float:
        """Sampling rate in MHz."""
        return self._native.samplerate

    @sample_rate_mhz.setter
    def sample_rate_mhz(self, value: float) -> None:
        check_rate_mhz("sample_rate_mhz", float(value))
        self._native.samplerate = float(value)

    @property
    def sample_spacing_ns(self) -> float:
        """Time between two samples in ns (``1000 / sample_rate_mhz``)."""
        rate = self._native.samplerate
        return float("inf") if rate == 0 else 1000.0 / rate

    @property
    def tzero_ns(self) -> int:
        """Time of sample 0 in ns."""
        return self._native.tzero

    @tzero_ns.setter
    def tzero_ns(self, value: int) -> None:
        self._native.tzero = integer("tzero_ns", value)

    @property
    def downsample_factor(self) -> int:
        """Factor by which the samples were downsampled since acquisition."""
        return self._native.downsample_factor

    @downsample_factor.setter
    def downsample_factor(self, value: int) -> None:
        self._native.downsample_factor = integer("downsample_factor", value)

    # Settings.
    @property
    def interpolated(self) -> bool:
        """Whether the acquisition was interpolated."""
        return self._native.interpolated

    @interpolated.setter
    def interpolated(self, value: bool) -> None:
        self._native.interpolated = flag("interpolated", value)

    @property
    def quality(self) -> bool:
        """Quality flag of the acquisition (True = high quality)."""
        return self._native.quality

    @quality.setter
    def quality(self, value: bool) -> None:
        self._native.quality = flag("quality", value)

    @property
    def mode(self) -> str:
        """Acquisition mode, ``'echo'``, ``'through'`` or ``''`` (not checked)."""
        return self._native.mode

    @mode.setter
    def mode(self, value: str) -> None:
        self._native.mode = value

    @property
    def transducer_in(self) -> str:
        """Description of the input transducer."""
        return self._native.transducer_in

    @transducer_in.setter
    def transducer_in(self, value: str) -> None:
        self._native.transducer_in = value

    @property
    def transducer_through(self) -> str:
        """Description of the through transducer."""
        return self._native.transducer_through

    @transducer_through.setter
    def transducer_through(self, value: str) -> None:
        self._native.transducer_through = value

    @property
    def cellid(self) -> str:
        """Identifier of the scanned cell."""
        return self._native.cellid

    @cellid.setter
    def cellid(self, value: str) -> None:
        self._native.cellid = value

    @property
    def extra(self) -> dict[str, object]:
        """Additional metadata as a new dict.

        Assigning a mapping replaces all entries; values stored as JSON text
        (lists, dicts) come back parsed. Changing the returned dict does not
        change the header.
        """
        return self._native.extra

    @extra.setter
    def extra(self, value: Mapping[str, ExtraValue] | None) -> None:
        self._native.extra = None if value is None else dict(value)

    # Derived values.
    def times_ns(self, start: int = 0, end: int | None = None) -> npt.NDArray[np.float64]:
        """Time of every sample in ns.

        Parameters
        ----------
        start : int, optional
            First sample index (inclusive). Default 0.
        end : int or None, optional
            Last sample index (exclusive). Default None: ``scanlen``. An ``end``
            below ``start`` also means ``scanlen``.

        Returns
        -------
        times : ndarray of float64, shape (end - start,)
            Element ``i`` is ``tzero_ns + (start + i) * 1000 / sample_rate_mhz``.
            Empty when ``end <= start``.
        """
        return self._native.time(start, -1 if end is None else end)

    def stable_hash(self) -> int:
        """64-bit hash of all fields, the same in every process (``hash()`` reduces it)."""
        return self._native.__hash__()

    def to_dict(self) -> dict[str, object]:
        """The fields and ``extra`` entries as one flat dict (native field names).

        Keys are ``scanspline`` (= :attr:`cols`), ``nlines``, ``interpolated``,
        ``scanlen``, ``samplerate`` (MHz), ``tzero`` (ns), ``quality``,
        ``resolution`` (um/pixel), ``mode``, ``transducer_in``,
        ``transducer_through``, ``cellid``, ``downsample_factor``, then every
        ``extra`` entry (an entry named like a field replaces it here).
        """
        return self._native.to_json()

    def to_json(self) -> str:
        """:meth:`to_dict` as compact JSON text with sorted keys."""
        return self._native.json_str()

    def copy(self) -> Header:
        """An independent copy."""
        return Header.from_native(self._native.copy())

    def _same_value(self, other: Header) -> bool:
        return bool(self._native == other._native)

    def __repr__(self) -> str:
        h = self._native
        extra = self.extra
        lines = [
            "<sonivex.Header>",
            f"grid:      {h.nlines} lines x {h.scanspline} columns, {h.resolution:g} um/pixel",
            f"sampling:  {h.scanlen} samples per A-scan at {h.samplerate:g} MHz "
            f"({self.sample_spacing_ns:g} ns apart), tzero {h.tzero} ns, "
            f"downsample factor {h.downsample_factor}",
            f"settings:  mode {h.mode!r}, transducer in {h.transducer_in!r}, through "
            f"{h.transducer_through!r}, cell {h.cellid!r}, quality "
            f"{'high' if h.quality else 'low'}, interpolated {'yes' if h.interpolated else 'no'}",
        ]
        if extra:
            lines.append("extra:     " + ", ".join(f"{k}={v!r}" for k, v in extra.items()))
        return "\n".join(lines)
