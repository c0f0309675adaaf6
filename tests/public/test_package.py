"""The package as a whole: version and exports (the map of public to native names is the
documentation's, generated and checked in test_docs)."""

import importlib.metadata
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
    for cls, native in (
        (sx.Scan, _sonivex.SAMScan),
        (sx.Dataset, _sonivex.SAMDataset),
        (sx.Header, _sonivex.SAMHeader),
        (sx.Labels, _sonivex.SAMLabels),
    ):
        assert isinstance(cls.native, property), cls
        assert cls.from_native(native()).native.__class__ is native
