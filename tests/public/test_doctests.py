"""The Examples sections of the package's docstrings, run as doctests.

Each runs as a newcomer would run it: in an empty directory, with an empty
cache of example files, so every file an example opens is one it makes
itself (``sx.examples.part()``, ``sx.examples.dataset()``) or one an earlier
line wrote; ``np`` and ``sx`` are imported. An example's printed output must
match exactly (the results are the same on every machine).
"""

import doctest
import importlib

import numpy as np
import pytest

import sonivex as sx

MODULES = [
    "sonivex.io",
    "sonivex._datafiles",
    "sonivex._screening",
    "sonivex._scan_writer",
    "sonivex.scan",
    "sonivex.gates",
    "sonivex._gate_values",
    "sonivex.regions",
    "sonivex.defects",
    "sonivex.comparison",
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
    "sonivex._dask_reading",
    "sonivex._dask_rows",
    "sonivex._dask_writing",
    "sonivex._runtime",
    "sonivex.examples",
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
    "sonivex._dask_rows.map_rows",
    "sonivex.examples.part",
    "sonivex.examples.dataset",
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


def test_first_called_names_have_examples():
    assert set(FIRST_CALLED) <= {t.name for t in DOCTESTS}


@pytest.mark.parametrize("test", DOCTESTS, ids=[t.name.removeprefix("sonivex.") for t in DOCTESTS])
def test_docstring_example(test, tmp_path, monkeypatch):
    monkeypatch.setenv(sx.examples.CACHE_VARIABLE, str(tmp_path / "cache"))
    (tmp_path / "work").mkdir()
    monkeypatch.chdir(tmp_path / "work")
    test.globs = {"np": np, "sx": sx}
    report = []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    result = runner.run(test, out=report.append, clear_globs=True)
    assert result.failed == 0, "".join(report)
