"""Criteria files and the verdicts of parts built to pass and to fail each rule."""

import numpy as np
import pytest

import sonivex as sx
from sonivex.criteria import CriteriaError, judge, load_criteria

from .conftest import VoidedPart

# The measures of the voided parts: strong echoes of the attach (voids) and inverted ones
# (delaminations; in these parts the same places).
MEASURES = """
name = "die attach"

[measures.void]
gate_ns = [300, 500]
follow = { threshold = 50, polarity = "positive", edge = "peak" }
kind = "absmax"
threshold = "50%"

[measures.delamination]
gate_ns = [300, 500]
follow = { threshold = 50, polarity = "positive", edge = "peak" }
kind = "polarity"
threshold = 0
above = false

[regions.die]
rectangle = [0.25, 0.2, 1.35, 0.95]
units = "mm"
"""


def criteria_file(tmp_path, rules, extra=""):
    path = tmp_path / "criteria.toml"
    path.write_text(MEASURES + extra + '\n[[rules]]\nregion = "die"\n' + rules + "\n")
    return load_criteria(path)


def rolled(part, lines, cols):
    """The part moved on the stage: every A-scan ``lines`` and ``cols`` further on."""
    cube = part.data.reshape(part.NLINES, part.COLS, -1)
    moved = np.roll(cube, (lines, cols), axis=(0, 1)).reshape(part.data.shape)
    return sx.Scan(moved, part.header)


@pytest.fixture(scope="module")
def parts():
    """A part within every limit below (5.5 % voids in the die, the largest 0.019 mm²) and
    one beyond each (each void twice as wide and high: 17.3 %, 0.075 mm²)."""
    return {"good": VoidedPart().scan, "bad": VoidedPart(scale=2).scan}


@pytest.mark.parametrize(
    "rule, value_good, value_bad",
    [
        ("max_void_percent = 10", 5.5197, 17.276),
        ("max_void_mm2 = 0.1", 0.048125, 0.150625),
        ("max_single_void_mm2 = 0.05", 0.01875, 0.075),
        ("max_single_void_percent = 5", 100 * 30 / 1395, 100 * 120 / 1395),
        ("max_delamination_percent = 10", 5.5197, 17.276),
    ],
)
def test_each_rule_passes_the_good_part_and_fails_the_bad(
    tmp_path, parts, rule, value_good, value_bad
):
    criteria = criteria_file(tmp_path, rule)
    good, bad = judge(parts["good"], criteria), judge(parts["bad"], criteria)
    assert good.outcome == "pass" and good.reasons == []
    assert bad.outcome == "fail"
    assert good.checks[0].value == pytest.approx(value_good, rel=1e-4)
    assert bad.checks[0].value == pytest.approx(value_bad, rel=1e-4)
    key = rule.split()[0]
    assert bad.reasons == [bad.checks[0].reason] and bad.reasons[0].startswith(key)
    assert bad.to_dict()["checks"][0]["outcome"] == "fail"


def test_change_rule_registers_the_moved_part(tmp_path, parts):
    """The change since an earlier scan: nothing changed in the part that only moved on the
    stage (its offset registered, the die moved with it), 11.8 points more in the bad one."""
    criteria = criteria_file(tmp_path, "max_delamination_change_percent = 5")
    moved = rolled(VoidedPart(), 2, 3)
    same = judge(moved, criteria, before=parts["good"])
    assert same.outcome == "pass" and same.checks[0].value == pytest.approx(0.0, abs=1e-12)
    grown = judge(parts["bad"], criteria, before=parts["good"])
    assert grown.outcome == "fail" and grown.checks[0].value == pytest.approx(
        17.276 - 5.5197, rel=1e-3
    )
    lonely = judge(parts["good"], criteria)
    assert lonely.outcome == "incomplete" and "no earlier scan" in lonely.reasons[0]


def test_a_failure_outweighs_what_could_not_be_checked(tmp_path, parts):
    criteria = criteria_file(tmp_path, "max_void_percent = 10\nmax_delamination_change_percent = 5")
    assert judge(parts["bad"], criteria).outcome == "fail"
    assert judge(parts["good"], criteria).outcome == "incomplete"


def test_unmeasured_region_gives_no_verdict(tmp_path, parts):
    # A surface level no echo reaches: nothing is measured, so nothing may pass.
    text = MEASURES.replace("threshold = 50,", "threshold = 127,", 1)
    path = tmp_path / "c.toml"
    path.write_text(text + '\n[[rules]]\nregion = "die"\nmax_void_percent = 10\n')
    verdict = judge(parts["good"], load_criteria(path))
    assert verdict.outcome == "incomplete" and "100.00 % of die not measured" in verdict.reasons[0]


@pytest.mark.parametrize(
    "text, message",
    [
        ("rules = [", "not a TOML file"),
        (
            MEASURES + "\n[[rules]]\nregion = 'die'\nmax_voids_percent = 1\n",
            "'max_voids_percent' is no rule",
        ),
        (MEASURES + "\n[[rules]]\nregion = 'lid'\nmax_void_percent = 1\n", "'lid' is not one of"),
        (MEASURES + "\n[[rules]]\nregion = 'die'\nmax_void_percent = -1\n", "non-negative"),
        (MEASURES + "\n[[rules]]\nregion = 'die'\n", "no limit"),
        (MEASURES, "no [[rules]]"),
        (
            MEASURES.replace('kind = "absmax"', 'kind = "loud"')
            + "\n[[rules]]\nmax_void_percent = 1\n",
            "measures.void",
        ),
        (
            MEASURES.replace("gate_ns = [300, 500]", "gate_ns = [500, 300]", 1)
            + "\n[[rules]]\nmax_void_percent = 1\n",
            "measures.void",
        ),
        ("[measures.v]\ngate_ns = [0, 1]\nthreshold = 1\ncolour = 2\n", "unknown key(s) 'colour'"),
    ],
)
def test_bad_criteria_files_are_refused_with_the_key(tmp_path, text, message):
    path = tmp_path / "bad.toml"
    path.write_text(text)
    with pytest.raises(CriteriaError, match=None) as caught:
        load_criteria(path)
    assert message in str(caught.value) and str(path) in str(caught.value)
