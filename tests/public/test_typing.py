"""The package is fully typed: mypy --strict passes on it, on the examples and on the README."""

import importlib.resources
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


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
    result = mypy_strict(
        ROOT / "python" / "sonivex", *sorted((ROOT / "examples").glob("*.py")), *files
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_installed_package_is_marked_typed():
    assert importlib.resources.files("sonivex").joinpath("py.typed").is_file()
