import ast
import inspect
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import _sonivex as sx

SUBMODULES = ("preprocessing", "utils", "io", "gates", "regions")


def test_module_docstring_and_registration_order():
    assert sx.__doc__.startswith("sonivex:") and "\n" not in sx.__doc__
    public = [name for name in vars(sx) if not name.startswith("__")]
    expected = ["SAMHeader", "SAMLabels", "merge_labels", "SAMScan", "SAMDataset", *SUBMODULES]
    assert [name for name in public if name in expected] == [n for n in expected if hasattr(sx, n)]


@pytest.mark.parametrize(
    "name, doc",
    [
        (
            "preprocessing",
            "Signal preprocessing primitives operating on (n_signals, scanlen) float32 arrays.\n\n"
            "Every function returns a freshly computed float32 array of the same shape as ``data``.",
        ),
        ("utils", "Utility functions for signal analysis."),
        ("io", "Reading and writing .h5sam / .h5samd files."),
        (
            "gates",
            "C-scan measures over time gates of int8 A-scans (the kernels of sonivex.Scan.cscans).",
        ),
        ("regions", "Connected regions of boolean images (the kernel of sonivex.find_defects)."),
    ],
)
def test_submodules_are_registered_modules(name, doc):
    sub = getattr(sx, name)
    assert inspect.ismodule(sub) and sub.__doc__ == doc
    assert sys.modules[f"_sonivex.{name}"] is sub


@pytest.mark.parametrize(
    "function, text",
    [
        (
            sx.SAMHeader.time,
            "def time(self, start: int = 0, end: int = -1) -> numpy.typing.NDArray[numpy.float64]",
        ),
        (sx.SAMHeader.to_json, "def to_json(self) -> dict[str, object]"),
        (sx.SAMLabels.relabel, "def relabel(self, mapping: dict[int | str, int | str]) -> None"),
        (sx.SAMLabels.from_dict, "def from_dict(data: dict[str, object]) -> SAMLabels"),
        (
            sx.SAMLabels.to_binary,
            "def to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]",
        ),
    ],
)
def test_signature_overrides_are_shown(function, text):
    assert text in [signature for signature, *_ in function.__nb_signature__]


def test_exception_mapping_through_real_calls():
    labels = sx.SAMLabels([0, 1], ["healthy", "a"])
    with pytest.raises(ValueError):
        sx.SAMLabels([])
    with pytest.raises(IndexError):
        labels[5]
    with pytest.raises(KeyError):
        labels.relabel({"zzz": 1})
    with pytest.raises(RuntimeError):
        sx.SAMLabels.from_dict([1])
    with pytest.raises(TypeError):
        sx.SAMLabels.create_unlabeled("3")


def test_identity_semantics_of_unhashed_classes():
    a, b = sx.SAMLabels([0]), sx.SAMLabels([0])
    assert a != b and a == a
    assert len({a, b}) == 2 and hash(a) == object.__hash__(a)  # hashed by identity
    assert not hasattr(sx.SAMLabels, "__deepcopy__") and not hasattr(sx.SAMHeader, "__copy__")


def _stub_dir() -> Path:
    here = Path(sx.__file__).parent
    for candidate in (here / "_sonivex", here / "stubs" / "_sonivex"):
        if (candidate / "__init__.pyi").exists():
            return candidate
    pytest.fail(f"no type stubs next to {sx.__file__}")


def _stub_names(path: Path) -> set[str]:
    tree = ast.parse(path.read_text())
    return {node.name for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}


def test_stubs_name_every_public_class_and_function():
    stubs = _stub_dir()
    top = _stub_names(stubs / "__init__.pyi")
    for name, value in vars(sx).items():
        if not name.startswith("_") and not inspect.ismodule(value):
            assert name in top, name
    for sub in SUBMODULES:
        names = _stub_names(stubs / f"{sub}.pyi")
        for name in dir(getattr(sx, sub)):
            if not name.startswith("_"):
                assert name in names, f"{sub}.{name}"
    assert (stubs / "py.typed").exists()
    text = (stubs / "__init__.pyi").read_text()
    assert (
        "def time(self, start: int = 0, end: int = -1) -> numpy.typing.NDArray[numpy.float64]"
        in text
    )
    # Type checkers see both bases of the conversion errors.
    assert "class ConversionError(TypeError, RuntimeError):" in text
    assert "class ConversionOverflowError(OverflowError, RuntimeError):" in text


@pytest.mark.slow
def test_stubs_have_no_type_errors(tmp_path):
    """mypy --strict on the generated stubs themselves (a stub package is not checked where
    it is installed), underscore members included: the public package is typed against them."""
    shutil.copytree(_stub_dir(), tmp_path / "_sonivex")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "-p", "_sonivex"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "def _downsampled(" in (tmp_path / "_sonivex" / "__init__.pyi").read_text()
