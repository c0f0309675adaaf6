"""Pictures smaller than their grid: one value per block, by a rule per kind that keeps the
rare value (the command line's annotated pictures and the viewer share the rules)."""

import time

import numpy as np
import pytest

from sonivex._blocks import REDUCTIONS, RULE_NAMES, reduce_blocks, reduced_caption, reduction_of
from sonivex.gates import KINDS

NAN = np.nan


def test_every_kind_has_a_rule_that_a_picture_names():
    assert set(KINDS) | {"frequency"} == set(REDUCTIONS)
    assert set(REDUCTIONS.values()) <= set(RULE_NAMES)
    assert (
        reduced_caption(3, 4, reduction_of("tof")) == "1 px = 3 x 4 A-scans, farthest from median"
    )
    assert reduced_caption(1, 1, "max") == ""


@pytest.mark.parametrize(
    "how, values, expected",
    [
        # Polarity: any inverted A-scan marks the block, else any positive one.
        ("inverted", [[1, 1, 0], [1, -1, 0], [0, 0, 1]], [[-1, 0], [0, 1]]),
        ("inverted", [[0, 0], [1, 0]], [[1]]),
        # Times: the extreme on the side of the block's mid-range holding fewer values, an
        # earlier or a later one; NaN ignored (a block of NaN alone stays NaN); a block
        # split half and half takes the value farther from the picture's median (150).
        (
            "outlier",
            [
                [150, 150, 151, 150, NAN, NAN, 150, 120],
                [150, 120, 170, 151, NAN, NAN, 150, 120],
            ],
            [[120, 170, NAN, 120]],
        ),
        ("outlier", [[150.0, 150.0], [150.0, 150.0]], [[150.0]]),
        # Signed samples: the largest magnitude, its sign kept, NaN ignored.
        ("peak", [[1.0, NAN, -9.0], [NAN, NAN, 3.0]], [[1.0, -9.0]]),
        # Coverage: any A-scan without gated samples marks the block.
        ("min", [[True, True, False], [True, True, True]], [[1, 0]]),
    ],
)
def test_the_rules_keep_the_rare_value_of_each_block(how, values, expected):
    dtype = bool if how == "min" else (np.int8 if how == "inverted" else np.float64)
    reduced = reduce_blocks(np.array(values, dtype), 2, 2, how)
    np.testing.assert_array_equal(reduced, np.array(expected))
    if dtype is np.int8:
        assert reduced.dtype == np.int8


# A 2048 x 2048 grid of one kind, as the pictures get it: a noisy background and 40 single
# A-scans standing out (the value that must show), NaN sprinkled where a kind has it.
BACKGROUNDS = {
    "absmax": (lambda rng, shape: rng.integers(20, 60, shape).astype(np.int8), 120),
    "peak": (lambda rng, shape: rng.integers(-40, 41, shape).astype(np.int8), -110),
    "polarity": (lambda rng, shape: np.ones(shape, np.int8), -1),
    "tof": (lambda rng, shape: 150.0 + 10 * (rng.random(shape) < 0.1), 120.0),
    "crossing": (lambda rng, shape: 150.0 + 10 * (rng.random(shape) < 0.1), 190.0),
    "power": (lambda rng, shape: rng.random(shape).astype(np.float32) * 100, 5000.0),
}


@pytest.mark.parametrize("kind", list(BACKGROUNDS))
def test_a_large_grid_keeps_every_single_defect_and_is_reduced_fast(kind):
    rng = np.random.default_rng(2)
    make, defect = BACKGROUNDS[kind]
    values = make(rng, (2048, 2048))
    if values.dtype.kind == "f":
        values[rng.random(values.shape) < 0.01] = NAN
    at = rng.integers(0, 2048, (2, 40))
    values[at[0], at[1]] = defect
    how = reduction_of(kind)
    for f in (2, 3, 4, 7):  # the viewer's 3, the command line's 4 at its default size
        start = time.perf_counter()
        reduced = reduce_blocks(values, f, f, how)
        elapsed = time.perf_counter() - start
        assert reduced.shape == (-(-2048 // f),) * 2 and reduced.dtype == values.dtype
        np.testing.assert_array_equal(reduced[at[0] // f, at[1] // f], defect, err_msg=f"{f}")
        assert elapsed < 1.0, (kind, f, elapsed)  # about 50 ms at most here
