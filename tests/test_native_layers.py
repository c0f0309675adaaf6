"""The native layers (CMakeLists.txt): what each layer's sources may include and link.

core (headers, labels, scans, datasets, the thread pool) uses no other layer;
dsp uses core; io uses dsp and core; only the bindings use nanobind. The build
links each layer with the layers it may use and nothing else (its layer
checks); the includes are read here, each resolved as the compiler would.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]

# The layers a layer's sources may include from, and the libraries whose
# headers they may include (any other angle include is the standard library's).
MAY_USE = {"core": {"core"}, "dsp": {"dsp", "core"}, "io": {"io", "dsp", "core"}}
LIBRARY_HEADERS = {
    "hdf5": ({"io"}, re.compile(r"^(hdf5|H5[A-Za-z_]*)\.h$")),
    "libdeflate": ({"io"}, re.compile(r"^libdeflate\.h$")),
    "pocketfft": ({"dsp"}, re.compile(r"^pocketfft_hdronly\.h$")),
    "nanobind": (set(), re.compile(r"^nanobind/")),
    "Python": (set(), re.compile(r"^Python\.h$")),
}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def layer_of(root, path):
    """The layer a source or header belongs to, None for any other file (the bindings')."""
    if not path.is_relative_to(root):
        return None
    parts = path.relative_to(root).parts
    if parts[0] == "src":
        layer = parts[1]
    elif parts[:2] == ("include", "sonivex"):
        layer = parts[2] if len(parts) > 3 else "core"
    else:
        return None
    return layer if layer in MAY_USE else None


def violations(root):
    """Every include of a layer's file that its layer may not use, as text."""
    found = []
    files = [
        p
        for top in ("src", "include")
        for p in sorted((root / top).rglob("*"))
        if p.suffix in {".cpp", ".hpp", ".inl"}
    ]
    for path in files:
        layer = layer_of(root, path)
        if layer is None:
            continue
        where = path.relative_to(root).as_posix()
        for kind, name in INCLUDE.findall(path.read_text()):
            if kind == "<":
                for library, (users, pattern) in LIBRARY_HEADERS.items():
                    if pattern.search(name) and layer not in users:
                        found.append(f"{where}: <{name}> ({library}) in {layer}")
                continue
            # Quoted: next to the file first, then the include paths (src, include).
            candidates = [path.parent / name, root / "src" / name, root / "include" / name]
            target = next((c.resolve() for c in candidates if c.is_file()), None)
            if target is None:
                found.append(f'{where}: "{name}" not found')
                continue
            used = layer_of(root.resolve(), target)
            if used not in MAY_USE[layer]:
                found.append(f'{where}: "{name}" ({used or "not a layer"}) in {layer}')
    return found


def test_every_layer_includes_only_what_it_may_use():
    assert violations(ROOT) == []


@pytest.fixture
def planted(tmp_path):
    """A copy of the sources with one line added to a file, and its violations."""

    def plant(relative, line):
        copy = tmp_path / "tree"
        for top in ("src", "include"):
            shutil.copytree(ROOT / top, copy / top)
        target = copy / relative
        target.write_text(line + "\n" + target.read_text())
        return violations(copy)

    return plant


@pytest.mark.parametrize(
    ("relative", "line", "expected"),
    [
        (
            "src/core/scan.cpp",
            '#include "sonivex/io/h5sam.hpp"',
            '"sonivex/io/h5sam.hpp" (io) in core',
        ),
        ("include/sonivex/scan.hpp", '#include "sonivex/dsp/iir.hpp"', "(dsp) in core"),
        ("src/core/labels.cpp", '#include "../io/hdf5_util.hpp"', "(io) in core"),
        ("src/dsp/gates.cpp", '#include "io/row_reader.hpp"', "(io) in dsp"),
        ("src/dsp/gates.cpp", "#include <hdf5.h>", "<hdf5.h> (hdf5) in dsp"),
        ("src/core/dataset.cpp", "#include <pocketfft_hdronly.h>", "(pocketfft) in core"),
        ("src/io/storage.cpp", "#include <nanobind/nanobind.h>", "(nanobind) in io"),
        ("src/io/storage.cpp", '#include "bindings/bindings.hpp"', "(not a layer) in io"),
        ("src/dsp/iir.cpp", '#include "no_such_header.hpp"', '"no_such_header.hpp" not found'),
    ],
)
def test_a_planted_include_is_refused(planted, relative, line, expected):
    found = planted(relative, line)
    assert len(found) == 1 and found[0].startswith(relative) and found[0].endswith(expected), found


@pytest.mark.slow
def test_a_planted_call_from_core_into_io_fails_the_build(tmp_path):
    # Declared by hand, so that no include gives it away: only the link can
    # tell (the module's own link, which has every layer, would resolve it).
    bindir = os.path.dirname(sys.executable)
    cmake = shutil.which("cmake", path=os.pathsep.join([bindir, os.environ.get("PATH", "")]))
    if cmake is None:
        pytest.skip("no cmake")
    tree = tmp_path / "tree"
    for top in ("src", "include", "cmake"):
        shutil.copytree(ROOT / top, tree / top)
    shutil.copy(ROOT / "CMakeLists.txt", tree)
    scan = tree / "src" / "core" / "scan.cpp"
    scan.write_text(
        scan.read_text()
        + "namespace sonivex {\nstd::uint64_t h5samd_chunk_rows(std::uint64_t rows, std::uint64_t cols);\n"
        "std::uint64_t planted(std::uint64_t rows) { return h5samd_chunk_rows(rows, 8); }\n}\n"
    )
    build = tmp_path / "build"
    configure = subprocess.run(
        [cmake, "-S", tree, "-B", build, "-G", "Ninja", f"-DPython_EXECUTABLE={sys.executable}"],
        capture_output=True,
        text=True,
    )
    assert configure.returncode == 0, configure.stdout + configure.stderr
    link = subprocess.run(
        [cmake, "--build", build, "--target", "sonivex_layer_check_core"],
        capture_output=True,
        text=True,
    )
    assert link.returncode != 0
    assert re.search(r"undefined reference to .*h5samd_chunk_rows", link.stdout + link.stderr)
