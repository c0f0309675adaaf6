"""The repaired wheel runs with nothing but itself and a minimal Debian root.

`./run wheel --check` builds the manylinux wheel, installs it into a fresh
virtual environment inside a debootstrap root that has no HDF5 or libdeflate,
runs tools/wheel_smoke.py there without network and lists every
shared object the process mapped; the wheel as built (before the repair) must
fail to import in the same root. The repaired wheel itself carries only the
libraries it must and has the tag the documentation gives.
"""

import os
import pathlib
import re
import subprocess
import zipfile

import pytest

SANITIZED = bool(os.environ.get("SONIVEX_SANITIZE"))

ROOT = pathlib.Path(__file__).resolve().parents[1]

# One worker runs the isolation check for both tests.
pytestmark = [
    pytest.mark.wheel,
    pytest.mark.xdist_group("wheel"),
    pytest.mark.skipif(
        SANITIZED, reason="checks the release build's wheel, not the sanitizer build"
    ),
    pytest.mark.skipif(
        os.geteuid() != 0, reason="the isolation root needs root (debootstrap, chroot, mounts)"
    ),
]


@pytest.fixture(scope="module")
def wheel_check():
    result = subprocess.run(
        [str(ROOT / "run"), "wheel", "--check"],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=1800,
    )
    return result.returncode, result.stdout + result.stderr


def test_repaired_wheel_needs_nothing_outside_itself(wheel_check):
    returncode, output = wheel_check
    assert returncode == 0, output[-4000:]
    assert "smoke test passed" in output
    assert "control: the wheel as built does not import here" in output
    assert "isolation check passed" in output


def test_repaired_wheel_carries_only_libdeflate_and_the_documented_tag(wheel_check):
    returncode, output = wheel_check
    assert returncode == 0, output[-4000:]
    wheel = ROOT / re.search(r"^\[run\] wheel: (\S+\.whl) ", output, re.MULTILINE).group(1)
    with zipfile.ZipFile(wheel) as archive:
        bundled = [
            pathlib.PurePosixPath(name).name
            for name in archive.namelist()
            if name.startswith("sonivex.libs/") and not name.endswith("/")
        ]
    # HDF5 and szip are linked into the module without HDF5's S3 driver, so
    # none of the network libraries of Debian's shared HDF5 (curl, TLS,
    # Kerberos, LDAP, SSH, ...) may come along.
    assert [name.split("-")[0] for name in bundled] == ["libdeflate"], bundled
    tag = re.search(r"-(manylinux_\d+_\d+)_", wheel.name).group(1)
    pages = sorted(p for p in (ROOT / "docs").rglob("*.md") if "_build" not in p.parts)
    documents = [ROOT / "README.md", *pages]
    documented = {
        (path.relative_to(ROOT).as_posix(), found)
        for path in documents
        for found in re.findall(r"manylinux_\d+_\d+", path.read_text(encoding="utf-8"))
    }
    assert documented and {found for _, found in documented} == {tag}, sorted(documented)
