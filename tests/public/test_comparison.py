"""Registration of two scans of a part and their comparison."""

import numpy as np
import pytest

import sonivex as sx
from sonivex.comparison import register

from .conftest import VoidedPart


def blobs(shape, offset, seed=3):
    """A C-scan of a part's features (Gaussian spots of a few A-scans) drawn at sub-pixel
    positions, all of them moved by ``offset`` (lines, cols)."""
    rng = np.random.default_rng(seed)
    h, w = shape
    centres = rng.uniform([8, 8], [h - 8, w - 8], (25, 2)) + offset
    widths = rng.uniform(1.5, 4.0, 25)
    y, x = np.mgrid[:h, :w]
    image = np.zeros(shape)
    for (cy, cx), s, a in zip(centres, widths, rng.uniform(20, 100, 25), strict=True):
        image += a * np.exp(-((y - cy) ** 2 + (x - cx) ** 2) / (2 * s**2))
    return image


@pytest.mark.parametrize("offset", [(0.0, 0.0), (3.3, -7.6), (-12.45, 5.05), (0.5, 0.5)])
def test_registration_recovers_a_known_shift_within_a_tenth_of_an_a_scan(offset):
    before, after = blobs((96, 128), (0, 0)), blobs((96, 128), offset)
    found = register(before, after)
    assert abs(found.lines - offset[0]) < 0.1 and abs(found.cols - offset[1]) < 0.1
    assert 0.3 < found.peak <= 1.0


def test_registration_ignores_unmeasured_pixels():
    before, after = blobs((96, 128), (0, 0)), blobs((96, 128), (4.2, 2.7))
    measured = np.ones(after.shape, bool)
    measured[40:46, 60:66] = False
    wild = np.where(measured, after, 1e6)  # what an unmeasured pixel holds does not count
    found = register(before, sx.gates.CScan(wild, measured))
    assert abs(found.lines - 4.2) < 0.1 and abs(found.cols - 2.7) < 0.1


def test_compare_scans_of_a_moved_and_grown_part():
    """The same die, moved by (2, 3) A-scans on the stage, its voids grown: the offset is
    registered, the difference is zero where nothing changed, and the die's voids grow by
    the planted amount."""
    part, grown = VoidedPart(), VoidedPart(scale=2)
    cube = grown.data.reshape(grown.NLINES, grown.COLS, -1)
    moved = sx.Scan(np.roll(cube, (2, 3), axis=(0, 1)).reshape(grown.data.shape), grown.header)
    result = sx.compare(part.scan, moved, part.gate(), threshold="50%", regions=[part.die()])
    r = result.registration
    # The voids grew down and right, so the content moved a little more than the stage.
    assert abs(r.lines - 2) < 0.1 and abs(r.cols - 3) < 0.1
    assert r.mm(part.RESOLUTION_UM) == pytest.approx((r.cols * 0.025, r.lines * 0.025))
    unchanged = ~(grown.voids | part.voids)
    unchanged[:2, :] = unchanged[:, :3] = False  # rolled in from the other side
    assert np.nanmax(np.abs(result.difference[unchanged])) <= 8  # the noise of the echoes
    (die,) = result.regions
    inside = part.die().mask(part.voids.shape, part.RESOLUTION_UM)
    assert die["before_share"] == pytest.approx((part.voids & inside).mean() / inside.mean())
    assert die["after_share"] == pytest.approx((grown.voids & inside).mean() / inside.mean())
    assert die["change_percent"] == pytest.approx(100 * (die["after_share"] - die["before_share"]))
    summary = result.summary()
    assert (
        summary["offset_x_mm"] == pytest.approx(r.cols * 0.025)
        and "before" not in summary["regions"][0]
    )


@pytest.mark.parametrize(
    "call",
    [
        lambda s: sx.compare(s, s),  # scans need a gate
        lambda s: sx.compare(s, s.crop(lines=(0, 10)), sx.Gate(300, 500)),
        lambda s: register(np.zeros((4, 4)), np.zeros((4, 5))),
        lambda s: register(np.full((4, 4), np.nan), np.zeros((4, 4))),
    ],
)
def test_compare_refuses_what_it_cannot_register(call):
    with pytest.raises(ValueError):
        call(VoidedPart().scan)
