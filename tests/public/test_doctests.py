"""The Examples sections of the package's docstrings, run as doctests.

Each runs in a fresh directory holding the files the examples open: two small
synthetic scans, ``part.h5sam`` and ``other.h5sam`` (16 x 24 A-scans of 256
samples at 500 MHz, from examples/synthetic.py), and ``pooled.h5samd``
converted from both; ``np`` and ``sx`` are imported. An example's printed
output must match exactly (the results are the same on every machine).
"""

import doctest
import importlib
import shutil
import sys
from pathlib import Path

import numpy as np
import pytest

import sonivex as sx

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

MODULES = [
    "sonivex.io",
    "sonivex._datafiles",
    "sonivex._screening",
    "sonivex.scan",
    "sonivex.gates",
    "sonivex._gate_values",
    "sonivex.dataset",
    "sonivex._training",
    "sonivex.lazy",
    "sonivex.preprocessing",
    "sonivex.analysis",
    "sonivex.header",
    "sonivex.labels",
    "sonivex.loader",
    "sonivex._loader",
    "sonivex._pipeline",
    "sonivex.dask",
    "sonivex._runtime",
]

# The names users call first: each must have a runnable Examples section.
FIRST_CALLED = [
    "sonivex.io.open_scan",
    "sonivex.io.open_dataset",
    "sonivex._datafiles.convert",
    "sonivex._screening.check_file",
    "sonivex.scan.Scan.cscan",
    "sonivex.scan.Scan.image",
    "sonivex.scan.Scan.psd",
    "sonivex.scan.Scan.stft",
    "sonivex.gates.Gate",
    "sonivex._training.Training.split",
    "sonivex._training.Training.batches",
    "sonivex.dask.map_rows",
    *(
        f"sonivex.preprocessing.{name}"
        for name in (
            "lowpass",
            "bandpass",
            "savgol",
            "medfilt",
            "moving_average",
            "detrend",
            "normalize",
            "gate",
            "envelope",
        )
    ),
]


def _docstring_examples():
    finder = doctest.DocTestFinder(exclude_empty=True)
    found = []
    for name in MODULES:
        try:
            module = importlib.import_module(name)
        except ImportError:  # the dask extra
            continue
        found += [t for t in finder.find(module, name) if t.examples]
    return sorted(found, key=lambda t: t.name)


DOCTESTS = _docstring_examples()


@pytest.fixture(scope="module")
def example_files(tmp_path_factory):
    sys.path.insert(0, str(EXAMPLES))
    try:
        from synthetic import synthesize
    finally:
        sys.path.remove(str(EXAMPLES))
    directory = tmp_path_factory.mktemp("example-files")
    for name, seed in (("part", 0), ("other", 1)):
        data, header, labels = synthesize(nlines=16, cols=24, scanlen=256, seed=seed, defects=3)
        sx.Scan(data, header, labels=labels).save(directory / f"{name}.h5sam")
    sx.convert([directory / "part.h5sam", directory / "other.h5sam"], directory / "pooled.h5samd")
    return directory


def test_first_called_names_have_examples():
    assert set(FIRST_CALLED) <= {t.name for t in DOCTESTS}


@pytest.mark.parametrize("test", DOCTESTS, ids=[t.name.removeprefix("sonivex.") for t in DOCTESTS])
def test_docstring_example(test, example_files, tmp_path, monkeypatch):
    for path in example_files.iterdir():
        shutil.copy(path, tmp_path)
    monkeypatch.chdir(tmp_path)
    test.globs = {"np": np, "sx": sx}
    report = []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    result = runner.run(test, out=report.append, clear_globs=True)
    assert result.failed == 0, "".join(report)
