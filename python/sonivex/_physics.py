"""What a dataset's samples mean in time: per-cube sample rates, time origins and headers.

A ``.h5samd`` file written by this package carries them in three datasets
after the rest of the layout (``cube_sample_rates_mhz``, ``cube_tzeros_ns``,
``cube_headers``); files without them read as not knowing (None).
"""

from __future__ import annotations

import json
import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

from ._units import warn_user
from ._header import Header

NativePhysics = tuple[list[float], list[float], list[str]]


@dataclass(frozen=True)
class Physics:
    """Per cube: sample rate in MHz (NaN: not known), time of column 0 of ``X`` in ns,
    and the scan's header as JSON ("" when not known)."""

    sample_rates_mhz: tuple[float, ...]
    tzeros_ns: tuple[float, ...]
    headers: tuple[str, ...]

    @classmethod
    def from_headers(cls, headers: Sequence[Header]) -> Physics:
        return cls(
            tuple(float(h.sample_rate_mhz) for h in headers),
            tuple(float(h.tzero_ns) for h in headers),
            tuple(h.to_json() for h in headers),
        )

    @classmethod
    def unknown(cls, n_cubes: int) -> Physics:
        return cls((math.nan,) * n_cubes, (math.nan,) * n_cubes, ("",) * n_cubes)

    @classmethod
    def from_native(cls, native: Any, n_cubes: int, path: str) -> Physics | None:
        """From a layout's ``physics`` entry of the file ``path``; None when absent or not
        one entry per cube. Entries no reader could use are refused by name
        (FileFormatError): see :func:`physics_problem`."""
        if native is None:
            return None
        rates, tzeros, headers = native
        if not len(rates) == len(tzeros) == len(headers) == n_cubes:
            return None
        physics = cls(
            tuple(float(r) for r in rates),
            tuple(float(t) for t in tzeros),
            tuple(str(h) for h in headers),
        )
        problem = physics_problem(physics)
        if problem is not None:
            from ._files import DATASET_FILE, FileFormatError

            raise FileFormatError(f"{path!r} is not a valid {DATASET_FILE}: {problem}")
        return physics

    def native(self) -> NativePhysics:
        return list(self.sample_rates_mhz), list(self.tzeros_ns), list(self.headers)

    @property
    def n_cubes(self) -> int:
        return len(self.sample_rates_mhz)

    def common_rate_mhz(self) -> float | None:
        """The rate all cubes share, or None (rates differ or are not known)."""
        rates = set(self.sample_rates_mhz)
        if len(rates) != 1:
            return None
        rate = rates.pop()
        return rate if math.isfinite(rate) and rate > 0 else None

    def warn_if_mixed(self, what: str) -> None:
        """A UserWarning naming the cubes' rates when they differ."""
        groups: dict[float, list[int]] = {}
        for k, rate in enumerate(self.sample_rates_mhz):
            groups.setdefault(rate, []).append(k)
        if len(groups) > 1:
            parts = []
            for rate, cubes in groups.items():
                shown = ", ".join(map(str, cubes[:5])) + (
                    f" and {len(cubes) - 5} more" if len(cubes) > 5 else ""
                )
                parts.append(f"{rate:g} MHz: cubes {shown}")
            warn_user(
                f"{what}: the cubes were sampled at different rates ("
                + "; ".join(parts)
                + "); one fs_hz does not fit them all"
            )

    def shifted(self, samples: int) -> Physics:
        """The physics after the first ``samples`` of every row were cut off (a gate)."""
        if samples == 0:
            return self
        return Physics(
            self.sample_rates_mhz,
            tuple(
                t + samples * 1000.0 / r
                for t, r in zip(self.tzeros_ns, self.sample_rates_mhz, strict=True)
            ),
            self.headers,
        )

    def headers_of(self) -> list[Header | None]:
        return [None if not text else header_from_json(text) for text in self.headers]


def concatenated(parts: Sequence[tuple[Physics | None, int]]) -> Physics | None:
    """The physics of datasets pooled in order (each with its number of cubes); None when
    none of them knows it."""
    if all(p is None for p, _ in parts):
        return None
    rates: list[float] = []
    tzeros: list[float] = []
    headers: list[str] = []
    for physics, n_cubes in parts:
        p = physics if physics is not None else Physics.unknown(n_cubes)
        rates += p.sample_rates_mhz
        tzeros += p.tzeros_ns
        headers += p.headers
    return Physics(tuple(rates), tuple(tzeros), tuple(headers))


_FIELDS = {
    "scanspline": "cols",
    "nlines": "nlines",
    "scanlen": "scanlen",
    "samplerate": "sample_rate_mhz",
    "tzero": "tzero_ns",
    "resolution": "resolution_um",
    "interpolated": "interpolated",
    "quality": "quality",
    "mode": "mode",
    "transducer_in": "transducer_in",
    "transducer_through": "transducer_through",
    "cellid": "cellid",
    "downsample_factor": "downsample_factor",
}


def header_from_json(text: str) -> Header:
    """The header :meth:`Header.to_json` wrote."""
    fields = json.loads(text)
    known = {_FIELDS[k]: v for k, v in fields.items() if k in _FIELDS}
    extra = {k: v for k, v in fields.items() if k not in _FIELDS}
    return Header(**known, extra=extra or None)


def physics_problem(physics: Physics) -> str | None:
    """What makes a file's per-cube physics unusable, or None.

    A sample rate must be positive and finite, or NaN (not known: the times
    are then NaN); a time origin finite or NaN; a header empty (not known) or
    the JSON object :meth:`Header.to_json` writes, whose fields have their
    types. Anything else (a rate of 0 would divide by zero) is refused.
    """
    for k, rate in enumerate(physics.sample_rates_mhz):
        if not (math.isnan(rate) or (math.isfinite(rate) and rate > 0.0)):
            return (
                f"cube {k} has the sample rate {rate!r} MHz in 'cube_sample_rates_mhz'; it "
                "must be positive and finite, or NaN (not known)"
            )
    for k, tzero in enumerate(physics.tzeros_ns):
        if math.isinf(tzero):
            return f"cube {k} has the time origin {tzero!r} ns in 'cube_tzeros_ns'"
    for k, text in enumerate(physics.headers):
        if not text:
            continue
        try:
            header_from_json(text)
        except (ValueError, TypeError, AttributeError, RecursionError, OverflowError) as e:
            reason = "it nests too deeply" if isinstance(e, RecursionError) else str(e)
            return f"cube {k} has a header in 'cube_headers' that does not read as one: {reason}"
    return None


def stored_problem(physics: Physics | None, resolutions: Sequence[float]) -> str | None:
    """What a dataset writer must not store, for the readers would refuse it: the
    per-cube physics of :func:`physics_problem`, and a resolution below 0 or
    infinite (0 and NaN say it is not known)."""
    for k, resolution in enumerate(resolutions):
        if not (math.isnan(resolution) or (math.isfinite(resolution) and resolution >= 0.0)):
            return (
                f"cube {k} has the resolution {resolution!r} um; it must be finite and at "
                "least 0, or NaN (not known)"
            )
    return None if physics is None else physics_problem(physics)
