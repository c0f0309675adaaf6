"""The PyTorch tests (tests/public/test_torch.py) run in .venv-torch, the Python 3.11
environment with a CPU build of torch that `./run test` sets up."""

import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
# ./run test names the environment (.venv-torch, or .venv-torch-latest for --latest).
PYTHON = pathlib.Path(
    os.environ.get("SONIVEX_TORCH_PYTHON", ROOT / ".venv-torch" / "bin" / "python")
)


@pytest.mark.torch
# Its distributed, Lightning and spawn tests start dozens of processes: tests that time the
# hand-over of the interpreter lock between threads share its worker, so never run beside it.
@pytest.mark.xdist_group("torch")
@pytest.mark.skipif(
    not PYTHON.exists(),
    reason="no .venv-torch (./run test makes it when a Python 3.11 and torch can be installed)",
)
@pytest.mark.skipif(
    bool(os.environ.get("SONIVEX_SANITIZE")), reason="the environment's module is the normal build"
)
def test_the_torch_tests_pass_in_their_environment():
    done = subprocess.run(
        [str(PYTHON), "-m", "pytest", "-q", "-p", "no:cacheprovider", "tests/public/test_torch.py"],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=900,
    )
    assert done.returncode == 0 and "skipped" not in done.stdout.splitlines()[-1], (
        done.stdout[-5000:] + done.stderr[-3000:]
    )
