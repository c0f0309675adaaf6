"""Responsiveness of sonivex.view on a large scan (default 2048 x 2048 x 1000: 4 GiB of samples).

For the scan in memory and for the same scan opened deferred from its .h5sam
file, two views of each interaction:

- server: what the viewer computes before it answers (the A-scan and the
  B-scan along the line of a position; the B-scan along its column, coarse
  copy and exact read; a C-scan pass over a new gate, all three modes at
  once; a mode switch afterwards);
- page: end to end in Debian's headless Chromium, from the change made in
  the page (a new position, a new gate, a new mode) until the page's own data
  holds the answer, measured in the page with performance.now().

Interactions are answered within about 200 ms when the "page" column says so;
a gate pass over every sample cannot be, and shows its progress meanwhile.
The scan file is kept in bench/out/ and reused.

    ./run bench bench_viewer [--lines 2048] [--cols 2048] [--scanlen 1000] [--positions 5]
"""

from __future__ import annotations

import argparse
import gc
import os
import statistics
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import sonivex as sx
from common import synthetic_ascans
from sonivex.viewer._grid import GridCache
from sonivex.viewer._source import ScanSource

CHROMIUM, CHROMEDRIVER = "/usr/bin/chromium", "/usr/bin/chromedriver"


def make_file(path: str, nlines: int, cols: int, scanlen: int) -> None:
    """A scan of realistic A-scans (a pool of synthetic echoes, fresh noise on every row)
    with two labelled regions, written piece by piece (sx.ScanWriter): memory holds one
    block of rows, whatever the size of the scan."""
    n = nlines * cols
    rng = np.random.default_rng(1)
    pool = synthetic_ascans(8192, scanlen, seed=3).astype(np.int16)
    yy, xx = np.mgrid[0:nlines, 0:cols]
    grid = np.zeros((nlines, cols), np.int8)
    grid[
        ((yy - nlines * 0.3) / (nlines * 0.1)) ** 2 + ((xx - cols * 0.6) / (cols * 0.15)) ** 2 <= 1
    ] = 1
    grid[(yy - nlines * 0.7) ** 2 + (xx - cols * 0.3) ** 2 <= (0.05 * min(nlines, cols)) ** 2] = 2
    header = sx.Header(
        nlines=nlines,
        cols=cols,
        scanlen=scanlen,
        sample_rate_mhz=250.0,
        tzero_ns=2000,
        resolution_um=25.0,
    )
    labels = sx.Labels(grid.reshape(-1), ["healthy", "delamination", "void"])
    step = 65536
    with sx.ScanWriter(path, header, labels=labels) as out:
        for start in range(0, n, step):
            block = pool[rng.integers(0, len(pool), min(step, n - start))]
            block += rng.integers(-2, 3, size=block.shape, dtype=np.int16)
            out.write(np.clip(block, -128, 127).astype(np.int8))


def scan_file(nlines: int, cols: int, scanlen: int) -> str:
    """The benchmark scan of that size in bench/out/, written the first time."""
    out_dir = os.path.join(HERE, "out")
    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, f"viewer_{nlines}x{cols}x{scanlen}.h5sam")
    if not os.path.exists(path):
        print(f"writing {path} ...", flush=True)
        t, _ = timed(lambda: make_file(path, nlines, cols, scanlen))
        print(f"  {t:.0f} s", flush=True)
    return path


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:9.1f}"


def timed(fn):  # type: ignore[no-untyped-def]
    t0 = time.perf_counter()
    value = fn()
    return time.perf_counter() - t0, value


def server_side(scan: sx.Scan, positions: list[tuple[int, int]]) -> dict[str, float]:
    grid = GridCache(ScanSource(scan))
    src = grid.source
    times = src.times()
    out: dict[str, float] = {}

    def never():
        return False

    full = src.gate(times[0], times[-1] + 1e3)
    if not src.cheap_random_access:
        # The yardstick of the passes: every stored chunk inflated once, in the pass's
        # blocks, nothing computed (the better of two: the first may read from the disk).
        out["inflate every chunk once"] = min(
            timed(lambda: sum(len(b) for _, b in src.blocks()))[0] for _ in range(2)
        )
        out["coarse C-scan (all kinds)"], _ = timed(lambda: grid.coarse_images(full))
    out["first pass (all kinds)"], _ = timed(lambda: grid.images(full, lambda f: None, never))
    gate = src.gate(times[len(times) // 3], times[2 * len(times) // 3])
    out["gate pass (all kinds)"], _ = timed(lambda: grid.images(gate, lambda f: None, never))
    follow = src.gate(-100.0, 400.0, sx.Interface(40))
    out["following gate pass (all kinds)"], _ = timed(
        lambda: grid.images(follow, lambda f: None, never)
    )
    if not src.cheap_random_access:
        for name in ("first pass", "gate pass", "following gate pass"):
            out[f"{name} / inflate (ratio)"] = (
                out[f"{name} (all kinds)"] / out["inflate every chunk once"]
            )
    out["mode switch (kept)"], _ = timed(lambda: grid.cached_images(gate))
    a, line_b, col_exact, col_prev = [], [], [], []
    for line, col in positions:
        a.append(timed(lambda: src.ascan(line * src.cols + col))[0])
        line_b.append(timed(lambda: grid.line(line))[0])
        col_prev.append(timed(lambda: grid.column_preview(col))[0])
        col_exact.append(timed(lambda: grid.column(col, never))[0])
    out["A-scan"] = statistics.median(a)
    out["B-scan along a line"] = statistics.median(line_b)
    if not src.cheap_random_access:
        out["B-scan along a column, coarse"] = statistics.median(col_prev)
    out["B-scan along a column, exact"] = statistics.median(col_exact)
    out["peak RSS so far (MiB)"] = peak_rss_mib()
    return out


def peak_rss_mib() -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


PICK_JS = """
const [line, col, done] = arguments;
const doc = Bokeh.documents[0];
const title = doc.get_model_by_name('ascan').title;
const along_line = doc.get_model_by_name('line_bscan').title;
const column = doc.get_model_by_name('column_bscan').title;
const want = 'A-scan at line ' + line + ', column ' + col;
const t0 = performance.now();
let ascan = null, bline = null;
doc.get_model_by_name('pick').data = {line: [line], col: [col]};
(function poll() {
    const now = performance.now();
    if (ascan === null && title.text == want) ascan = now - t0;
    if (bline === null && along_line.text == 'B-scan along line ' + line) bline = now - t0;
    if (ascan !== null && bline !== null && column.text == 'B-scan along column ' + col)
        return done([ascan, bline, now - t0]);
    if (now - t0 > 120000) return done([ascan, bline, null]);
    setTimeout(poll, 1);
})();
"""

# A new gate, dragged on the slider or typed into its two numbers (as the user does).
GATE_JS = """
const [start, end, typed, done] = arguments;
const doc = Bokeh.documents[0];
const status = doc.get_model_by_name('status');
const before = status.text;
const t0 = performance.now();
if (typed) {
    doc.get_model_by_name('gate_start').value = start;
    doc.get_model_by_name('gate_end').value = end;
} else {
    const gate = doc.get_model_by_name('gate');
    gate.value = [start, end];
    gate.value_throttled = [start, end];
}
(function poll() {
    const now = performance.now();
    if (status.text.startsWith('C-scan ') && status.text != before) return done(now - t0);
    if (now - t0 > 600000) return done(null);
    setTimeout(poll, 5);
})();
"""

MODE_JS = """
const [mode, done] = arguments;
const doc = Bokeh.documents[0];
const t0 = performance.now();
doc.get_model_by_name('mode').value = mode;
const status = doc.get_model_by_name('status');
(function poll() {
    if (status.text.startsWith('C-scan ' + mode + ' ')) return done(performance.now() - t0);
    setTimeout(poll, 1);
})();
"""


def in_browser(scan: sx.Scan, positions: list[tuple[int, int]]) -> dict[str, float]:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in (
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--window-size=1400,1300",
    ):
        options.add_argument(arg)
    # get() returns at once: the page's own times (its document, a coarse C-scan) are seen.
    options.page_load_strategy = "none"
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_script_timeout(900)
    out: dict[str, float] = {}
    viewer = sx.view(scan, open_browser=False, block=False)
    try:
        t0 = time.perf_counter()
        driver.get(viewer.url)
        coarse = document = None
        while not driver.execute_script(
            "const d = window.Bokeh && Bokeh.documents[0];"
            "return d && d.get_model_by_name('status').text.startsWith('C-scan ');"
        ):
            if document is None and driver.execute_script(
                "return !!(window.Bokeh && Bokeh.documents[0]);"
            ):
                document = time.perf_counter() - t0
            if coarse is None and driver.execute_script(
                "const d = window.Bokeh && Bokeh.documents[0];"
                "return d && d.get_model_by_name('cscan').title.text.startsWith('coarse');"
            ):
                coarse = time.perf_counter() - t0
            time.sleep(0.02)
        out["page open to first C-scan"] = time.perf_counter() - t0
        if document is not None:
            out["page open to its document"] = document
        if coarse is not None:
            out["page open to coarse C-scan"] = coarse
        answers = (
            np.array(
                [driver.execute_async_script(PICK_JS, line, col) for line, col in positions],
                dtype=float,
            )
            / 1e3
        )
        out["click: A-scan shown"] = float(np.median(answers[:, 0]))
        out["click: B-scan along the line shown"] = float(np.median(answers[:, 1]))
        out["click: B-scan along the column shown"] = float(np.median(answers[:, 2]))
        times = scan.times_ns()
        start, end = float(times[len(times) // 4]), float(times[len(times) // 2])
        out["gate: new C-scan shown"] = (
            driver.execute_async_script(GATE_JS, start, end, False) / 1e3
        )
        out["mode switch shown"] = driver.execute_async_script(MODE_JS, "power") / 1e3
        out["typed gate: new C-scan shown"] = (
            driver.execute_async_script(GATE_JS, start + 40.0, end - 40.0, True) / 1e3
        )
    finally:
        driver.quit()  # the page first, then its server
        viewer.stop()
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=2048)
    parser.add_argument("--cols", type=int, default=2048)
    parser.add_argument("--scanlen", type=int, default=1000)
    parser.add_argument("--positions", type=int, default=5)
    parser.add_argument("--skip-memory", action="store_true", help="only the deferred scan")
    args = parser.parse_args()
    path = scan_file(args.lines, args.cols, args.scanlen)
    gib = args.lines * args.cols * args.scanlen / 2**30
    print(
        f"scan {args.lines} x {args.cols} x {args.scanlen} ({gib:.2f} GiB of samples), "
        f"file {os.path.getsize(path) / 2**30:.2f} GiB; load: {os.getloadavg()}"
    )
    rng = np.random.default_rng(0)
    positions = [
        (int(a), int(b))
        for a, b in zip(
            rng.integers(0, args.lines, args.positions),
            rng.integers(0, args.cols, args.positions),
            strict=True,
        )
    ]
    kinds = [("deferred", True)] + ([] if args.skip_memory else [("in memory", False)])
    for name, lazy in kinds:
        scan = sx.open_scan(path, lazy=lazy)
        print(f"\n{name}: server side", flush=True)
        for key, value in server_side(scan, positions).items():
            print(
                f"  {key:<36}{value:9.1f}"
                if "MiB" in key
                else f"  {key:<36}{value:9.2f}"
                if "ratio" in key
                else f"  {key:<36}{ms(value)} ms",
                flush=True,
            )
        del scan
        gc.collect()
        if os.path.exists(CHROMEDRIVER):
            scan = sx.open_scan(path, lazy=lazy)
            print(f"{name}: in the page (headless Chromium)", flush=True)
            for key, value in in_browser(scan, positions).items():
                print(f"  {key:<36}{ms(value)} ms", flush=True)
            del scan
            gc.collect()
    print(f"\nload average at the end: {os.getloadavg()}")


if __name__ == "__main__":
    main()
