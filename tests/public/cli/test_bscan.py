"""``sonivex bscan``: the samples of a grid line or column as a picture, time downward."""

import numpy as np
import pytest
from PIL import Image

import sonivex as sx
from sonivex._palette import UNMEASURED_RGB
from sonivex.cli.bscan import gate_bounds
from sonivex.cli.plot import IMAGE_BOX, LEGEND_ANCHOR

from ..conftest import write_pooled_scan


@pytest.fixture
def echo_file(tmp_path):
    return write_pooled_scan(tmp_path / "echo.h5sam", 9, 12, 128)


def _pixels(path):
    with Image.open(path) as image:
        return np.asarray(image.convert("RGB")).astype(int)


@pytest.mark.parametrize(
    "args, rows",
    [
        (["--line", "4"], lambda s: s.read_line(4)),
        (["--col", "11"], lambda s: s.read_column(11)),
        # A fixed gate: the samples time_window keeps.
        (["--col", "3", "--gate", "300", "701"], lambda s: s.time_window(300, 701).read_column(3)),
    ],
)
def test_bare_bscans_are_the_samples_time_downward(sonivex, echo_file, tmp_path, args, rows):
    out = tmp_path / "b.png"
    result = sonivex("bscan", echo_file, "-o", out, "--bare", "--scale", "1", *args)
    assert result.exit_code == 0, result.stderr
    expected = rows(sx.open_scan(echo_file)).T.astype(int)
    rgb = _pixels(out)
    assert rgb.shape[:2] == expected.shape
    top = np.abs(expected).max()
    # The diverging map: red above zero, blue below, white at zero.
    assert ((rgb[..., 0] == 255) == (expected >= 0)).all()
    assert ((rgb[..., 2] == 255) == (expected <= 0)).all()
    # Ties of the interpolation may round either way.
    np.testing.assert_allclose(255 - rgb[..., 1], 255 * np.abs(expected) / top, atol=1)


def test_a_following_gate_is_marked_where_the_api_places_it(sonivex, echo_file, tmp_path):
    scan = sx.open_scan(echo_file)
    gate = sx.Gate(-30, 200, follow=sx.Interface(40, edge="peak"))
    start, end = gate_bounds(scan, scan.read_line(2), gate)
    interface = scan.cscan(gate, "interface")[2]
    np.testing.assert_array_equal(start, interface - 30)
    np.testing.assert_array_equal(end, interface + 200)
    out = tmp_path / "g.png"
    result = sonivex(
        "bscan",
        echo_file,
        "--line",
        "2",
        "-o",
        out,
        "--gate",
        "-30",
        "200",
        "--follow",
        "40",
        "--follow-edge",
        "peak",
        "--size",
        "800",
        "600",
    )
    assert result.exit_code == 0, result.stderr
    rgb = _pixels(out)
    assert rgb.shape == (600, 800, 3)
    h, w = rgb.shape[:2]
    left, bottom, bw, bh = IMAGE_BOX
    frame = rgb[
        int(h * (1 - bottom - bh)) : int(h * (1 - bottom)), int(w * left) : int(w * (left + bw))
    ]
    orange = (
        (frame[..., 0] > 200) & (frame[..., 1] > 100) & (frame[..., 1] < 200) & (frame[..., 2] < 80)
    )
    assert orange.sum() > 400  # two lines across the picture


def test_ascans_without_a_surface_echo_are_marked_not_measured(sonivex, warped_file, tmp_path):
    # Line 2 holds the full-scale surface echo at column 7 only: --follow 127 finds no other.
    out = tmp_path / "m.png"
    args = ["bscan", warped_file, "--line", "2", "-o", out, "--gate", "200", "400"]
    result = sonivex(*args, "--follow", "127", "--title", "part 7")
    assert result.exit_code == 0, result.stderr
    assert "surface echo not found: 95.0 % of the A-scans (brown)" in result.stdout
    rgb = _pixels(out)
    h, w = rgb.shape[:2]
    left, bottom, bw, bh = IMAGE_BOX
    top = rgb[int(h * (1 - bottom - bh)) : int(h * (1 - bottom - 0.96 * bh)), int(w * left) :]
    brown = np.all(top == UNMEASURED_RGB, axis=-1)
    columns = np.flatnonzero(brown.any(axis=0))
    # A band over 19 of the 20 A-scans, with the gap of the one measured.
    assert 0.9 * bw * w < len(columns) < bw * w and len(np.flatnonzero(np.diff(columns) > 1)) == 1
    # And the legend's swatch under the colour bar.
    x, y = LEGEND_ANCHOR
    legend = rgb[int(h * (1 - y)) : int(h * (1 - y + 0.06)), int(w * x) :]
    assert np.all(legend == UNMEASURED_RGB, axis=-1).sum() > 50


@pytest.mark.parametrize(
    "args, status, words",
    [
        ([], 2, "give one of --line N and --col N"),
        (["--line", "1", "--col", "2"], 2, "give one of --line N and --col N"),
        (["--line", "9"], 1, "--line 9 is outside the grid's 9 lines (0 to 8)"),
        (["--col", "-1"], 1, "--col -1 is outside the grid's 12 columns"),
        (["--line", "1", "--gate", "10", "20"], 1, "holds no sample"),
        (["--line", "1", "--scale", "2"], 2, "--scale sets the pixels per sample"),
    ],
)
def test_bad_positions_and_gates_are_one_line_errors(
    sonivex, echo_file, tmp_path, args, status, words
):
    result = sonivex("bscan", echo_file, "-o", tmp_path / "x.png", *args)
    assert result.exit_code == status and result.stdout == ""
    (line,) = result.stderr.splitlines()
    assert line.startswith("sonivex bscan: error: ") and words in line, line
    assert not (tmp_path / "x.png").exists()
