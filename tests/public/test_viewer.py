"""sonivex.view in a real headless Chromium (Debian's) against a real Bokeh server on loopback.

What the page shows is read back from its Bokeh document (the column data
sources that BokehJS renders) and compared with the module's own results; the
C-scan is also checked in a screenshot.
"""

import io
import json
import os
import re
import subprocess
import sys
import time
from urllib.parse import urlsplit

import numpy as np
import pytest

import sonivex as sx
from sonivex._blocks import reduce_blocks
from sonivex._palette import UNMEASURED_RGB, class_color, class_rgb
from sonivex.viewer import _grid
from sonivex.viewer._grid import GridCache, coarse_line_step, preview_line_step
from sonivex.viewer._source import KINDS_SHOWN, ScanSource

from .conftest import ECHO_TOF_NS, VOID_TOF_NS, void_scan

pytest.importorskip("bokeh")
webdriver = pytest.importorskip("selenium.webdriver")
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.actions.action_builder import ActionBuilder  # noqa: E402

CHROMIUM, CHROMEDRIVER = "/usr/bin/chromium", "/usr/bin/chromedriver"
needs_browser = pytest.mark.skipif(
    not (os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)),
    reason="Debian's chromium and chromium-driver are not installed (./run test installs them)",
)

NLINES, COLS, SCANLEN = 24, 32, 160
DEFECT_LINES, DEFECT_COLS = slice(6, 12), slice(18, 26)
DEFECT = (8, 21)  # a position inside the defect


def _pulse(t, centre, amplitude):
    u = t - centre
    return amplitude * np.exp(-0.5 * (u / 3.0) ** 2) * np.cos(2 * np.pi * 0.1 * u)


def defect_scan():
    """Front wall everywhere, a back wall shadowed where a labelled void sits higher up."""
    rng = np.random.default_rng(7)
    t = np.arange(SCANLEN, dtype=float)
    grid = np.zeros((NLINES, COLS), bool)
    grid[DEFECT_LINES, DEFECT_COLS] = True
    defect = grid.reshape(-1)
    values = rng.normal(0, 1.5, (NLINES * COLS, SCANLEN)) + _pulse(t, 30, 100)
    values[~defect] += _pulse(t, 120, -70)
    values[defect] += _pulse(t, 75, -90)
    data = np.clip(np.rint(values), -128, 127).astype(np.int8)
    header = sx.Header(
        nlines=NLINES,
        cols=COLS,
        scanlen=SCANLEN,
        sample_rate_mhz=100.0,
        tzero_ns=500,
        resolution_um=50.0,
    )
    return sx.Scan(data, header, labels=sx.Labels(defect.astype(np.int8), ["healthy", "void"]))


@pytest.fixture(scope="module")
def browser():
    """Headless Chromium whose requests to anything but loopback go to a closed loopback port
    (an unanswered proxy): a page that tries to reach further shows it in the performance log
    and sends nothing off this machine."""
    import socket

    service_env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    with socket.socket() as dead_end:  # bound, never listening: connections are refused
        dead_end.bind(("127.0.0.1", 0))
        for arg in (
            "--headless=new",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-dev-shm-usage",
            "--window-size=1400,1300",
            "--force-device-scale-factor=1",
            "--no-first-run",
            "--disable-background-networking",
            f"--proxy-server=http://127.0.0.1:{dead_end.getsockname()[1]}",
            "--proxy-bypass-list=127.0.0.1;localhost",
        ):
            options.add_argument(arg)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        driver = webdriver.Chrome(service=Service(CHROMEDRIVER, env=service_env), options=options)
        driver.set_script_timeout(20)
        yield driver
        driver.quit()


def requested_urls(driver):
    """Every URL the browser requested (documents, scripts, images, websockets) since the last
    call."""
    import json

    urls = set()
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] in ("Network.requestWillBeSent", "Network.webSocketCreated"):
            urls.add(message["params"].get("request", message["params"]).get("url"))
    urls.discard(None)
    return urls


def beyond_loopback(urls):
    return {
        u
        for u in urls
        if not u.startswith(("data:", "blob:"))
        and urlsplit(u).hostname not in ("127.0.0.1", "localhost")
    }


@pytest.fixture
def scan():
    return defect_scan()


@pytest.fixture
def viewer(scan):
    with sx.view(scan, open_browser=False, block=False) as running:
        yield running


def js(driver, code, *args):
    return driver.execute_script("const doc = Bokeh.documents[0];" + code, *args)


def wait_for(driver, code, *args, timeout=15.0):
    """Polls a script until it returns something truthy; returns that."""
    end = time.monotonic() + timeout
    while True:
        try:
            value = js(driver, code, *args)
        except Exception:  # BokehJS not loaded yet
            value = None
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for: {code}")
        time.sleep(0.05)


def open_page(driver, url):
    driver.get_log("browser")  # drop entries of earlier pages
    driver.get_log("performance")
    driver.get(url)
    wait_for(driver, "return doc && doc.get_model_by_name('ascan_source').data.v.length > 0")


def source_array(driver, name, column):
    """A column of a data source of the page: (values, shape)."""
    values, shape = js(
        driver,
        f"""
        const a = doc.get_model_by_name('{name}').data['{column}'];
        const x = Array.isArray(a) && a.length == 1 && a[0].shape ? a[0] : a;
        return [Array.from(x), x.shape || [x.length]];""",
    )
    return np.asarray(values), tuple(shape)


def page_image(driver, name):
    values, shape = source_array(driver, name, "image")
    return values.reshape(shape)


def whole_grid_image(driver, nlines, cols):
    """The C-scan of a whole grid as the page gets it, with its blocks (fy, fx): at most one
    value per pixel of the C-scan's frame (and 768 each way), the smallest blocks that fit."""
    width, height = js(
        driver, "const p = doc.get_model_by_name('cscan'); return [p.frame_width, p.frame_height];"
    )
    fy, fx = -(-nlines // min(768, height)), -(-cols // min(768, width))
    wait_for(
        driver,
        """const s = doc.get_model_by_name('cscan_source').data.image[0].shape;
        return s && s[0] == arguments[0] && s[1] == arguments[1];""",
        -(-nlines // fy),
        -(-cols // fx),
    )
    return page_image(driver, "cscan_source"), fy, fx


def screen_point(driver, plot, x, y):
    """Viewport coordinates of data point (x, y) of a figure."""
    return js(
        driver,
        """
        const view = Bokeh.index.find_one(doc.get_model_by_name(arguments[0]));
        const box = view.canvas_view.el.getBoundingClientRect();
        return [box.left + view.frame.x_scale.compute(arguments[1]),
                box.top + view.frame.y_scale.compute(arguments[2])];""",
        plot,
        x,
        y,
    )


def cscan_frame(driver, inset=0):
    """A screenshot of the C-scan's frame (RGB), ``inset`` pixels in from its edges."""
    from PIL import Image

    left, top, right, bottom = js(
        driver,
        """
        const view = Bokeh.index.find_one(doc.get_model_by_name('cscan'));
        const box = view.canvas_view.el.getBoundingClientRect(), f = view.frame.bbox;
        return [box.left + f.left, box.top + f.top, box.left + f.right, box.top + f.bottom];""",
    )
    shot = Image.open(io.BytesIO(driver.get_screenshot_as_png())).convert("RGB")
    box = (int(left) + inset, int(top) + inset, int(right) - inset, int(bottom) - inset)
    return np.asarray(shot.crop(box))


def click(driver, point):
    actions = ActionBuilder(driver)
    actions.pointer_action.move_to_location(int(round(point[0])), int(round(point[1]))).click()
    actions.perform()


@needs_browser
def test_the_page_is_served_from_loopback_only_without_errors_and_shows_the_cscan(
    browser, viewer, scan
):
    open_page(browser, viewer.url)
    wait_for(browser, "return doc.get_model_by_name('cscan_source').data.image[0].length > 1")
    np.testing.assert_array_equal(page_image(browser, "cscan_source"), scan.image("absmax"))
    # Every request the browser made (BokehJS, the document, the websocket) went to loopback.
    urls = requested_urls(browser)
    assert any("/static/js/bokeh" in u for u in urls) and any(u.startswith("ws://") for u in urls)
    assert not beyond_loopback(urls)
    errors = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
    assert not errors
    # The C-scan as drawn: many colours inside its frame, not one flat fill.
    frame = cscan_frame(browser, inset=2)
    assert frame.shape[0] > 100 and frame.shape[1] > 100
    assert len(np.unique(frame.reshape(-1, 3), axis=0)) > 50
    assert frame.std() > 20
    # Label outlines: one class besides healthy, shown; healthy hidden.
    assert js(browser, "return doc.get_model_by_name('classes').labels") == ["healthy", "void"]
    assert js(browser, "return doc.get_model_by_name('classes').active") == [1]
    # Each class in the palette of the command line's pictures: its outline, the swatch
    # beside its check box and the box itself.
    drawn = js(
        browser,
        """
        const plot = doc.get_model_by_name('cscan'), out = [];
        for (const r of plot.renderers) if (r.name && r.name.startsWith('outline-'))
            out.push(r.glyph.line_color.value);
        const view = Bokeh.index.find_one(doc.get_model_by_name('classes'));
        const swatches = [];
        for (const label of view.shadow_el.querySelectorAll('label')) {
            swatches.push([getComputedStyle(label, '::after').backgroundColor,
                           getComputedStyle(label.querySelector('input')).accentColor]);
        }
        return [out, swatches];""",
    )
    expected = [class_color(0), class_color(1)]
    assert drawn[0] == expected
    assert drawn[1] == [["rgb({}, {}, {})".format(*class_rgb(v))] * 2 for v in (0, 1)]


@needs_browser
def test_clicking_the_defect_shows_its_ascan_and_bscans(browser, viewer, scan):
    open_page(browser, viewer.url)
    line, col = DEFECT
    click(browser, screen_point(browser, "cscan", col, line))
    row = line * COLS + col
    values = wait_for(
        browser,
        """
        const d = doc.get_model_by_name('pick').data;
        const a = doc.get_model_by_name('ascan_source').data;
        return d.line[0] == arguments[0] && d.col[0] == arguments[1]
            && doc.get_model_by_name('ascan').title.text.includes('line ' + arguments[0] + ',')
            ? Array.from(a.v) : null;""",
        line,
        col,
    )
    values = np.asarray(values)
    np.testing.assert_array_equal(values, scan[line, col])
    times, _ = source_array(browser, "ascan_source", "t")
    np.testing.assert_array_equal(times, scan.times_ns(row))
    assert values.min() < -60  # the void's echo is in it
    # B-scans through the line and the column: time downwards, one column per A-scan.
    np.testing.assert_array_equal(
        page_image(browser, "line_bscan_source"), scan.data[line * COLS : (line + 1) * COLS].T
    )
    wait_for(
        browser,
        "return doc.get_model_by_name('column_bscan').title.text"
        ".endsWith('column ' + arguments[0])",
        col,
    )
    np.testing.assert_array_equal(
        page_image(browser, "column_bscan_source"), scan.data[col::COLS].T
    )
    # Clicking a B-scan moves along it.
    click(browser, screen_point(browser, "line_bscan", 3, float(scan.times_ns()[80])))
    wait_for(
        browser,
        """return doc.get_model_by_name('ascan').title.text
                         == 'A-scan at line ' + arguments[0] + ', column 3'""",
        line,
    )


@needs_browser
def test_moving_the_gate_recomputes_the_cscan_over_the_gated_samples(browser, viewer, scan):
    open_page(browser, viewer.url)
    full = scan.image("absmax")
    # Drag both handles of the gate slider inwards, as a user does.
    for handle, share in (("lower", 0.4), ("upper", -0.35)):
        x, y, width = js(
            browser,
            """
            const view = Bokeh.index.find_one(doc.get_model_by_name('gate'));
            const r = view.shadow_el.querySelector('.noUi-handle-' + arguments[0])
                .getBoundingClientRect();
            return [r.left + r.width / 2, r.top + r.height / 2,
                    view.el.getBoundingClientRect().width];""",
            handle,
        )
        dx = share * width
        actions = ActionBuilder(browser)
        actions.pointer_action.move_to_location(int(x), int(y)).pointer_down()
        actions.pointer_action.move_to_location(int(x + dx / 2), int(y))
        actions.pointer_action.move_to_location(int(x + dx), int(y)).pointer_up()
        actions.perform()
    start, end = wait_for(
        browser,
        """
        const g = doc.get_model_by_name('gate');
        return g.value_throttled && g.value_throttled[1] < g.end ? g.value_throttled : null;""",
    )
    assert scan.times_ns()[0] < start < end < scan.times_ns()[-1]
    expected = scan.time_window(start, end).image("absmax")
    assert not np.array_equal(expected, full)
    wait_for(
        browser,
        """
        const a = doc.get_model_by_name('cscan_source').data.image[0];
        return Array.from(a).join(',') == arguments[0];""",
        ",".join(map(str, expected.reshape(-1).tolist())),
    )
    # The gate shows on the A-scan and on both B-scans.
    marks = js(
        browser,
        """
        const boxes = [];
        for (const name of ['ascan', 'line_bscan', 'column_bscan']) {
            const plot = doc.get_model_by_name(name);
            for (const r of plot.center) if (r.type == 'BoxAnnotation')
                boxes.push(name == 'ascan' ? [r.left, r.right] : [r.bottom, r.top]);
        }
        return boxes;""",
    )
    assert len(marks) == 3 and all(m == marks[0] for m in marks)
    assert marks[0][0] <= start + 5 and marks[0][1] >= end - 5
    # Another mode over the same gate comes from the same pass.
    js(browser, "doc.get_model_by_name('mode').value = 'power';")
    power = scan.time_window(start, end).image("power")
    wait_for(
        browser,
        "return doc.get_model_by_name('cscan_source').data.image[0]"
        ".constructor.name.startsWith('Float32')",
    )
    np.testing.assert_array_equal(page_image(browser, "cscan_source").astype(np.float32), power)


def set_values(driver, values):
    """Sets models' values in the page, as the user's entries do."""
    js(
        driver,
        """
        for (const [name, value] of arguments[0]) doc.get_model_by_name(name).value = value;""",
        [list(item) for item in values.items()],
    )


def shown_image(driver, status):
    """The C-scan of the page once its status starts with ``status``."""
    wait_for(driver, "return doc.get_model_by_name('status').text.startsWith(arguments[0])", status)
    return page_image(driver, "cscan_source")


@needs_browser
def test_kinds_typed_gates_and_following_gates_show_the_api_images(browser, viewer, scan):
    open_page(browser, viewer.url)
    # A fixed gate typed in ns: the slider follows, the C-scan is the API's.
    set_values(browser, {"mode": "peak", "gate_start": 750.0, "gate_end": 1400.0})
    image = shown_image(browser, "C-scan peak over samples 25 to 89 ")
    np.testing.assert_array_equal(image, scan.cscan(sx.Gate(750, 1400), "peak"))
    assert js(browser, "return doc.get_model_by_name('gate').value") == [750, 1400]
    # Following the front wall: the gate is in ns from it, each A-scan its own.
    js(browser, "doc.get_model_by_name('follow').active = [0];")
    set_values(
        browser,
        {
            "follow_threshold": 50.0,
            "follow_polarity": "positive",
            "follow_edge": "peak",
            "gate_start": 300.0,
            "gate_end": 1000.0,
            "mode": "tof",
            "level": 30.0,
        },
    )
    image = shown_image(browser, "C-scan tof over 300 to 1000 ns from the interface")
    follow = sx.Interface(50, polarity="positive", edge="peak")
    expected = scan.cscans(
        sx.Gate(300, 1000, follow=follow), ["tof", "polarity", "interface"], threshold=30
    )
    np.testing.assert_array_equal(image, expected["tof"])
    void = np.zeros((NLINES, COLS), bool)
    void[DEFECT_LINES, DEFECT_COLS] = True
    assert (image[void] < 600).all() and (image[~void] > 800).all()  # the void is nearer
    for kind in ("polarity", "interface"):  # from the same pass
        set_values(browser, {"mode": kind})
        np.testing.assert_array_equal(shown_image(browser, f"C-scan {kind} over"), expected[kind])
    # The gate on the A-scan starts and ends where it does in that A-scan.
    line, col = js(
        browser, "const d = doc.get_model_by_name('pick').data;return [d.line[0], d.col[0]];"
    )
    at = expected["interface"][line, col]
    wait_for(
        browser,
        """const b = doc.get_model_by_name('ascan').center.find(
                            r => r.type == 'BoxAnnotation');
                         return b.visible && Math.abs(b.left - arguments[0]) < 1e-6;""",
        at + 300,
    )
    # The readout under the pointer: grid position, mm and the value shown.
    line, col = DEFECT
    point = screen_point(browser, "cscan", col, line)
    actions = ActionBuilder(browser)
    actions.pointer_action.move_to_location(int(point[0]), int(point[1]))
    actions.perform()
    text = wait_for(browser, "return doc.get_model_by_name('readout').text")
    value = expected["interface"][line, col]
    assert text == (
        f"line {line}, column {col}, x {col * 0.05:.3f} mm, y {line * 0.05:.3f} "
        f"mm: interface {value:.5g} ns"
    ), text


@needs_browser
@pytest.mark.parametrize("size", [(1280, 800), (1600, 1000)])
def test_the_layout_fits_the_window_and_keeps_the_cscan_pixels_square(browser, viewer, size):
    browser.set_window_size(*size)
    try:
        open_page(browser, viewer.url)
        wait_for(browser, "return doc.get_model_by_name('cscan_source').data.image[0].length > 1")
        width, height, boxes, scales = js(
            browser,
            """
            const boxes = {}, scales = [];
            for (const name of ['cscan', 'ascan', 'line_bscan', 'column_bscan']) {
                const view = Bokeh.index.find_one(doc.get_model_by_name(name));
                const r = view.el.getBoundingClientRect();
                boxes[name] = [r.left, r.top, r.right, r.bottom];
                if (name == 'cscan')
                    scales.push(view.frame.x_scale.compute(1) - view.frame.x_scale.compute(0),
                                Math.abs(view.frame.y_scale.compute(1) - view.frame.y_scale.compute(0)),
                                view.frame.bbox.width, view.frame.bbox.height);
            }
            return [window.innerWidth, window.innerHeight, boxes, scales];""",
        )
    finally:
        browser.set_window_size(1400, 1300)
    # Every plot inside the window, none over another.
    for name, (left, top, right, bottom) in boxes.items():
        assert 0 <= left < right <= width and 0 <= top < bottom <= height, (name, boxes)
    names = list(boxes)
    for i, a in enumerate(names):
        for b in names[i + 1 :]:
            (l1, t1, r1, b1), (l2, t2, r2, b2) = boxes[a], boxes[b]
            assert r1 <= l2 + 1 or r2 <= l1 + 1 or b1 <= t2 + 1 or b2 <= t1 + 1, (a, b, boxes)
    # Square pixels: as many screen pixels per A-scan across as down, the grid's aspect.
    across, down, frame_w, frame_h = scales
    assert across == pytest.approx(down, rel=0.01)
    assert frame_w / frame_h == pytest.approx(COLS / NLINES, rel=0.01)
    # The width and height of the window are used.
    assert max(r for _, _, r, _ in boxes.values()) > 0.95 * width
    assert max(b for _, _, _, b in boxes.values()) > 0.9 * height


def full_range_scan():
    """Every int8 value, -128 (whose magnitude the absmax image clips to 127) included."""
    rng = np.random.default_rng(11)
    data = rng.integers(-128, 128, (NLINES * COLS, SCANLEN), dtype=np.int8)
    data[5, 7] = -128
    data[6] = -128
    data[9, :] = 127
    header = sx.Header(
        nlines=NLINES,
        cols=COLS,
        scanlen=SCANLEN,
        sample_rate_mhz=100.0,
        tzero_ns=500,
        resolution_um=50.0,
    )
    return sx.Scan(data, header)


@pytest.mark.parametrize("make", [defect_scan, full_range_scan])
def test_gated_images_and_column_bscans_match_the_module(tmp_path, make, monkeypatch):
    scan = make()
    path = tmp_path / "part.h5sam"
    scan.save(path)
    deferred = sx.open_scan(path)
    grid = GridCache(ScanSource(deferred), preview_budget=NLINES * COLS * SCANLEN // 6)
    assert grid.column_preview(0) is None  # kept by the first pass
    assert not grid.source.cheap_random_access
    source = grid.source
    for start_ns, end_ns in ((500, 2100), (790.0, 1004.9), (1250, 1255), (0, 10**6)):
        gate = source.gate(start_ns, end_ns)
        images = grid.images(gate, lambda _f: None, lambda: False)
        for mode in ("absmax", "max", "power"):
            np.testing.assert_array_equal(
                images[mode], scan.time_window(start_ns, end_ns).image(mode)
            )
        # Every kind the page offers comes from the same pass, as Scan.cscans gives it.
        expected = scan.cscans(gate.window, KINDS_SHOWN, threshold=gate.level)
        for kind in KINDS_SHOWN:
            np.testing.assert_array_equal(images[kind], expected[kind], err_msg=kind)
    following = source.gate(-30, 600, sx.Interface(50, polarity="positive", edge="peak"), 20)
    images = grid.images(following, lambda _f: None, lambda: False)
    expected = scan.cscans(following.window, [*KINDS_SHOWN, "interface"], threshold=20)
    for kind, values in expected.items():
        np.testing.assert_array_equal(images[kind], values, err_msg=kind)
    # The coarse C-scan: the exact values of every step-th line, standing for the lines below
    # (of every 8th here: this grid has fewer lines than a coarse step).
    monkeypatch.setattr(_grid, "_COARSE_SHARE", 8)
    coarse, step = grid.coarse_images(following)
    assert step == coarse_line_step(NLINES) == 8
    for kind, values in expected.items():
        np.testing.assert_array_equal(
            coarse[kind], np.repeat(values[::step], step, axis=0)[:NLINES], err_msg=kind
        )
    # The coarse column B-scans kept by the first pass: the A-scans of every line_step-th line.
    budget = NLINES * COLS * SCANLEN // 6
    assert grid.line_step == preview_line_step(NLINES, COLS, SCANLEN, 1, budget) == 6
    col = DEFECT[1]
    exact = grid.column(col, lambda: False)
    np.testing.assert_array_equal(exact, scan.data[col::COLS])
    preview = grid.column_preview(col)
    np.testing.assert_array_equal(preview.values, exact[:: preview.line_step])


def test_view_refuses_a_taken_port_and_a_grid_that_does_not_match():
    import socket

    scan = defect_scan()
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        with pytest.raises(OSError):
            sx.view(scan, port=taken.getsockname()[1], open_browser=False, block=False)
    scan.header.nlines = NLINES + 1
    with pytest.raises(ValueError, match="does not match"):
        sx.view(scan, open_browser=False, block=False)


@pytest.mark.parametrize(
    "bad, error", [("part.txt", ValueError), ("missing.h5sam", FileNotFoundError)]
)
def test_view_refuses_what_it_cannot_open(tmp_path, bad, error):
    path = tmp_path / bad
    if bad.endswith(".txt"):
        path.write_text("x")
    with pytest.raises(error):
        sx.view(path, open_browser=False, block=False)
    result = subprocess.run(
        [sys.executable, "-m", "sonivex.viewer", str(path), "--no-browser"],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 1 and str(path) in result.stderr


def start_cli(path):
    """`python -m sonivex.viewer FILE --no-browser` in a child process; returns (process, url)."""
    process = subprocess.Popen(
        [sys.executable, "-m", "sonivex.viewer", str(path), "--no-browser"],
        stderr=subprocess.PIPE,
        text=True,
    )
    line = process.stderr.readline()
    match = re.search(r"serving (http://127\.0\.0\.1:\d+/)", line)
    if not match:
        process.kill()
        raise AssertionError(f"no URL from the viewer: {line!r}")
    return process, match.group(1)


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1)) / 1024


@pytest.fixture
def dataset_file(tmp_path):
    scans = [defect_scan(), defect_scan().crop(lines=(0, 10), cols=(4, 30))]
    path = tmp_path / "pooled.h5samd"
    sx.Dataset(scans).save(path)
    return path


@needs_browser
def test_a_dataset_shows_one_cube_at_a_time(browser, dataset_file):
    dataset = sx.open_dataset(dataset_file, lazy=False)
    process, url = start_cli(dataset_file)
    try:
        open_page(browser, url)
        assert js(browser, "return doc.get_model_by_name('cube').options.length") == 2
        js(browser, """const c = doc.get_model_by_name('cube'); c.value = c.options[1];""")
        cube = dataset.cube_X(1)[:, :, : dataset.scan_lengths[1]]
        expected = np.abs(cube.astype(np.float64)).max(axis=2).astype(np.float32)
        wait_for(
            browser, "return doc.get_model_by_name('cscan_source').data.image[0].shape[0] == 10"
        )
        np.testing.assert_array_equal(
            page_image(browser, "cscan_source").astype(np.float32), expected
        )
        wait_for(
            browser,
            "return doc.get_model_by_name('ascan').title.text == 'A-scan at line 5, column 13'",
        )
        values, _ = source_array(browser, "ascan_source", "v")
        np.testing.assert_array_equal(values.astype(np.float32), cube[5, 13])
    finally:
        process.terminate()
        process.wait(10)


def huge_declared_file(path, tmp_path, nlines=2048, cols=1024, scanlen=1024):
    """A .h5sam file declaring nlines * cols * scanlen samples (2 GiB by default) in chunks of
    1 MiB of which only the first and the one holding the grid's centre are written: small on
    disk, and reading all of it would take the declared size in memory. Returns the centre's
    line (its chunk)."""
    h5py = pytest.importorskip("h5py")
    defect_scan().save(path)
    n = nlines * cols
    centre_row = (nlines // 2) * cols + cols // 2
    rows_per_chunk = (1 << 20) // scanlen
    rng = np.random.default_rng(3)
    with h5py.File(path, "r+") as f:
        del f["data"], f["labels"]
        data = f.create_dataset(
            "data",
            shape=(n, scanlen),
            dtype="i1",
            chunks=(rows_per_chunk, scanlen),
            compression="gzip",
            compression_opts=3,
        )
        for first in (0, centre_row - centre_row % rows_per_chunk):
            data[first : first + rows_per_chunk] = rng.integers(
                -100, 100, (rows_per_chunk, scanlen), dtype=np.int8
            )
        centre_line = data[centre_row - cols // 2 : centre_row + cols // 2]
        f.create_dataset("labels", data=np.zeros(n, np.int8), chunks=True, compression="gzip")
        for key, value in (("nlines", nlines), ("scanspline", cols), ("scanlen", scanlen)):
            f["header"].attrs[key] = np.int64(value)
    assert os.path.getsize(path) < 8 << 20
    return centre_line


@needs_browser
def test_a_deferred_multi_gib_scan_opens_without_loading_its_matrix(browser, tmp_path):
    path = tmp_path / "huge.h5sam"
    centre_line = huge_declared_file(path, tmp_path)
    centre = centre_line[512]
    process, url = start_cli(path)
    try:
        open_page(browser, url)
        wait_for(
            browser,
            "return doc.get_model_by_name('ascan').title.text == 'A-scan at line 1024, column 512'",
        )
        values, _ = source_array(browser, "ascan_source", "v")
        np.testing.assert_array_equal(values, centre)
        # The C-scan of every block, then the exact column B-scan through the centre.
        wait_for(
            browser, "return doc.get_model_by_name('status').text.startsWith('C-scan ')", timeout=60
        )
        # Seen whole, the page gets a value per pixel of the frame, each the largest of its
        # block (of 3 x 3 in this window); only line 1024 of those around it was written.
        image, fy, fx = whole_grid_image(browser, 2048, 1024)
        assert fy > 1 and fx > 1
        first = 512 // fx * fx
        assert (
            image[1024 // fy, 512 // fx]
            == np.abs(centre_line[first : first + fx].astype(int)).max()
        )
        assert image[-1, -1] == 0
        wait_for(
            browser,
            "return doc.get_model_by_name('column_bscan').title.text == 'B-scan along column 512'",
            timeout=60,
        )
        # Far below the 2 GiB the matrix would take (the browser is another process; the
        # AddressSanitizer's shadow memory and quarantine add their share).
        assert peak_rss_mib(process.pid) < (1300 if os.environ.get("SONIVEX_SANITIZE") else 700)
    finally:
        process.terminate()
        process.wait(10)


@needs_browser
def test_a_large_file_shows_a_coarse_cscan_before_the_exact_one(browser, tmp_path, monkeypatch):
    import threading

    scan = defect_scan()
    scan.save(tmp_path / "part.h5sam")
    # Any file counts as large here, and the exact pass waits until the coarse one was seen.
    monkeypatch.setattr(_grid, "COARSE_FROM_BYTES", 0)
    monkeypatch.setattr(_grid, "_COARSE_SHARE", 8)
    seen = threading.Event()
    exact_pass = GridCache._pass

    def held_pass(self, *args):
        seen.wait(30)
        return exact_pass(self, *args)

    monkeypatch.setattr(GridCache, "_pass", held_pass)
    with sx.view(sx.open_scan(tmp_path / "part.h5sam"), open_browser=False, block=False) as running:
        open_page(browser, running.url)
        wait_for(
            browser,
            "return doc.get_model_by_name('cscan').title.text"
            ".startsWith('coarse: every 8th grid line')",
        )
        assert js(browser, "return doc.get_model_by_name('status').text").startswith(
            "coarse C-scan (every 8th line) shown; computing the C-scan"
        )
        exact = scan.image("absmax")
        np.testing.assert_array_equal(
            page_image(browser, "cscan_source"), np.repeat(exact[::8], 8, axis=0)[:NLINES]
        )
        seen.set()
        image = shown_image(browser, "C-scan absmax over")
        np.testing.assert_array_equal(image, exact)
        assert js(browser, "return doc.get_model_by_name('cscan').title.text") == " "


@pytest.mark.parametrize(
    "how, expected",
    [
        ("max", [[5, 9], [0, 7]]),
        ("peak", [[-8, 9], [-1, 7]]),
    ],
)
def test_images_sent_whole_or_reduced_per_block(how, expected):
    from sonivex._blocks import reduce_blocks

    values = np.array([[1, 5, 9], [-8, 2, 3], [-1, 0, 7]], np.int8)
    # Blocks of 2 x 2, the partial ones at the end included.
    np.testing.assert_array_equal(reduce_blocks(values, 2, 2, how), expected)
    assert reduce_blocks(values, 1, 1, how) is values


@needs_browser
def test_a_wide_scan_is_sent_reduced_and_exact_once_zoomed_in(browser):
    rng = np.random.default_rng(5)
    cols = 2100
    data = rng.integers(-128, 128, (4 * cols, 16), dtype=np.int8)
    scan = sx.Scan(data, sx.Header(nlines=4, cols=cols, scanlen=16, sample_rate_mhz=100.0))
    full = scan.image("absmax")
    with sx.view(scan, open_browser=False, block=False) as running:
        open_page(browser, running.url)
        # 2100 columns in view: blocks of several columns, each its largest value.
        image, fy, fx = whole_grid_image(browser, 4, cols)
        assert fy == 1 and fx > 1
        np.testing.assert_array_equal(image, reduce_blocks(full, 1, fx, "max"))
        js(
            browser,
            "const r = doc.get_model_by_name('cscan').x_range;r.setv({start: 999.5, end: 1099.5});",
        )
        x0 = wait_for(
            browser,
            """const d = doc.get_model_by_name('cscan_source').data;
                                  return d.image[0].shape[1] < 400 ? [d.x[0]] : null;""",
        )[0]
        first = int(x0 + 0.5)
        image = page_image(browser, "cscan_source")
        assert first <= 1000 and first + image.shape[1] >= 1100
        np.testing.assert_array_equal(image, full[:, first : first + image.shape[1]])


def click_box(driver, name, k=0):
    """Clicks the k-th check box of a CheckboxGroup where it is drawn, as a user does."""
    point = js(
        driver,
        """
        const view = Bokeh.index.find_one(doc.get_model_by_name(arguments[0]));
        const r = view.shadow_el.querySelectorAll('input')[arguments[1]].getBoundingClientRect();
        return [r.left + r.width / 2, r.top + r.height / 2];""",
        name,
        k,
    )
    click(driver, point)


def gate_state(driver):
    return js(
        driver,
        """
        const m = n => doc.get_model_by_name(n);
        return [m('gate_start').value, m('gate_end').value, m('gate').value];""",
    )


@needs_browser
def test_ticking_follow_gives_a_gate_from_the_interface_at_once(browser, viewer, scan):
    open_page(browser, viewer.url)
    shown_image(browser, "C-scan absmax over samples 0 to 159")
    # On, off and on again: each time the gate of its mode, at once (the fixed one over
    # the whole A-scan, a quarter of the A-scan after the interface when following).
    fixed = [500.0, 2100.0, [500.0, 2100.0]]
    for _ in range(2):
        click_box(browser, "follow")
        image = shown_image(browser, "C-scan absmax over 0 to 400 ns from the interface")
        assert gate_state(browser) == [0.0, 400.0, [0.0, 400.0]]
        np.testing.assert_array_equal(
            image, scan.cscan(sx.Gate(0, 400, follow=sx.Interface(40)), "absmax")
        )
        click_box(browser, "follow")
        shown_image(browser, "C-scan absmax over samples 0 to 159")
        assert gate_state(browser) == fixed
    # A gate dragged while following stays where it was dragged to.
    click_box(browser, "follow")
    shown_image(browser, "C-scan absmax over 0 to 400 ns from the interface")
    x, y, width = js(
        browser,
        """
        const view = Bokeh.index.find_one(doc.get_model_by_name('gate'));
        const r = view.shadow_el.querySelector('.noUi-handle-upper').getBoundingClientRect();
        return [r.left + r.width / 2, r.top + r.height / 2,
                view.el.getBoundingClientRect().width];""",
    )
    actions = ActionBuilder(browser)
    actions.pointer_action.move_to_location(int(x), int(y)).pointer_down()
    actions.pointer_action.move_to_location(int(x + 0.1 * width), int(y)).pointer_up()
    actions.perform()
    end = wait_for(
        browser,
        """const g = doc.get_model_by_name('gate').value_throttled;
           return g[1] > 400 ? g[1] : null;""",
    )
    shown_image(browser, f"C-scan absmax over 0 to {end:g} ns from the interface")
    assert gate_state(browser) == [0.0, end, [0.0, end]]


def set_view(driver, x, y):
    """Zooms the C-scan to columns x[0] .. x[1] and lines y[0] .. y[1]."""
    js(
        driver,
        """const p = doc.get_model_by_name('cscan');
        p.x_range.setv({start: arguments[0], end: arguments[1]});
        p.y_range.setv({start: arguments[3], end: arguments[2]});""",
        x[0] - 0.5,
        x[1] - 0.5,
        y[0] - 0.5,
        y[1] - 0.5,
    )


def cscan_title(driver):
    return js(driver, "return doc.get_model_by_name('cscan').title.text")


@needs_browser
def test_a_large_scan_keeps_every_void_zoomed_out_and_every_ascan_zoomed_in(browser):
    scan, voids = void_scan()
    n = len(voids)
    exact = scan.cscans(sx.Gate(100, 180), ["tof", "polarity"], threshold=16)
    with sx.view(scan, open_browser=False, block=False) as running:
        open_page(browser, running.url)
        shown_image(browser, "C-scan absmax over samples 0 to 7")
        for kind, void, healthy, rule, array in (
            ("tof", [VOID_TOF_NS], [ECHO_TOF_NS, ECHO_TOF_NS + 10], "farthest from median", "F"),
            ("polarity", [-1], [1], "any inverted", "I"),
        ):
            set_values(browser, {"mode": kind})
            wait_for(
                browser,
                """return doc.get_model_by_name('cscan_source').data.image[0]
                    .constructor.name.startsWith(arguments[0])""",
                array,
            )
            image, fy, fx = whole_grid_image(browser, n, n)
            assert fy == fx > 3, (fy, fx)  # a screen pixel per value: fewer than 683 x 683
            # Every pixel whose block holds a void A-scan shows it, and only those.
            touched = reduce_blocks(voids, fy, fx, "max").astype(bool)
            assert np.unique(image[touched]).tolist() == void, kind
            assert set(np.unique(image[~touched]).tolist()) == set(healthy), kind
            assert cscan_title(browser) == (
                f"1 px = {fy} x {fx} A-scans, {rule} (zoom in for every A-scan)"
            )
        # The readout gives the value of the block under the pointer (a screen pixel is
        # several A-scans here) and the rule that made it.
        line, col = np.argwhere(voids)[0]
        point = screen_point(browser, "cscan", int(col), int(line))
        actions = ActionBuilder(browser)
        actions.pointer_action.move_to_location(int(point[0]), int(point[1]))
        actions.perform()
        text = wait_for(browser, "return doc.get_model_by_name('readout').text")
        line, col = map(int, re.match(r"line (\d+), column (\d+),", text).groups())
        value = image[line // fy, col // fx]
        assert text.endswith(f": polarity {value} (any inverted of {fy} x {fx} A-scans)"), text
        width = js(browser, "return doc.get_model_by_name('cscan').frame_width")
        width = min(768, width)

        def sent():
            d = js(
                browser,
                "const d = doc.get_model_by_name('cscan_source').data; return [d.x[0], d.y[0]];",
            )
            return page_image(browser, "cscan_source"), int(d[1] + 0.5), int(d[0] + 0.5)

        # Zoomed in to less than two A-scans per pixel: blocks of 2 x 2 at even A-scans.
        set_view(browser, (400, 400 + 2 * width - 20), (400, 400 + 2 * width - 20))
        wait_for(
            browser, "return doc.get_model_by_name('cscan').title.text.startsWith('1 px = 2 x 2')"
        )
        image, first_line, first_col = sent()
        assert first_col % 2 == 0 and first_line % 2 == 0
        part = exact["polarity"][
            first_line : first_line + 2 * image.shape[0], first_col : first_col + 2 * image.shape[1]
        ]
        np.testing.assert_array_equal(image, reduce_blocks(part, 2, 2, "inverted"))
        # Fewer A-scans in view than pixels: every A-scan as it is.
        set_view(browser, (700, 700 + width - 20), (700, 700 + width - 20))
        wait_for(browser, "return doc.get_model_by_name('cscan').title.text == ' '")
        image, first_line, first_col = sent()
        assert first_col <= 700 and first_col + image.shape[1] >= 700 + width - 20
        np.testing.assert_array_equal(
            image,
            exact["polarity"][
                first_line : first_line + image.shape[0], first_col : first_col + image.shape[1]
            ],
        )


def colour_range(driver):
    return js(
        driver,
        """const m = n => doc.get_model_by_name(n), c = m('cscan_colors');
        return [c.low, c.high, m('range_low').value, m('range_high').value,
                m('lock_range').active.length > 0];""",
    )


@needs_browser
def test_the_colour_range_locks_and_pixels_without_a_value_have_their_own_colour(
    browser, viewer, scan
):
    open_page(browser, viewer.url)
    full = shown_image(browser, "C-scan absmax over samples 0 to 159")
    assert colour_range(browser) == [full.min(), full.max(), full.min(), full.max(), False]
    # Locked, the colours stay over another gate (whose values span less).
    click_box(browser, "lock_range")
    wait_for(browser, "return doc.get_model_by_name('lock_range').active.length > 0")
    set_values(browser, {"gate_start": 1100.0, "gate_end": 1400.0})
    gated = shown_image(browser, "C-scan absmax over samples 60 to 89")
    assert gated.max() < full.max()
    assert colour_range(browser) == [full.min(), full.max(), full.min(), full.max(), True]
    # A range typed is kept too; another kind has its own colours until locked.
    set_values(browser, {"range_low": 0.0, "range_high": 127.0})
    wait_for(browser, "return doc.get_model_by_name('cscan_colors').high == 127")
    set_values(browser, {"mode": "crossing", "level": 30.0})
    crossing = shown_image(browser, "C-scan crossing over samples 60 to 89").astype(float)
    expected = scan.cscan(sx.Gate(1100, 1400), "crossing", threshold=30)
    np.testing.assert_array_equal(crossing, expected)
    finite = expected[np.isfinite(expected)]
    assert colour_range(browser) == [finite.min(), finite.max(), finite.min(), finite.max(), False]
    # No crossing outside the void: those pixels in a colour of their own, with a legend.
    missing = int(np.isnan(expected).sum())
    assert 0 < missing < expected.size
    legend = wait_for(
        browser,
        """const d = doc.get_model_by_name('no_value');
        return d.visible ? d.text : null;""",
    )
    assert legend == (
        f"not measured: {missing} of {expected.size} A-scans "
        f"({100 * missing / expected.size:.3g} %)"
    )
    from PIL import Image

    time.sleep(0.3)  # drawn
    shot = np.asarray(Image.open(io.BytesIO(browser.get_screenshot_as_png())).convert("RGB"))
    for line, col in ((2, 2), DEFECT):
        x, y = screen_point(browser, "cscan", col, line)
        pixel = tuple(shot[int(y), int(x)])
        assert (pixel == UNMEASURED_RGB) == bool(np.isnan(expected[line, col])), pixel
    # An int kind has no NaN: polarity below its level is not measured, as the API's mask says.
    set_values(browser, {"mode": "polarity"})
    _, known = scan.cscan(sx.Gate(1100, 1400), "polarity", threshold=30, measured=True)
    missing = int((~known).sum())
    assert 0 < missing < known.size
    assert (
        wait_for(
            browser,
            """const d = doc.get_model_by_name('no_value');
        return d.visible && d.text.includes(' of ') ? d.text : null;""",
        )
        == f"not measured: {missing} of {known.size} A-scans ({100 * missing / known.size:.3g} %)"
    )
    set_values(browser, {"mode": "absmax"})
    shown_image(browser, "C-scan absmax over samples 60 to 89")
    assert colour_range(browser) == [0, 127, 0, 127, True]
    assert not js(browser, "return doc.get_model_by_name('no_value').visible")
    # Unlocked, the colours follow the values again.
    click_box(browser, "lock_range")
    wait_for(browser, "return doc.get_model_by_name('cscan_colors').high != 127")
    assert colour_range(browser) == [gated.min(), gated.max(), gated.min(), gated.max(), False]


@needs_browser
@pytest.mark.parametrize(
    "values, message",
    [
        ("[900, 300]", "the gate must end after it starts, got 900 to 300"),
        ("[NaN, 300]", "the gate's times must be finite numbers"),
        ("[90000, 95000]", "the gate 90000 to 95000 ns misses the A-scans"),
    ],
    ids=["reversed", "nan", "beyond the trace"],
)
def test_gates_sent_by_the_page_are_refused_as_the_api_refuses_them(
    browser, viewer, values, message
):
    open_page(browser, viewer.url)
    shown_image(browser, "C-scan absmax over samples")
    # What a tampered page (or a stale slider) sends: not a gate to compute over one sample.
    js(
        browser,
        f"const g = doc.get_model_by_name('gate'); g.value = {values}; g.value_throttled = {values};",
    )
    status = wait_for(
        browser,
        """const t = doc.get_model_by_name('status').text;
        return t.startsWith('not a gate') ? t : null;""",
    )
    assert message in status
    # The page stays usable: a gate typed afterwards is computed.
    set_values(browser, {"gate_start": 1100.0, "gate_end": 1400.0})
    shown_image(browser, "C-scan absmax over samples 60 to 89")


@needs_browser
def test_a_position_that_is_not_one_is_answered_and_the_page_goes_on(browser, viewer):
    open_page(browser, viewer.url)
    shown_image(browser, "C-scan absmax over samples")
    js(browser, "doc.get_model_by_name('pick').data = {line: ['x'], col: [null]};")
    wait_for(
        browser,
        "return doc.get_model_by_name('status').text.startsWith('not a grid position')",
    )
    js(browser, "doc.get_model_by_name('pick').data = {line: [3], col: [4]};")
    wait_for(browser, "return doc.get_model_by_name('ascan_source').data.v.length > 0")


def red_pixels(driver):
    """Pixels of the C-scan's frame in the defects' red (the position's cross is red too)."""
    frame = cscan_frame(driver).astype(int)
    return int(((frame[..., 0] > 200) & (frame[..., 1] < 60) & (frame[..., 2] < 60)).sum())


@needs_browser
def test_a_region_file_and_the_defects_found_are_outlined_with_their_shares(
    browser, scan, tmp_path
):
    roi = tmp_path / "die.json"
    roi.write_text('{"name": "die", "rectangle": [20, 0, 31, 23], "units": "grid"}')
    with sx.view(scan, open_browser=False, block=False, regions=roi) as viewer:
        open_page(browser, viewer.url)
        outline = (
            "const d = doc.get_model_by_name(arguments[0]).data_source.data; return [d.xs, d.ys];"
        )
        xs, ys = js(browser, outline, "roi-0")
        # Along the edge of the region's pixels: columns 20 to 31, every line.
        assert [min(map(min, xs)), max(map(max, xs))] == [19.5, 31.5]
        assert [min(map(min, ys)), max(map(max, ys))] == [-0.5, 23.5]
        info = "return doc.get_model_by_name('overlay_info').text"
        assert wait_for(browser, info) == "die: 288 A-scans, 0.72 mm² (37.5 % of the grid)"
        before = red_pixels(browser)
        # Over the void's echo, its A-scans beyond 50: the void, cut at the region's edge.
        set_values(browser, {"gate_start": 1000.0, "gate_end": 1400.0, "defect_threshold": 50.0})
        text = wait_for(
            browser, f"const t = (() => {{{info}}})(); return t.startsWith('defects') ? t : null;"
        )
        assert text.splitlines() == [
            "defects (>= 50): 1, 36 A-scans, 0.09 mm²; the largest 36 A-scans, 0.09 mm²",
            "die: 288 A-scans, 0.72 mm² (37.5 % of the grid); defects 12.5 % of its 288 "
            "measured A-scans",
        ]
        xs, ys = js(
            browser,
            "const d = doc.get_model_by_name('defect_outlines').data; return [d.xs, d.ys];",
        )
        assert [min(map(min, xs)), max(map(max, xs))] == [19.5, 25.5]
        assert [min(map(min, ys)), max(map(max, ys))] == [5.5, 11.5]
        time.sleep(0.3)  # drawn
        assert red_pixels(browser) > before + 40
        # A box drawn by hand (what the box tool sets): lines and columns 0 to 7, in mm.
        js(
            browser,
            "doc.get_model_by_name('drawn_region').data = "
            "{x: [3.5], y: [3.5], width: [8], height: [8]};",
        )
        drawn = "return doc.get_model_by_name('drawn_json').text"
        assert json.loads(wait_for(browser, drawn)) == {
            "name": "drawn",
            "rectangle": [-0.025, -0.025, 0.375, 0.375],
            "units": "mm",
        }
        text = wait_for(
            browser, f"const t = (() => {{{info}}})(); return t.includes('drawn') ? t : null;"
        )
        assert text.splitlines()[2] == (
            "drawn: 64 A-scans, 0.16 mm² (8.33 % of the grid); defects 0 % of its 64 measured A-scans"
        )
