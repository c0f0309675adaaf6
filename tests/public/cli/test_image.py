"""``sonivex image``: bare PNGs checked pixel by pixel against the API's C-scans, annotated ones
by their parts (Pillow decodes them), errors, Ctrl-C."""

import numpy as np
import pytest
from PIL import Image

import sonivex as sx
from sonivex._palette import UNMEASURED_RGB, class_rgb
from sonivex.cli.plot import COLORBAR_BOX, IMAGE_BOX, LEGEND_ANCHOR

from ..conftest import make_header, void_positions, void_scan, write_pooled_scan
from .conftest import run_slowly

ATTACH = ["--gate", "200", "400"]  # the warped part's attach echo, 300 ns under the surface
SURFACE = ["--follow", "60", "--follow-polarity", "positive", "--follow-edge", "peak"]

# Echo of the pooled scans: the front wall about 25 samples (250 ns) after tzero (100 ns).
FRONT = sx.Interface(40, polarity="positive", edge="peak")


@pytest.fixture
def scan_file(tmp_path):
    # A 9 x 12 grid: a 3 x 4 block of class 1 and a single A-scan of class 2.
    rng = np.random.default_rng(5)
    data = rng.integers(-128, 128, size=(9 * 12, 32), dtype=np.int8)
    grid = np.zeros((9, 12), np.int8)
    grid[2:5, 3:7] = 1
    grid[7, 10] = 2
    grid[0, 0] = -1
    labels = sx.Labels(grid.ravel(), ["healthy", "crack $1", "void"])  # "$": not mathtext
    path = tmp_path / "part.h5sam"
    sx.Scan(data, make_header(9, 12, 32), labels=labels).save(path)
    return path, grid


@pytest.fixture
def echo_file(tmp_path):
    return write_pooled_scan(tmp_path / "echo.h5sam", 9, 12, 128)


def _pixels(path):
    with Image.open(path) as image:
        assert image.mode == "RGB"
        return np.asarray(image)


def _gray(values, lo=None, hi=None):
    """The gray level of every value on a map stretched from lo to hi (default the finite
    minimum and maximum); NaN is the red of the unmeasured colour."""
    v = np.asarray(values, np.float64)
    lo = np.nanmin(v) if lo is None else lo
    hi = np.nanmax(v) if hi is None else hi
    return np.where(np.isnan(v), UNMEASURED_RGB[0], np.rint(255 * (v - lo) / (hi - lo)))


def _gate(a, b, follow=None):
    return sx.Gate(a, b, follow=follow)


# Options and the API image their --bare picture must show, on the gray map.
OPTIONS = [
    (["--mode", "power"], lambda s: s.image("power")),  # the former name of --kind
    (["--kind", "max"], lambda s: s.image("max")),
    (["--gate", "300", "900", "--kind", "min"], lambda s: s.cscan(_gate(300, 900), "min")),
    (
        [
            "--gate",
            "-30",
            "400",
            "--follow",
            "40",
            "--follow-polarity",
            "positive",
            "--follow-edge",
            "peak",
            "--kind",
            "tof",
        ],
        lambda s: s.cscan(_gate(-30, 400, FRONT), "tof"),
    ),
    (
        [
            "--gate",
            "200",
            "1000",
            "--follow",
            "40",
            "--search",
            "150",
            "600",
            "--kind",
            "crossing",
            "--level",
            "9",
        ],
        lambda s: s.cscan(
            _gate(200, 1000, sx.Interface(40, search=(150, 600))), "crossing", threshold=9
        ),
    ),
    (
        ["--gate", "200", "500", "--frequency", "15e6"],
        lambda s: s.frequency_cscan(_gate(200, 500), 15e6)[0],
    ),
]


@pytest.mark.parametrize("args, api", OPTIONS)
def test_bare_pictures_are_the_api_images(sonivex, echo_file, tmp_path, args, api):
    out = tmp_path / "c.png"
    result = sonivex(
        "image", echo_file, "-o", out, "--bare", "--scale", "1", "--colormap", "gray", *args
    )
    assert result.exit_code == 0 and f"wrote {out}: 12 x 9 pixels" in result.stdout
    assert ("--mode" in args) == ("warning: --mode is deprecated: use --kind" in result.stderr)
    rgb = _pixels(out)
    expected = api(sx.open_scan(echo_file))
    assert rgb.shape == (9, 12, 3) and np.ptp(expected[np.isfinite(expected)]) > 0
    np.testing.assert_array_equal(rgb[..., 0], _gray(expected))
    valued = ~np.isnan(expected)
    assert (rgb[valued, 0] == rgb[valued, 1]).all() and (rgb[valued, 1] == rgb[valued, 2]).all()
    assert (rgb[~valued] == UNMEASURED_RGB).all()


def test_signed_kinds_go_on_the_diverging_map_around_zero(sonivex, scan_file, tmp_path):
    out = tmp_path / "p.png"
    assert (
        sonivex(
            "image", scan_file[0], "-o", out, "--bare", "--scale", "1", "--kind", "peak"
        ).exit_code
        == 0
    )
    rgb = _pixels(out).astype(int)
    peak = sx.open_scan(scan_file[0]).cscan(_gate(0, 10**6), "peak").astype(int)
    top = np.abs(peak).max()
    # Red above zero, blue below, white at zero, full colour at the largest magnitude.
    assert ((rgb[..., 0] == 255) == (peak >= 0)).all() and (
        (rgb[..., 2] == 255) == (peak <= 0)
    ).all()
    # Ties of the interpolation may round either way.
    np.testing.assert_allclose(255 - rgb[..., 1], 255 * np.abs(peak) / top, atol=1)
    out = tmp_path / "s.png"
    assert (
        sonivex(
            "image",
            scan_file[0],
            "-o",
            out,
            "--bare",
            "--scale",
            "1",
            "--kind",
            "polarity",
            "--level",
            "64",
        ).exit_code
        == 0
    )
    polarity = sx.open_scan(scan_file[0]).cscan(_gate(0, 10**6), "polarity", threshold=64)
    # 0: no echo reaches the level, not measured.
    colours = {-1: (0, 0, 255), 0: UNMEASURED_RGB, 1: (255, 0, 0)}
    np.testing.assert_array_equal(
        _pixels(out), np.array([colours[v] for v in polarity.ravel()]).reshape(9, 12, 3)
    )


def test_slices_side_by_side_on_one_scale_or_one_file_each(sonivex, echo_file, tmp_path):
    stack = sx.open_scan(echo_file).slices(150, 750, 3, "absmax")
    lo, hi = stack.min(), stack.max()
    out = tmp_path / "grid.png"
    assert (
        sonivex(
            "image",
            echo_file,
            "-o",
            out,
            "--bare",
            "--scale",
            "1",
            "--gate",
            "150",
            "750",
            "--slices",
            "3",
        ).exit_code
        == 0
    )
    rgb = _pixels(out)
    assert rgb.shape == (2 * 9 + 4, 2 * 12 + 4, 3)  # two per row, 4 white pixels apart
    for k, (r, c) in enumerate([(0, 0), (0, 16), (13, 0)]):
        np.testing.assert_array_equal(rgb[r : r + 9, c : c + 12, 0], _gray(stack[k], lo, hi))
    assert (rgb[13:, 16:] == 255).all()
    result = sonivex(
        "image",
        echo_file,
        "-o",
        tmp_path / "s.png",
        "--bare",
        "--scale",
        "1",
        "--gate",
        "150",
        "750",
        "--slices",
        "3",
        "--separate",
    )
    assert result.exit_code == 0 and "wrote " + str(tmp_path / "s-1.png") in result.stdout
    for k in range(3):
        np.testing.assert_array_equal(
            _pixels(tmp_path / f"s-{k + 1}.png")[..., 0], _gray(stack[k], lo, hi)
        )


def test_labels_outline_the_border_of_each_class_region(sonivex, scan_file, tmp_path):
    path, grid = scan_file
    out = tmp_path / "l.png"
    result = sonivex("image", path, "-o", out, "--bare", "--labels", "--scale", "1")
    assert result.exit_code == 0 and "outlined: crack $1 magenta, void orange" in result.stdout
    rgb = _pixels(out)
    crack, void = (np.all(rgb == class_rgb(k), axis=-1) for k in (1, 2))
    ring = np.zeros_like(crack)
    ring[2:5, 3:7] = True
    ring[3, 4:6] = False  # the block's inside stays a C-scan pixel
    np.testing.assert_array_equal(crack, ring)
    np.testing.assert_array_equal(void, grid == 2)


def test_small_bare_scans_are_scaled_up_and_colour_maps_apply(sonivex, scan_file, tmp_path):
    out = tmp_path / "v.png"
    assert (
        sonivex("image", scan_file[0], "-o", out, "--bare", "--colormap", "viridis").exit_code == 0
    )
    rgb = _pixels(out)
    assert rgb.shape == (9 * 43, 12 * 43, 3)  # ceil(512 / 12) pixels per A-scan
    assert (rgb[:43, :43] == rgb[0, 0]).all() and not (rgb[..., 0] == rgb[..., 1]).all()


def _box(rgb, box):
    """The pixels of a (left, bottom, width, height) figure box."""
    h, w = rgb.shape[:2]
    left, bottom, bw, bh = box
    return rgb[
        int(h * (1 - bottom - bh)) : int(h * (1 - bottom)), int(w * left) : int(w * (left + bw))
    ]


@pytest.mark.parametrize(
    "args, size",
    [
        (["--labels"], (1024, 768)),
        (
            ["--labels", "--gate", "100", "400", "--slices", "4", "--size", "1400", "900"],
            (1400, 900),
        ),
    ],
)
def test_annotated_pictures_have_the_size_a_colour_bar_and_a_legend(
    sonivex, scan_file, tmp_path, args, size
):
    out = tmp_path / "a.png"
    result = sonivex("image", scan_file[0], "-o", out, *args)
    assert result.exit_code == 0, result.stderr
    rgb = _pixels(out)
    assert rgb.shape == (size[1], size[0], 3)
    # The colour bar runs through the whole gray map.
    bar = _box(rgb, COLORBAR_BOX)
    levels = np.unique(bar[..., 0][(bar[..., 0] == bar[..., 1]) & (bar[..., 1] == bar[..., 2])])
    assert len(levels) > 100
    # The legend below it shows both class colours.
    left, top = LEGEND_ANCHOR
    legend = _box(rgb, (left, top - 0.15, 1 - left, 0.15))
    for value in (1, 2):
        assert np.all(legend == class_rgb(value), axis=-1).sum() > 20, value
    # The outlines are drawn over the C-scan, thick enough to see.
    assert np.all(_box(rgb, IMAGE_BOX) == class_rgb(1), axis=-1).sum() > 200
    again = tmp_path / "b.png"
    assert sonivex("image", scan_file[0], "-o", again, *args).exit_code == 0
    assert again.read_bytes() == out.read_bytes()  # no dates in the file


@pytest.fixture(scope="module")
def void_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("voids") / "voids.h5sam"
    void_scan()[0].save(path)
    void_scan(64)[0].save(path.parent / "small.h5sam")  # fewer A-scans than pixels
    return path


def _near(rgb, colour, tolerance=40):
    return (np.abs(rgb.astype(int) - colour) < tolerance).all(axis=-1)


@pytest.mark.parametrize(
    "args, void_rgb, healthy_rgb, rule",
    [
        # The earlier echo of a void at the low end of viridis, the usual ones higher up.
        (["--kind", "tof", "--colormap", "viridis"], (68, 1, 84), (92, 200, 99), "farthest from"),
        # Inverted: blue among red.
        (["--kind", "polarity", "--level", "16"], (0, 0, 255), (255, 0, 0), "any inverted"),
    ],
)
def test_zoomed_out_pictures_keep_every_void_of_a_large_scan(
    sonivex, void_file, tmp_path, args, void_rgb, healthy_rgb, rule
):
    from scipy import ndimage

    out = tmp_path / "v.png"
    result = sonivex("image", void_file, "-o", out, *args)
    assert result.exit_code == 0, result.stderr
    caption = f"1 px = 4 x 4 A-scans, {rule}"
    assert caption in result.stdout
    rgb = _pixels(out)
    area = _box(rgb, IMAGE_BOX)
    # The C-scan's extent on the page: where its healthy colour is.
    rows, cols = np.nonzero(_near(area, healthy_rgb))
    top, bottom, left, right = rows.min(), rows.max() + 1, cols.min(), cols.max() + 1
    assert right - left > 500 and bottom - top > 500
    marked = _near(area, void_rgb)
    # One mark per void, where the void is (its centre, within a pixel or two).
    assert ndimage.label(marked)[1] == 40
    for line, col in void_positions():
        y = top + (line + 1) / 2048 * (bottom - top)
        x = left + (col + 1) / 2048 * (right - left)
        assert marked[int(y) - 2 : int(y) + 3, int(x) - 2 : int(x) + 3].any(), (line, col)
    # The caption is drawn under the picture, at its lower left; a picture of every A-scan
    # has none.
    assert (_box(rgb, (0.0, 0.0, 0.3, 0.03)) < 100).any()
    small = tmp_path / "small.png"
    result = sonivex("image", void_file.parent / "small.h5sam", "-o", small, *args)
    assert result.exit_code == 0 and "1 px" not in result.stdout
    assert (_box(_pixels(small), (0.0, 0.0, 0.3, 0.03)) == 255).all()


@pytest.mark.parametrize(
    "args, status, words",
    [
        (["--gate", "0", "100", "--follow", "200"], 2, "--follow must be in (0, 128]"),
        (["--follow", "40"], 2, "--follow needs --gate"),
        (["--gate", "0", "100", "--search", "0", "50"], 2, "--search needs --follow"),
        (["--kind", "crossing"], 2, "--kind crossing needs --level"),
        (["--kind", "polarity", "--level", "0"], 2, "--level must be in (0, 128]"),
        (["--kind", "peak", "--frequency", "1e6"], 2, "--frequency and --kind exclude each other"),
        (["--mode", "max", "--kind", "min"], 2, "disagree"),
        (["--scale", "2"], 2, "--scale sets the pixels per A-scan of --bare pictures"),
        (["--separate"], 2, "--separate writes one PNG per slice"),
        (["--slices", "2", "--frequency", "1e6"], 2, "--slices and --frequency exclude each other"),
        (["--kind", "interface"], 1, "kind 'interface' needs a gate that follows an Interface"),
        (["--gate", "500", "100"], 1, "Gate end_ns (100.0) must be greater than start_ns (500.0)"),
        (["--gate", "10", "20"], 1, "holds no sample"),
        (["--frequency", "90e6"], 1, "Nyquist"),
        (["--kind", "loud"], 2, "'loud' is not one of"),
    ],
)
def test_bad_options_are_one_line_errors_before_anything_is_read(
    sonivex, scan_file, tmp_path, args, status, words
):
    out = tmp_path / "x.png"
    result = sonivex("image", scan_file[0], "-o", out, *args)
    assert result.exit_code == status and result.stdout == ""
    (line,) = result.stderr.splitlines()
    assert line.startswith("sonivex image: error: ") and words in line, line
    assert not out.exists()


def test_without_matplotlib_the_annotated_picture_names_the_extra(
    sonivex, scan_file, tmp_path, monkeypatch
):
    import sys

    monkeypatch.setitem(sys.modules, "matplotlib", None)  # as if not installed
    result = sonivex("image", scan_file[0], "-o", tmp_path / "x.png")
    assert result.exit_code == 1 and "sonivex[plot]" in result.stderr and "--bare" in result.stderr
    assert sonivex("image", scan_file[0], "-o", tmp_path / "x.png", "--bare").exit_code == 0


@pytest.mark.parametrize(
    "command, args, left",
    [
        ("image", ["-o", "{t}"], "; {t} was left as it was"),
        ("report", ["--threshold", "50"], ""),
    ],
)
def test_ctrl_c_stops_reading_and_leaves_the_old_picture(
    sized_scans, tmp_path, command, args, left
):
    target = tmp_path / "out.png"
    target.write_bytes(b"the previous picture")
    status, elapsed, stderr = run_slowly(
        [command, sized_scans[0], *(a.format(t=target) for a in args)]
    )
    assert status == 130 and elapsed < 1.0, (status, elapsed, stderr)
    assert stderr.rstrip().endswith(
        f"sonivex {command}: error: interrupted" + left.format(t=target)
    )
    assert target.read_bytes() == b"the previous picture"
    assert [p.name for p in tmp_path.iterdir()] == ["out.png"]


# ------------------------------------------------------- coverage and scales


@pytest.fixture
def figures(monkeypatch):
    """The matplotlib figures the annotated pictures draw, kept for a look at their texts."""
    import matplotlib.figure

    made = []

    class Kept(matplotlib.figure.Figure):
        def __init__(self, *args, **kw):
            super().__init__(*args, **kw)
            made.append(self)

    monkeypatch.setattr(matplotlib.figure, "Figure", Kept)
    return made


def _texts(figure):
    """The texts a drawn figure shows, with their boxes in pixels: its title, the legends,
    and of every axes (panels, colour bar) its caption, axis labels and the tick labels
    within its limits (matplotlib keeps others it does not draw)."""
    renderer = figure.canvas.get_renderer()
    texts = [figure._suptitle]
    for legend in figure.legends:
        texts += [*legend.get_texts(), legend.get_title()]
    for ax in figure.axes:
        texts += [ax.title, ax.xaxis.label, ax.yaxis.label]
        for axis, (lo, hi) in ((ax.xaxis, ax.get_xlim()), (ax.yaxis, ax.get_ylim())):
            lo, hi = min(lo, hi), max(lo, hi)
            for where, label in zip(axis.get_ticklocs(), axis.get_ticklabels(), strict=True):
                if lo <= where <= hi:
                    texts.append(label)
    shown = [t for t in texts if t.get_visible() and t.get_text().strip()]
    return [(t.get_text(), t.get_window_extent(renderer)) for t in shown]


def test_unmeasured_ascans_and_nan_have_a_colour_of_their_own(
    sonivex, warped_part, warped_file, tmp_path
):
    scan = sx.open_scan(warped_file)
    high = sx.Gate(200, 400, follow=sx.Interface(127))
    for kind in ("absmax", "tof"):  # int8 zeros and NaN where the surface is not found
        out = tmp_path / f"{kind}.png"
        args = ["image", warped_file, "-o", out, "--bare", "--scale", "1", *ATTACH]
        result = sonivex(*args, "--follow", "127", "--kind", kind)
        assert result.exit_code == 0, result.stderr
        assert "not measured: 99.5 % (brown)" in result.stdout
        rgb = _pixels(out)
        known = scan.cscan(high, kind, measured=True).measured
        assert known.sum() == 2
        np.testing.assert_array_equal(np.all(rgb == UNMEASURED_RGB, axis=-1), ~known)
    # Polarity: where no echo reaches the level there is no sign, not a white "0".
    out = tmp_path / "p.png"
    assert (
        sonivex(
            "image",
            warped_file,
            "-o",
            out,
            "--bare",
            "--scale",
            "1",
            *ATTACH,
            *SURFACE,
            "--kind",
            "polarity",
        ).exit_code
        == 0
    )
    np.testing.assert_array_equal(
        np.all(_pixels(out) == UNMEASURED_RGB, axis=-1), warped_part.no_echo.reshape(20, 20)
    )


def test_the_unmeasured_colour_is_in_no_colour_map_nor_class():
    from sonivex._palette import COLORMAPS, colormap_rgb

    colour = np.array(UNMEASURED_RGB)
    for name in COLORMAPS:
        nearest = np.abs(colormap_rgb(name, 1024).astype(int) - colour).sum(axis=1).min()
        assert nearest > 90, name  # summed over r, g and b
    for value in range(-1, 8):
        assert np.abs(np.array(class_rgb(value)) - colour).sum() > 90, value


def test_annotated_pictures_show_not_measured_in_their_legend(
    sonivex, warped_file, tmp_path, figures
):
    out = tmp_path / "a.png"
    args = ["image", warped_file, "-o", out, *ATTACH, *SURFACE, "--search", "0", "370", "--labels"]
    result = sonivex(*args)
    assert result.exit_code == 0, result.stderr
    share = (
        1
        - sx.open_scan(warped_file)
        .cscan(
            sx.Gate(
                200, 400, follow=sx.Interface(60, polarity="positive", edge="peak", search=(0, 370))
            ),
            "absmax",
            measured=True,
        )
        .measured.mean()
    )
    (figure,) = figures
    texts = [text for text, _ in _texts(figure)]
    assert f"not measured ({100 * share:.1f} %)" in texts
    rgb = _pixels(out)
    brown = np.all(rgb == UNMEASURED_RGB, axis=-1)
    # In the picture, and the legend's swatch below the colour bar.
    assert _box(brown[..., None], IMAGE_BOX).sum() > 1000
    left, top = LEGEND_ANCHOR
    assert _box(brown[..., None], (left, top - 0.06, 1 - left, 0.06)).sum() > 50


@pytest.mark.parametrize(
    "args, expected",
    [
        # A fixed range: values beyond it take its end colours.
        (["--kind", "absmax", "--range", "0", "64"], lambda v: v / 64),
        (["--kind", "absmax", "--range", "auto"], lambda v: (v - v.min()) / np.ptp(v)),
        (["--kind", "absmax", "--fsh", "--range", "10", "50"], lambda v: (v * 100 / 128 - 10) / 40),
        (["--kind", "max", "--range", "-20", "60", "--colormap", "gray"], lambda v: (v + 20) / 80),
        # Depth below the surface: v * t / 2 (435 µm at 300 ns in 2900 m/s).
        (
            ["--kind", "tof", "--velocity", "2900", "--range", "400", "450"],
            lambda t: (2900 * t / 2e3 - 400) / 50,
        ),
    ],
)
def test_range_fsh_and_velocity_set_the_scale(sonivex, warped_file, tmp_path, args, expected):
    out = tmp_path / "r.png"
    result = sonivex(
        "image", warped_file, "-o", out, "--bare", "--scale", "1", *ATTACH, *SURFACE, *args
    )
    assert result.exit_code == 0, result.stderr
    kind = args[1]
    gate = sx.Gate(200, 400, follow=sx.Interface(60, polarity="positive", edge="peak"))
    values, known = sx.open_scan(warped_file).cscan(gate, kind, measured=True)
    v = values.astype(np.float64)
    want = np.rint(
        255 * np.clip(expected(np.where(known, v, np.nan) if kind == "tof" else v), 0, 1)
    )
    rgb = _pixels(out)
    np.testing.assert_array_equal(rgb[known, 0], want[known])


def test_warpage_of_the_surface_in_micrometres(
    sonivex, warped_part, warped_file, tmp_path, figures
):
    out = tmp_path / "w.png"
    args = ["image", warped_file, "-o", out, "--gate", "0", "10", *SURFACE, "--kind", "interface"]
    assert sonivex(*args, "--velocity", "2900").exit_code == 0
    (figure,) = figures
    # The surface moves 12 samples of 10 ns: 120 ns in water is 88.8 µm at 1480 m/s.
    assert "warpage 88.8 µm peak to valley" in figure._suptitle.get_text()
    assert sonivex(*args, "--water-velocity", "1500").exit_code == 0
    assert "warpage 90 µm peak to valley" in figures[1]._suptitle.get_text()


@pytest.mark.parametrize(
    "args",
    [
        ["--slices", "6"],
        ["--slices", "4", "--labels"],
        ["--slices", "9", "--size", "800", "600"],
        [
            "--search",
            "0",
            "400",
            "--labels",
            "--title",
            "a part whose id is long enough to wrap " * 3,
        ],
    ],
)
def test_titles_and_captions_are_laid_out_without_overlap(
    sonivex, warped_file, tmp_path, figures, args
):
    out = tmp_path / "t.png"
    result = sonivex("image", warped_file, "-o", out, "--gate", "100", "700", *SURFACE[:2], *args)
    assert result.exit_code == 0, result.stderr
    (figure,) = figures
    width, height = figure.bbox.width, figure.bbox.height
    boxes = _texts(figure)
    for k, (text, box) in enumerate(boxes):
        assert box.x0 >= 0 and box.x1 <= width and box.y0 >= 0 and box.y1 <= height, text
        for other, second in boxes[k + 1 :]:
            assert not box.overlaps(second), (text, other)
    title = figure._suptitle.get_text()
    part = "a part whose id" if "--title" in args else "FC-34 #7"
    assert title.startswith(part) and "transducer 75 MHz, f = 8 mm" in title
    assert "from the surface (|x| >= 60" in title


@pytest.mark.parametrize(
    "args, words",
    [
        (["--range", "5"], "takes LOW HIGH (two numbers in the unit of the values) or auto"),
        (["--range", "5", "2"], "HIGH above LOW"),
        (["--range", "a", "b"], "takes LOW HIGH"),
        (["--kind", "tof", "--fsh"], "--fsh shows amplitudes"),
        (["--kind", "tof", "--velocity", "3000"], "they need --follow"),
        (["--follow", "50", "--gate", "0", "1", "--level", "9x"], "neither sample units"),
    ],
)
def test_bad_scales_are_one_line_usage_errors(sonivex, warped_file, tmp_path, args, words):
    result = sonivex("image", warped_file, "-o", tmp_path / "x.png", *args)
    assert result.exit_code == 2 and result.stdout == ""
    (line,) = result.stderr.splitlines()
    assert line.startswith("sonivex image: error: ") and words in line, line
