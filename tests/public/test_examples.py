"""examples/quickstart.py, the end-to-end demo of ./run demo, runs as a user runs it."""

import subprocess
import sys
from pathlib import Path

QUICKSTART = Path(__file__).resolve().parents[2] / "examples" / "quickstart.py"


def test_quickstart_runs_and_saves_its_pictures():
    done = subprocess.run(
        [sys.executable, str(QUICKSTART)], capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr[-5000:]
    out = QUICKSTART.parent / "out"
    for line in ("lazy scan: loaded=False", "split:", "saved"):
        assert line in done.stdout
    for picture in ("cscan.png", "dataset.png"):
        assert (out / picture).stat().st_size > 1000
