"""sonivex view: the viewer served until Ctrl-C, and its one-line errors."""

import re
import signal
import subprocess
import sys
import urllib.error
import urllib.request

import pytest

from ..conftest import make_scan
from .conftest import run_process

pytest.importorskip("bokeh")


def test_serves_the_page_on_loopback_until_ctrl_c(tmp_path):
    path = tmp_path / "part.h5sam"
    make_scan(4, 5, 32).save(path)
    process = subprocess.Popen(
        [sys.executable, "-m", "sonivex", "view", str(path), "--no-browser", "--max-pages", "1"],
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        match = re.search(r"serving (http://127\.0\.0\.1:\d+/)", process.stderr.readline())
        assert match
        with urllib.request.urlopen(match.group(1), timeout=30) as page:
            html = page.read().decode()
        # BokehJS from the viewer itself, nothing from elsewhere.
        assert re.search(r'src="/static/js/bokeh[^"]*\.js', html) and "https://" not in html
        # One page at a time: a second one is refused while the first one's session lives.
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(match.group(1), timeout=30)
        assert refused.value.code == 503
        assert "serves 1 page at once" in refused.value.read().decode()
        process.send_signal(signal.SIGINT)
        assert process.wait(30) == 0
    finally:
        process.kill()
        process.wait()


@pytest.mark.parametrize(
    "name, words",
    [
        ("missing.h5sam", ["sonivex view: error:", "No such file", "missing.h5sam"]),
        ("part.txt", ["sonivex view: error:", ".h5sam scan files and .h5samd dataset files"]),
    ],
)
def test_errors_are_one_line(tmp_path, name, words):
    if name.endswith(".txt"):
        (tmp_path / name).write_text("x")
    result = run_process("view", tmp_path / name, "--no-browser", timeout=60)
    assert result.returncode == 1 and len(result.stderr.strip().splitlines()) == 1
    assert all(w in result.stderr for w in words), result.stderr
