"""The repaired wheel runs with nothing but itself and a minimal Debian root.

`./run wheel --check` builds the manylinux wheel, installs it into a fresh
virtual environment inside a debootstrap root that has no HDF5, libdeflate or
libgomp, runs tools/wheel_smoke.py there without network and lists every
shared object the process mapped; the wheel as built (before the repair) must
fail to import in the same root.
"""

import os
import pathlib
import subprocess

import pytest

SANITIZED = bool(os.environ.get("SONIVEX_SANITIZE"))

ROOT = pathlib.Path(__file__).resolve().parents[1]

pytestmark = pytest.mark.wheel


@pytest.mark.skipif(SANITIZED, reason="checks the release build's wheel, not the sanitizer build")
@pytest.mark.skipif(
    os.geteuid() != 0, reason="the isolation root needs root (debootstrap, chroot, mounts)"
)
def test_repaired_wheel_needs_nothing_outside_itself():
    result = subprocess.run(
        [str(ROOT / "run"), "wheel", "--check"],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=1800,
    )
    output = result.stdout + result.stderr
    assert result.returncode == 0, output[-4000:]
    assert "smoke test passed" in output
    assert "control: the wheel as built does not import here" in output
    assert "isolation check passed" in output
