"""Where the build takes the pocketfft header from (cmake/pocketfft.cmake).

Each case configures a small CMake project that includes the module. None can
download: the interpreter a download would run does not exist, so a case that
passes got its header from disk.
"""

import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
MODULE = ROOT / "cmake" / "pocketfft.cmake"
HEADER_NAME = "pocketfft_hdronly.h"


def pinned(name):
    return re.search(rf'set\({name} "([^"]+)"\)', MODULE.read_text()).group(1)


SDIST = pinned("SONIVEX_POCKETFFT_FILE")
CACHE_SUBDIR = pathlib.Path("sonivex", "pocketfft", SDIST.removesuffix(".tar.gz"))


@pytest.fixture(scope="module")
def header():
    """The pinned header's bytes, from a build tree or the user's cache."""
    cache = pathlib.Path(os.environ.get("XDG_CACHE_HOME") or pathlib.Path.home() / ".cache")
    candidates = [
        *ROOT.glob(f"build/*/third_party/pocketfft/{HEADER_NAME}"),
        cache / CACHE_SUBDIR / HEADER_NAME,
    ]
    want = pinned("SONIVEX_POCKETFFT_HEADER_SHA256")
    for path in candidates:
        if path.is_file() and hashlib.sha256(path.read_bytes()).hexdigest() == want:
            return path.read_bytes()
    pytest.skip("no verified pocketfft header on disk (build the module first)")


@pytest.fixture
def configure(tmp_path):
    cmake = shutil.which(
        "cmake", path=os.pathsep.join([os.path.dirname(sys.executable), os.environ.get("PATH", "")])
    )
    if cmake is None:
        pytest.skip("no cmake")
    project = tmp_path / "project"
    project.mkdir()
    (project / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.24)\n"
        "project(pocketfft_origin LANGUAGES NONE)\n"
        f'include("{MODULE.as_posix()}")\n'
    )

    def run(source=None, how="env"):
        env = {k: v for k, v in os.environ.items() if k != "SONIVEX_POCKETFFT"}
        env["XDG_CACHE_HOME"] = str(tmp_path / "cache")
        args = [
            cmake,
            "-S",
            str(project),
            "-B",
            str(tmp_path / "build"),
            f"-DPython_EXECUTABLE={tmp_path / 'no-python'}",
        ]
        if source is not None and how == "env":
            env["SONIVEX_POCKETFFT"] = str(source)
        elif source is not None:
            args.append(f"-DSONIVEX_POCKETFFT={source}")
        return subprocess.run(args, env=env, capture_output=True, text=True)

    return run


def built_header(tmp_path):
    path = tmp_path / "build" / "third_party" / "pocketfft" / HEADER_NAME
    return path.read_bytes() if path.exists() else None


@pytest.mark.parametrize("how, as_directory", [("env", False), ("cmake", False), ("env", True)])
def test_header_on_disk(tmp_path, header, configure, how, as_directory):
    given = tmp_path / "given"
    given.mkdir()
    (given / HEADER_NAME).write_bytes(header)
    result = configure(given if as_directory else given / HEADER_NAME, how)
    assert result.returncode == 0, result.stderr
    assert built_header(tmp_path) == header
    assert not (tmp_path / "cache").exists()  # a given file is not copied to the cache


def test_cached_header_is_used_and_replaces_a_damaged_copy(tmp_path, header, configure):
    cached = tmp_path / "cache" / CACHE_SUBDIR / HEADER_NAME
    cached.parent.mkdir(parents=True)
    cached.write_bytes(header)
    result = configure()
    assert result.returncode == 0, result.stderr
    assert "from the cache" in result.stdout
    assert built_header(tmp_path) == header

    # A damaged header in the build tree is not trusted on the next configure.
    (tmp_path / "build" / "third_party" / "pocketfft" / HEADER_NAME).write_bytes(header + b"//")
    result = configure()
    assert result.returncode == 0, result.stderr
    assert built_header(tmp_path) == header


@pytest.mark.parametrize(
    "case, message",
    [
        ("tampered header", "has sha256"),
        ("tampered sdist", "has sha256"),
        ("missing path", "does not exist"),
        ("empty directory", "holds neither"),
        ("damaged cache, no download", "Could not obtain the pocketfft header"),
    ],
)
def test_refused_origins(tmp_path, header, configure, case, message):
    given = tmp_path / "given"
    given.mkdir()
    source = {
        "tampered header": given / HEADER_NAME,
        "tampered sdist": given / SDIST,
        "missing path": given / "absent.h",
        "empty directory": given,
    }.get(case)
    if case == "tampered header":
        source.write_bytes(header.replace(b"namespace", b"namespace ", 1))
    elif case == "tampered sdist":
        source.write_bytes(b"\x1f\x8b not the pinned archive")
    elif case == "damaged cache, no download":
        cached = tmp_path / "cache" / CACHE_SUBDIR / HEADER_NAME
        cached.parent.mkdir(parents=True)
        cached.write_bytes(header[:-1])
    result = configure(source)
    assert result.returncode != 0
    assert message in " ".join(result.stderr.split())
    if case == "damaged cache, no download":
        assert "set SONIVEX_POCKETFFT to" in " ".join(result.stderr.split())
    assert built_header(tmp_path) is None
