"""find_defects and the native connected-region kernel, exact against scipy.ndimage."""

import json
import math

import numpy as np
import pytest

import _sonivex
import sonivex as sx
from sonivex.defects import FIELDS, HealthyMultiple, otsu_threshold

ndimage = pytest.importorskip("scipy.ndimage")

STRUCTURES = {8: np.ones((3, 3), bool), 4: None}


def scipy_table(mask, connectivity):
    """What find_defects must give, by SciPy and NumPy: labels, pixels, centroids and
    bounding boxes per region."""
    labels, n = ndimage.label(mask, structure=STRUCTURES[connectivity])
    index = np.arange(1, n + 1)
    pixels = ndimage.sum_labels(np.ones(mask.shape), labels, index).astype(int)
    centroids = ndimage.center_of_mass(np.ones(mask.shape), labels, index)
    boxes = ndimage.find_objects(labels)
    return labels, [
        {
            "pixels": int(pixels[k]),
            "centroid_line": centroids[k][0],
            "centroid_col": centroids[k][1],
            "line_min": boxes[k][0].start,
            "line_max": boxes[k][0].stop - 1,
            "col_min": boxes[k][1].start,
            "col_max": boxes[k][1].stop - 1,
        }
        for k in range(n)
    ]


def assert_matches_scipy(table, mask, connectivity):
    labels, expected = scipy_table(mask, connectivity)
    np.testing.assert_array_equal(table.labels, labels)
    assert len(table) == len(expected)
    for defect, want in zip(table, expected, strict=True):
        for key, value in want.items():
            assert getattr(defect, key) == pytest.approx(value, rel=1e-12, abs=1e-12), key


@pytest.mark.parametrize("connectivity", [8, 4])
@pytest.mark.parametrize(
    "shape, density", [((300, 257), 0.3), ((300, 257), 0.6), ((1, 70), 0.5), ((70, 1), 0.5)]
)
def test_kernel_is_scipy_label_on_random_masks(rng, shape, density, connectivity):
    # Dense masks make long chains of corner contacts and runs that merge late.
    mask = rng.random(shape) < density
    table = sx.find_defects(mask, 1, connectivity=connectivity)
    assert_matches_scipy(table, mask, connectivity)


@pytest.mark.parametrize(
    "mask", [np.zeros((5, 9), bool), np.ones((5, 9), bool), np.zeros((0, 4), bool)]
)
def test_kernel_edge_masks(mask):
    labels, stats = _sonivex.regions._label_regions(mask.view(np.uint8), 8, None)
    assert labels.shape == mask.shape and labels.dtype == np.int32
    assert len(stats["pixels"]) == int(mask.any()) and int(labels.max(initial=0)) == int(mask.any())


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda m: _sonivex.regions._label_regions(m, 6, None), ValueError),
        (lambda m: _sonivex.regions._label_regions(m, 8, np.zeros((2, 2))), ValueError),
        (lambda m: sx.find_defects(m.astype(bool), 1, connectivity=6), ValueError),
        (lambda m: sx.find_defects(np.zeros(5), 1), ValueError),
        (lambda m: sx.find_defects(m, 1, min_area_mm2=1.0), ValueError),  # no resolution
        (lambda m: sx.find_defects(m, "otsu"), ValueError),  # one value only
        (lambda m: sx.find_defects(m, [1]), TypeError),
        (lambda m: sx.find_defects(m, 1, region=sx.Region.rectangle(0, 0, 1, 1)), ValueError),
    ],
)
def test_bad_arguments_are_refused(call, error):
    with pytest.raises(error):
        call(np.zeros((4, 4), np.uint8))


@pytest.mark.parametrize("connectivity, count", [(8, 7), (4, 8)])
def test_planted_voids_of_the_warped_part(voided_part, connectivity, count):
    """The voids under a bowed surface, found on the C-scan of a gate that follows it: the
    table is SciPy's on the planted mask (sizes, positions, counts), with areas in mm², the
    depth of the attach and the inverted polarity."""
    part = voided_part
    images = part.scan.cscans(part.gate(), ["absmax", "tof", "polarity"])
    table = sx.find_defects(
        sx.gates.CScan(images["absmax"], images.measured["absmax"]),
        "50%",
        resolution_um=part.RESOLUTION_UM,
        connectivity=connectivity,
        depth=images["tof"],
        polarity=images["polarity"],
    )
    np.testing.assert_array_equal(table.labels > 0, part.voids)
    assert table.count == count
    assert_matches_scipy(table, part.voids, connectivity)
    pixel_mm2 = (part.RESOLUTION_UM / 1000) ** 2
    for d in table:
        assert d.area_mm2 == pytest.approx(d.pixels * pixel_mm2)
        assert d.equivalent_diameter_mm == pytest.approx(2 * math.sqrt(d.area_mm2 / math.pi))
        assert d.centroid_x_mm == pytest.approx(d.centroid_col * part.RESOLUTION_UM / 1000)
        assert d.mean_depth == pytest.approx(part.DEPTH * 10.0)  # ns under the surface
        assert d.polarity == -1
        assert d.share == pytest.approx(d.pixels / part.voids.size)
    assert table.share == pytest.approx(part.voids.mean())
    assert table.largest.pixels == 32
    rows = json.loads(json.dumps(table.rows()))
    assert [list(r) for r in rows] == [list(FIELDS)] * count
    csv_lines = table.to_csv().splitlines()
    assert csv_lines[0].split(",") == list(FIELDS) and len(csv_lines) == count + 1


def test_region_min_area_and_automatic_thresholds(voided_part):
    part = voided_part
    absmax = part.scan.cscan(part.gate(), "absmax", measured=True)
    die = part.die()
    inside = die.mask(part.voids.shape, part.RESOLUTION_UM)
    assert inside.sum() == 45 * 31  # columns 10 to 54 and lines 8 to 38, edges included
    table = sx.find_defects(absmax, "50%", region=die, resolution_um=part.RESOLUTION_UM)
    # Cut at the die's edge: the one on the grid's corner is gone, the one across the edge
    # keeps its columns up to 54.
    assert_matches_scipy(table, part.voids & inside, 8)
    assert table.region_pixels == table.measured_pixels == inside.sum()
    assert table.share == pytest.approx((part.voids & inside).sum() / inside.sum())
    # Otsu's split and 1.6 times the healthy (bonded, median) level both fall between the
    # bonded echo (about 40) and the voids' (about 110): the same defects.
    for threshold in ("otsu", HealthyMultiple(1.6), HealthyMultiple(1.6, reference=inside)):
        again = sx.find_defects(absmax, threshold, region=die, resolution_um=25.0)
        assert 44 <= again.threshold <= 107
        np.testing.assert_array_equal(again.labels, table.labels)
    small = 4 * (part.RESOLUTION_UM / 1000) ** 2
    big = sx.find_defects(absmax, "50%", region=die, resolution_um=25.0, min_area_mm2=small)
    assert [d.pixels for d in big] == [d.pixels for d in table if d.pixels >= 4]
    assert [d.id for d in big] == list(range(1, big.count + 1))
    assert set(np.unique(big.labels)) == set(range(big.count + 1))


def test_unmeasured_pixels_are_never_defects():
    image = np.full((6, 6), 100, np.int8)
    measured = np.ones((6, 6), bool)
    measured[:, 3] = False  # splits the image in two
    table = sx.find_defects(image, 64, measured=measured)
    assert table.count == 2 and table.measured_pixels == 30 and table.share == 1.0
    nan_image = np.where(measured, 1.0, np.nan)
    assert sx.find_defects(nan_image, 0.5).count == 2


@pytest.mark.parametrize(
    "values, expected",
    [
        (np.array([10] * 50 + [100] * 30, np.int8), 11.0),  # integers: a value's own bin
        (np.array([0.0] * 40 + [1.0] * 60), 1.0 / 256),  # floats: a bin's lower edge
    ],
)
def test_otsu_splits_two_levels(values, expected):
    threshold = otsu_threshold(values)
    assert threshold == pytest.approx(expected)
    assert (values >= threshold).sum() == (values == values.max()).sum()
