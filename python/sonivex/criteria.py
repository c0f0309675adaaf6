"""Pass or fail: a small declarative criteria file, and the verdict of a part against it.

A lab judges a part by how much of a region is defective: the void share of a
die attach, the largest single void, the delaminated share of an interface,
its growth after a stress. A criteria file (TOML, read with the standard
``tomllib``) says how each kind of defect is found (``[measures.NAME]``: a
gate, a kind, a threshold, as for :func:`sonivex.find_defects`), where
(``[regions.NAME]``: a :class:`~sonivex.Region`; ``"all"`` is the whole grid)
and what is allowed (``[[rules]]``)::

    name = "flip-chip die attach"
    max_unmeasured_percent = 0.5        # more unmeasured: no verdict (incomplete)

    [measures.void]
    gate_ns = [250, 350]                # from the surface echo, with follow
    follow = { threshold = 40, polarity = "positive", edge = "peak" }
    kind = "absmax"
    threshold = "50%"                   # or "otsu", or { healthy_multiple = 1.8 }

    [measures.delamination]
    gate_ns = [250, 350]
    follow = { threshold = 40, polarity = "positive", edge = "peak" }
    kind = "polarity"
    threshold = 0
    above = false                       # inverted echoes

    [regions.die]
    rectangle = [0.5, 0.5, 4.5, 4.5]    # x0, y0, x1, y1
    units = "mm"

    [[rules]]
    region = "die"
    max_void_percent = 5
    max_single_void_mm2 = 0.3
    max_delamination_percent = 10
    max_delamination_change_percent = 5

Measure keys: ``gate_ns`` (required), ``follow`` (``threshold``, and optional
``polarity``, ``edge``, ``search_ns`` as :class:`~sonivex.Interface`), ``kind``
(default ``"absmax"``), ``level`` (of ``polarity`` and ``crossing``),
``threshold`` (required), ``above`` (default true), ``min_area_mm2``,
``connectivity`` (8 or 4).

Rules, for a measure ``M`` (each key a limit; a rule holds when the value is
at most the limit):

=============================  ==================================================
``max_M_percent``              all of M's defects, in % of the region's measured
                               A-scans (the void share of a die attach)
``max_M_mm2``                  their total area in mm²
``max_single_M_mm2``           the largest one's area in mm²
``max_single_M_percent``       the largest one, in % of the measured A-scans
``max_M_change_percent``       the growth of ``max_M_percent`` since an earlier
                               scan of the part, in percentage points (needs one)
=============================  ==================================================

These are the quantities of the usual acceptance criteria: the total and the
largest void of a die attach as a share of its area (MIL-STD-883, test method
2030, ultrasonic inspection of die attach), the delaminated share of an
interface and its change after moisture soaking and reflow (IPC/JEDEC
J-STD-020, with acoustic microscopy as in J-STD-035). The limits themselves
depend on the package and the standard's class: the file says them; nothing
here assumes them.

A check cannot be made, and the verdict is ``"incomplete"`` rather than a
pass, when more of the region than ``max_unmeasured_percent`` (default 0.5)
was not measured, when a ``mm²`` rule meets a scan without a resolution, or a
change rule has no earlier scan. A part fails when any check fails.
"""

from __future__ import annotations

import math
import numbers
import tomllib
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import TYPE_CHECKING, Any, Final, Literal, TypeAlias

import numpy as np
import numpy.typing as npt

from ._files import StrPath
from ._gate_plan import GatePlan
from ._multigate import GateRequest, gate_images
from .defects import CONNECTIVITIES, DefectTable, HealthyMultiple, Threshold, find_defects
from .gates import CScan, Gate, Interface
from .regions import Region

if TYPE_CHECKING:
    from .scan import Scan

__all__ = [
    "Check",
    "Criteria",
    "CriteriaError",
    "Measure",
    "Outcome",
    "Rule",
    "Verdict",
    "judge",
    "load_criteria",
    "measure_part",
]

Outcome: TypeAlias = Literal["pass", "fail", "incomplete"]
Quantity: TypeAlias = Literal["percent", "mm2", "single_mm2", "single_percent", "change_percent"]

#: The whole grid, a region every criteria file has.
ALL: Final = "all"
MAX_UNMEASURED_PERCENT: Final = 0.5
_UNITS: Final[Mapping[str, str]] = {
    "percent": "%",
    "mm2": "mm²",
    "single_mm2": "mm²",
    "single_percent": "%",
    "change_percent": "percentage points",
}


class CriteriaError(ValueError):
    """A criteria file that cannot be read as one: the message names the key and why."""


@dataclass(frozen=True)
class Measure:
    """How one kind of defect is found: a C-scan over a gate and :func:`find_defects`."""

    name: str
    gate: Gate
    kind: str = "absmax"
    level: float | None = None
    threshold: Threshold = "50%"
    above: bool = True
    min_area_mm2: float = 0.0
    connectivity: int = 8


@dataclass(frozen=True)
class Rule:
    """One limit: ``quantity`` of ``measure`` in ``region`` at most ``limit``."""

    region: str
    measure: str
    quantity: Quantity
    limit: float

    @property
    def key(self) -> str:
        """The rule's key as the file writes it."""
        if self.quantity.startswith("single_"):
            return f"max_single_{self.measure}_{self.quantity[7:]}"
        return f"max_{self.measure}_{self.quantity}"


@dataclass(frozen=True)
class Criteria:
    """A criteria file read (:func:`load_criteria`)."""

    name: str
    measures: Mapping[str, Measure]
    regions: Mapping[str, Region]
    rules: tuple[Rule, ...]
    max_unmeasured_percent: float = MAX_UNMEASURED_PERCENT
    source: str | None = None
    #: Regions whose defects are found for every measure though no rule names them
    #: (regions of interest added by :meth:`with_regions`: reported, not judged).
    shown: tuple[str, ...] = ()

    def with_regions(self, regions: Sequence[Region]) -> Criteria:
        """These criteria with ``regions`` in place of their regions of the same names (the
        die outline of this tray), the others added; every measure's defects are then
        found in each of ``regions``."""
        merged = dict(self.regions)
        for region in regions:
            if region.name == ALL:
                raise CriteriaError(f"{ALL!r} is the whole grid; give the region another name")
            merged[region.name] = region
        shown = tuple(dict.fromkeys([*self.shown, *(r.name for r in regions)]))
        return replace(self, regions=merged, shown=shown)

    @staticmethod
    def from_dict(document: Mapping[str, Any], source: str | None = None) -> Criteria:
        """Criteria from the parsed file; :class:`CriteriaError` for what does not fit."""
        return _parse(document, source)


@dataclass(frozen=True)
class Check:
    """One rule applied to one part."""

    rule: Rule
    #: The measured value in the rule's unit; None when it could not be measured.
    value: float | None
    outcome: Outcome
    #: Why, in words.
    reason: str

    def to_dict(self) -> dict[str, Any]:
        return {
            "region": self.rule.region,
            "measure": self.rule.measure,
            "rule": self.rule.key,
            "limit": self.rule.limit,
            "unit": _UNITS[self.rule.quantity],
            "value": self.value,
            "outcome": self.outcome,
            "reason": self.reason,
        }


@dataclass(frozen=True)
class Verdict:
    """A part against the criteria: ``"pass"``, ``"fail"`` (a check failed) or
    ``"incomplete"`` (none failed, and one could not be made)."""

    outcome: Outcome
    checks: tuple[Check, ...]
    #: (measure, region) -> the defects found (the later scan's).
    defects: Mapping[tuple[str, str], DefectTable] = field(repr=False)

    @property
    def reasons(self) -> list[str]:
        """The reasons of the checks that did not pass."""
        return [c.reason for c in self.checks if c.outcome != "pass"]

    def to_dict(self) -> dict[str, Any]:
        return {
            "verdict": self.outcome,
            "reasons": self.reasons,
            "checks": [c.to_dict() for c in self.checks],
        }


def load_criteria(path: StrPath) -> Criteria:
    """The criteria of a TOML file; :class:`CriteriaError` naming the file and the key."""
    text = Path(path).read_bytes()
    try:
        document = tomllib.loads(text.decode("utf-8"))
    except (tomllib.TOMLDecodeError, UnicodeDecodeError) as e:
        raise CriteriaError(f"{path}: not a TOML file: {e}") from None
    try:
        return _parse(document, str(path))
    except CriteriaError as e:
        raise CriteriaError(f"{path}: {e}") from None


# ------------------------------------------------------------- parsing


def _number(where: str, value: object, *, positive: bool = False) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise CriteriaError(f"{where} must be a number, got {value!r}")
    number = float(value)
    if not math.isfinite(number) or number < 0 or (positive and number == 0):
        raise CriteriaError(
            f"{where} must be a {'positive' if positive else 'non-negative'} finite number, got {value!r}"
        )
    return number


def _pair(where: str, value: object) -> tuple[float, float]:
    if not isinstance(value, list) or len(value) != 2:
        raise CriteriaError(f"{where} must be [start_ns, end_ns], got {value!r}")
    a, b = value
    if (
        isinstance(a, bool)
        or isinstance(b, bool)
        or not all(isinstance(v, numbers.Real) for v in value)
    ):
        raise CriteriaError(f"{where} must be two numbers, got {value!r}")
    return float(a), float(b)


def _table(where: str, value: object) -> Mapping[str, Any]:
    if not isinstance(value, dict):
        raise CriteriaError(f"{where} must be a table, got {value!r}")
    return value


def _unknown_keys(where: str, table: Mapping[str, Any], known: Sequence[str]) -> None:
    extra = sorted(set(table) - set(known))
    if extra:
        raise CriteriaError(
            f"{where}: unknown key(s) {', '.join(map(repr, extra))}; valid: {', '.join(known)}"
        )


_MEASURE_KEYS: Final = (
    "gate_ns",
    "follow",
    "kind",
    "level",
    "threshold",
    "above",
    "min_area_mm2",
    "connectivity",
)


def _measure(name: str, table: Mapping[str, Any]) -> Measure:
    where = f"measures.{name}"
    _unknown_keys(where, table, _MEASURE_KEYS)
    if "gate_ns" not in table or "threshold" not in table:
        raise CriteriaError(f"{where} needs gate_ns and threshold")
    try:
        follow = None
        if "follow" in table:
            f = _table(f"{where}.follow", table["follow"])
            _unknown_keys(f"{where}.follow", f, ("threshold", "polarity", "edge", "search_ns"))
            follow = Interface(
                f["threshold"],
                polarity=f.get("polarity", "absolute"),
                edge=f.get("edge", "crossing"),
                search=_pair(f"{where}.follow.search_ns", f["search_ns"])
                if "search_ns" in f
                else None,
            )
        gate = Gate(*_pair(f"{where}.gate_ns", table["gate_ns"]), follow=follow)
        threshold: Threshold
        raw = table["threshold"]
        if isinstance(raw, dict):
            _unknown_keys(f"{where}.threshold", raw, ("healthy_multiple",))
            threshold = HealthyMultiple(
                _number(
                    f"{where}.threshold.healthy_multiple",
                    raw.get("healthy_multiple"),
                    positive=True,
                )
            )
        elif isinstance(raw, str | int | float) and not isinstance(raw, bool):
            threshold = raw
        else:
            raise CriteriaError(
                f"{where}.threshold must be a number, a '%' string, 'otsu' or {{ healthy_multiple = F }}"
            )
        kind = table.get("kind", "absmax")
        level = table.get("level")
        above = table.get("above", True)
        if not isinstance(above, bool):
            raise CriteriaError(f"{where}.above must be true or false, got {above!r}")
        connectivity = table.get("connectivity", 8)
        if connectivity not in CONNECTIVITIES or isinstance(connectivity, bool):
            raise CriteriaError(f"{where}.connectivity must be 8 or 4, got {connectivity!r}")
        measure = Measure(
            name,
            gate,
            kind,
            None if level is None else _number(f"{where}.level", level, positive=True),
            threshold,
            above,
            _number(f"{where}.min_area_mm2", table.get("min_area_mm2", 0.0)),
            connectivity,
        )
        # The gate, kind and level checked now, as a C-scan would, before any part is read.
        GatePlan.cscans(gate, [kind], level)
        return measure
    except (TypeError, ValueError) as e:
        if isinstance(e, CriteriaError):
            raise
        raise CriteriaError(f"{where}: {e}") from None


def _rule_of(key: str, measures: Mapping[str, Measure]) -> tuple[str, Quantity] | None:
    if not key.startswith("max_"):
        return None
    body = key[4:]
    single = body.startswith("single_")
    if single:
        body = body[7:]
    for suffix in ("change_percent", "percent", "mm2"):
        if body.endswith("_" + suffix):
            name = body[: -len(suffix) - 1]
            if name in measures:
                quantity = ("single_" + suffix) if single else suffix
                if quantity in _UNITS:
                    return name, quantity  # type: ignore[return-value]
    return None


def _parse(document: Mapping[str, Any], source: str | None) -> Criteria:
    _unknown_keys(
        "the file", document, ("name", "max_unmeasured_percent", "measures", "regions", "rules")
    )
    name = document.get("name", "criteria")
    if not isinstance(name, str):
        raise CriteriaError(f"name must be a string, got {name!r}")
    measures = {
        key: _measure(key, _table(f"measures.{key}", value))
        for key, value in _table("measures", document.get("measures", {})).items()
    }
    if not measures:
        raise CriteriaError("no [measures.NAME] table: nothing says how defects are found")
    regions: dict[str, Region] = {}
    for key, value in _table("regions", document.get("regions", {})).items():
        if key == ALL:
            raise CriteriaError(f"regions.{ALL} is the whole grid; give the region another name")
        try:
            regions[key] = Region.from_dict({"name": key, **_table(f"regions.{key}", value)})
        except (TypeError, ValueError) as e:
            raise CriteriaError(f"regions.{key}: {e}") from None
    rules_doc = document.get("rules", [])
    if not isinstance(rules_doc, list) or not rules_doc:
        raise CriteriaError("no [[rules]]: nothing to judge")
    rules: list[Rule] = []
    for k, item in enumerate(rules_doc):
        where = f"rules[{k}]"
        table = _table(where, item)
        region = table.get("region", ALL)
        if region != ALL and region not in regions:
            raise CriteriaError(
                f"{where}.region {region!r} is not one of the regions: {', '.join([ALL, *regions])}"
            )
        for key, value in table.items():
            if key == "region":
                continue
            parsed = _rule_of(key, measures)
            if parsed is None:
                raise CriteriaError(
                    f"{where}: {key!r} is no rule; rules are max_M_percent, max_M_mm2, "
                    f"max_single_M_mm2, max_single_M_percent and max_M_change_percent for a "
                    f"measure M of: {', '.join(measures)}"
                )
            rules.append(Rule(region, parsed[0], parsed[1], _number(f"{where}.{key}", value)))
        if len(table) == 1:
            raise CriteriaError(f"{where} has a region and no limit")
    limit = _number(
        "max_unmeasured_percent", document.get("max_unmeasured_percent", MAX_UNMEASURED_PERCENT)
    )
    return Criteria(name, measures, regions, tuple(rules), limit, source)


# ------------------------------------------------------------- judging


def measure_images(
    scan: Scan, criteria: Criteria, progress: Any = None
) -> dict[str, CScan[npt.NDArray[Any]]]:
    """Each measure's C-scan of the scan (measure name -> image and its mask), every gate
    in one pass over the samples."""
    names = list(criteria.measures)
    requests = [
        GateRequest(m.gate, [m.kind], m.level) for m in (criteria.measures[n] for n in names)
    ]
    images = gate_images(scan, requests, progress)
    return {
        name: CScan(image[m.kind], image.measured[m.kind])
        for name, image, m in zip(names, images, (criteria.measures[n] for n in names), strict=True)
    }


def _region(criteria: Criteria, name: str, grid: tuple[int, int]) -> Region:
    if name == ALL:
        return Region.from_mask(np.ones(grid, np.bool_), name=ALL)
    return criteria.regions[name]


def measure_part(
    images: Mapping[str, CScan[npt.NDArray[Any]]],
    criteria: Criteria,
    resolution_um: float,
    shift: tuple[float, float] | None = None,
) -> dict[tuple[str, str], DefectTable]:
    """(measure, region) -> the defects, for every pair the rules name and every measure in
    each region of ``criteria.shown``. ``shift`` (lines,
    cols) moves the regions by that many A-scans (an earlier scan of a part that moved)."""
    known = math.isfinite(resolution_um) and resolution_um > 0
    out: dict[tuple[str, str], DefectTable] = {}
    pairs = [(rule.measure, rule.region) for rule in criteria.rules]
    pairs += [(m, r) for r in criteria.shown for m in criteria.measures]
    for key in pairs:
        if key in out:
            continue
        measure, region_name = key
        m = criteria.measures[measure]
        image = images[measure]
        region = _region(criteria, region_name, image.values.shape)
        if shift is not None:
            dy, dx = shift
            if region.units == "mm" and region.shape != "mask":
                step = resolution_um / 1000.0
                region = region.translated(dx * step, dy * step)
            else:
                region = region.translated(dx, dy)
        out[key] = find_defects(
            image,
            m.threshold,
            above=m.above,
            region=region,
            resolution_um=resolution_um if known else None,
            min_area_mm2=m.min_area_mm2 if known else 0.0,
            connectivity=m.connectivity,
        )
    return out


def _value(rule: Rule, table: DefectTable) -> float | None:
    share, pixel_mm2 = table.share, table.pixel_area_mm2
    largest = table.largest
    biggest = 0 if largest is None else largest.pixels
    if rule.quantity == "percent" or rule.quantity == "change_percent":
        return None if share is None else 100.0 * share
    if rule.quantity == "mm2":
        return None if pixel_mm2 is None else table.defect_pixels * pixel_mm2
    if rule.quantity == "single_mm2":
        return None if pixel_mm2 is None else biggest * pixel_mm2
    return 100.0 * biggest / table.measured_pixels if table.measured_pixels else None


def judge(
    scan: Scan,
    criteria: Criteria,
    *,
    before: Scan | None = None,
    progress: Any = None,
    images: Mapping[str, CScan[npt.NDArray[Any]]] | None = None,
) -> Verdict:
    """A part against the criteria: every rule checked on its defects.

    ``before`` is an earlier scan of the part (before the stress) for the
    change rules; its offset is registered (:func:`sonivex.comparison.register`
    on each measure's C-scans) and the regions moved with the part. ``images``: the
    part's :func:`measure_images`, when made already.
    """
    if images is None:
        images = measure_images(scan, criteria, progress)
    found = measure_part(images, criteria, scan.resolution_um)
    earlier: dict[tuple[str, str], DefectTable] = {}
    if before is not None and any(r.quantity == "change_percent" for r in criteria.rules):
        from .comparison import register

        if before.shape != scan.shape:
            raise ValueError(
                f"the earlier scan's grid {before.shape} is not the part's {scan.shape}"
            )
        old_images = measure_images(before, criteria)
        for name in {r.measure for r in criteria.rules if r.quantity == "change_percent"}:
            offset = register(old_images[name], images[name])
            # Regions are where the part is now; in the earlier scan they lie back by the offset.
            one = replace(
                criteria, rules=tuple(r for r in criteria.rules if r.measure == name), shown=()
            )
            earlier.update(
                # By whole A-scans, as compare moves regions.
                measure_part(
                    old_images,
                    one,
                    before.resolution_um,
                    (-round(offset.lines), -round(offset.cols)),
                )
            )
    limit = criteria.max_unmeasured_percent / 100.0
    checks: list[Check] = []
    for rule in criteria.rules:
        table = found[(rule.measure, rule.region)]
        checks.append(
            _check(rule, table, earlier.get((rule.measure, rule.region)), before is not None, limit)
        )
    outcomes = {c.outcome for c in checks}
    outcome: Outcome = (
        "fail" if "fail" in outcomes else "incomplete" if "incomplete" in outcomes else "pass"
    )
    return Verdict(outcome, tuple(checks), found)


def _check(
    rule: Rule, table: DefectTable, earlier: DefectTable | None, has_before: bool, limit: float
) -> Check:
    where = f"{rule.measure} in {rule.region}"
    unit = _UNITS[rule.quantity]
    for t, which in ((table, ""), (earlier, "earlier scan: ")):
        if t is not None and t.unmeasured_share is not None and t.unmeasured_share > limit:
            return Check(
                rule,
                None,
                "incomplete",
                f"{rule.key}: {which}{100 * t.unmeasured_share:.2f} % of {rule.region} not measured "
                f"(at most {100 * limit:g} %)",
            )
    if rule.quantity == "change_percent":
        if earlier is None:
            return Check(
                rule,
                None,
                "incomplete",
                f"{rule.key}: no earlier scan of the part"
                if not has_before
                else f"{rule.key}: not measured",
            )
        now, then = _value(rule, table), _value(rule, earlier)
        value = None if now is None or then is None else now - then
    else:
        value = _value(rule, table)
    if value is None:
        return Check(
            rule,
            None,
            "incomplete",
            f"{rule.key}: {where} cannot be measured (no resolution or no measured A-scan)",
        )
    passed = value <= rule.limit
    sign = "<=" if passed else ">"
    return Check(
        rule,
        value,
        "pass" if passed else "fail",
        f"{rule.key}: {where} {value:.4g} {unit} {sign} {rule.limit:g}",
    )
