"""``sonivex image``: PNG pictures checked pixel by pixel (Pillow, which matplotlib brings, decodes them)."""

import numpy as np
import pytest
from PIL import Image

import sonivex as sx
from sonivex.cli.png import OUTLINE_COLORS

from ..conftest import make_header


@pytest.fixture
def scan_file(tmp_path):
    # A 9 x 12 grid: a 3 x 4 block of class 1 and a single A-scan of class 2.
    rng = np.random.default_rng(5)
    data = rng.integers(-128, 128, size=(9 * 12, 32), dtype=np.int8)
    grid = np.zeros((9, 12), np.int8)
    grid[2:5, 3:7] = 1
    grid[7, 10] = 2
    grid[0, 0] = -1
    labels = sx.Labels(grid.ravel(), ["healthy", "crack", "void"])
    path = tmp_path / "part.h5sam"
    sx.Scan(data, make_header(9, 12, 32), labels=labels).save(path)
    return path, grid


def _pixels(path):
    with Image.open(path) as image:
        assert image.mode == "RGB"
        return np.asarray(image)


@pytest.mark.parametrize("mode", ["absmax", "max", "power"])
def test_one_pixel_per_ascan_stretched_to_gray(sonivex, scan_file, tmp_path, mode):
    out = tmp_path / "c.png"
    result = sonivex("image", scan_file[0], "-o", out, "--mode", mode, "--scale", "1")
    assert result.exit_code == 0 and f"wrote {out}: 12 x 9 pixels" in result.stdout
    rgb = _pixels(out)
    values = sx.open_scan(scan_file[0]).image(mode).astype(np.float64)
    expected = np.rint(255 * (values - values.min()) / (values.max() - values.min()))
    assert rgb.shape == (9, 12, 3)
    np.testing.assert_array_equal(rgb[..., 0], expected)
    assert (rgb[..., 0] == rgb[..., 1]).all() and (rgb[..., 1] == rgb[..., 2]).all()


def test_labels_outline_the_border_of_each_class_region(sonivex, scan_file, tmp_path):
    path, grid = scan_file
    out = tmp_path / "l.png"
    result = sonivex("image", path, "-o", out, "--labels", "--scale", "1")
    assert result.exit_code == 0 and "outlined: crack orange, void red" in result.stdout
    rgb = _pixels(out)
    crack, void = (np.all(rgb == OUTLINE_COLORS[k], axis=-1) for k in (0, 1))
    ring = np.zeros_like(crack)
    ring[2:5, 3:7] = True
    ring[3, 4:6] = False  # the block's inside stays a C-scan pixel
    np.testing.assert_array_equal(crack, ring)
    np.testing.assert_array_equal(void, grid == 2)


def test_small_scans_are_scaled_up_and_colour_maps_apply(sonivex, scan_file, tmp_path):
    out = tmp_path / "v.png"
    assert sonivex("image", scan_file[0], "-o", out, "--colormap", "viridis").exit_code == 0
    rgb = _pixels(out)
    assert rgb.shape == (9 * 43, 12 * 43, 3)  # ceil(512 / 12) pixels per A-scan
    assert (rgb[:43, :43] == rgb[0, 0]).all() and not (rgb[..., 0] == rgb[..., 1]).all()
