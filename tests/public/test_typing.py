"""The package is fully typed: mypy --strict passes on it, on the examples, on the README and
on the NumPy integers the code accepts."""

import importlib.resources
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


# What the hints must allow because the code does: NumPy integers (from argwhere, a label
# array) index a scan and name a label, as Python ints do.
NUMPY_INTEGER_USE = """
import numpy as np
import sonivex as sx

scan = sx.Scan(np.zeros((4, 8), np.int8), sx.Header(nlines=2, cols=2, scanlen=8, sample_rate_mhz=100.0))
line, col = np.argwhere(np.ones((2, 2), bool))[0]
pair: np.ndarray = scan[line, col]
row: np.ndarray = scan[np.int64(3)]
value = np.asarray([1, 0], np.int8)[0]
name: str = scan.labels.name_of(value)
first: int = scan.labels[np.int32(0)] if len(scan.labels) else -1
"""


def readme_python_blocks():
    return re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)


def mypy_strict(*paths):
    return subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--cache-dir",
            str(ROOT / "build" / "mypy-cache"),
            *map(str, paths),
        ],
        capture_output=True,
        text=True,
        cwd=ROOT,
    )


@pytest.mark.slow
@pytest.mark.skipif(
    bool(os.environ.get("SONIVEX_SANITIZE")), reason="type checking runs no native code"
)
def test_mypy_strict_on_the_package_examples_and_readme(tmp_path):
    blocks = readme_python_blocks()
    assert blocks and any("import sonivex" in b for b in blocks)
    files = []
    for k, block in enumerate(blocks):
        files.append(tmp_path / f"readme_block_{k}.py")
        files[-1].write_text(block)
    files.append(tmp_path / "numpy_integers.py")
    files[-1].write_text(NUMPY_INTEGER_USE)
    result = mypy_strict(
        ROOT / "python" / "sonivex", *sorted((ROOT / "examples").glob("*.py")), *files
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_installed_package_is_marked_typed():
    assert importlib.resources.files("sonivex").joinpath("py.typed").is_file()
