"""Makes docs/viewer.png, the README's picture of the viewer, in Debian's headless Chromium.

A synthetic acquisition (sonivex.examples.synthesize) in a 1280 x 800 window, the gate on the interface
between the walls where the defects echo, a position inside a delamination.

    .venv/bin/python tools/viewer_screenshot.py [output.png]
"""

from __future__ import annotations

import io
import os
import sys
import time

import numpy as np
from PIL import Image
from selenium import webdriver
from selenium.webdriver.chrome.service import Service

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

import sonivex as sx
from sonivex.examples import synthesize


def main() -> None:
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "docs", "viewer.png")
    data, header, labels = synthesize(96, 128, 512, seed=4, defects=5)
    scan = sx.Scan(data, header, labels=labels)
    grid = labels.values.reshape(96, 128)
    inside = np.argwhere(grid == 1)
    line, col = (int(v) for v in inside[len(inside) // 2])
    times = scan.times_ns()
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in (
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        "--window-size=1280,800",
        "--force-device-scale-factor=1",
        "--hide-scrollbars",
    ):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        with sx.view(scan, open_browser=False, block=False) as viewer:
            driver.get(viewer.url)
            script = "const d = window.Bokeh && Bokeh.documents[0]; return d && "
            while not driver.execute_script(
                script + "d.get_model_by_name('status').text.startsWith('C-scan ')"
            ):
                time.sleep(0.05)
            start, end = float(times[int(0.3 * len(times))]), float(times[int(0.62 * len(times))])
            driver.execute_script(
                """
                const doc = Bokeh.documents[0], g = doc.get_model_by_name('gate');
                g.value = [arguments[0], arguments[1]];
                g.value_throttled = [arguments[0], arguments[1]];
                doc.get_model_by_name('pick').data = {line: [arguments[2]], col: [arguments[3]]};
                """,
                start,
                end,
                line,
                col,
            )
            want = f"A-scan at line {line}, column {col}"
            while not driver.execute_script(
                script + "d.get_model_by_name('ascan').title.text == arguments[0] && "
                "d.get_model_by_name('status').text.includes('over samples "
                f"{scan.native.header.scanlen and int(0.3 * len(times))}')",
                want,
            ):
                time.sleep(0.05)
            time.sleep(0.5)
            shot = Image.open(io.BytesIO(driver.get_screenshot_as_png())).convert("RGB")
    finally:
        driver.quit()
    # 256 colours without dithering keep the colour bars smooth and the file small.
    shot.quantize(colors=256, method=Image.Quantize.FASTOCTREE, dither=Image.Dither.NONE).save(
        out, optimize=True
    )
    print(f"{out}: {os.path.getsize(out) // 1024} KiB")


if __name__ == "__main__":
    main()
