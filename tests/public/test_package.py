"""The package as a whole: version, exports, and the README's table of public and native names."""

import importlib.metadata
import re
import tomllib
from pathlib import Path

import _sonivex
import sonivex as sx

ROOT = Path(__file__).resolve().parents[2]


def test_version_comes_from_pyproject_through_the_installed_metadata():
    declared = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
    assert sx.__version__ == importlib.metadata.version("sonivex") == declared


def test_exports_resolve_and_wrap_native_objects():
    for name in sx.__all__:
        assert hasattr(sx, name), name
    for cls, native in ((sx.Scan, _sonivex.SAMScan), (sx.Dataset, _sonivex.SAMDataset),
                        (sx.Header, _sonivex.SAMHeader), (sx.Labels, _sonivex.SAMLabels)):
        assert isinstance(cls.native, property), cls
        assert cls.from_native(native()).native.__class__ is native


def _resolve(root, dotted):
    obj = root
    for part in dotted.split("."):
        obj = getattr(obj, part)
    return obj


def test_readme_table_of_public_and_native_names_is_true():
    text = (ROOT / "README.md").read_text()
    table = text[text.index("| `sonivex` | `_sonivex` | note |"):].split("\n\n")[0]
    rows = table.splitlines()[2:]
    assert len(rows) >= 15
    for row in rows:
        public, native = row.split("|")[1:3]
        for name in re.findall(r"`([\w.]+)`", public):
            _resolve(sx, name)
        for name in re.findall(r"`([\w.]+)`", native):
            _resolve(_sonivex, name)
