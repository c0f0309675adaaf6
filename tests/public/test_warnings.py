"""Deprecated spellings of the public API: each keeps working with a DeprecationWarning at the
caller's line that names the replacement and the release removing it, and gives what the
new spelling gives."""

import shutil

import numpy as np
import pytest

import sonivex as sx
import sonivex.dask as sxd

from .conftest import make_scan


def _same_scan(a, b):
    return a.loaded == b.loaded and np.array_equal(
        a.read_rows(slice(None)), b.read_rows(slice(None))
    )


def _same_dataset(a, b):
    return type(a) is type(b) and np.array_equal(np.asarray(a.X[:]), np.asarray(b.X[:]))


def _converted(convert, scan_file, out):
    convert([scan_file], out)
    return sx.open_dataset(out, lazy=False)


def _upper_case(scan_file):
    upper = scan_file.with_name("PART.H5SAM")
    shutil.copyfile(scan_file, upper)
    return upper


# (old spelling, new spelling, how the results compare, words of the warning)
DEPRECATED = {
    "open_scan lazy by position": (
        lambda f, d: sx.open_scan(f, False),
        lambda f, d: sx.open_scan(f, lazy=False),
        _same_scan,
        "pass lazy=...",
    ),
    "open_dataset without lazy=": (
        lambda f, d: sx.open_dataset(d),
        lambda f, d: sx.open_dataset(d, lazy=False),
        _same_dataset,
        "its default becomes lazy=True",
    ),
    "open_dataset lazy by position": (
        lambda f, d: sx.open_dataset(d, True),
        lambda f, d: sx.open_dataset(d, lazy=True),
        _same_dataset,
        "pass lazy=...",
    ),
    "Scan.image(mode=)": (
        lambda f, d: sx.open_scan(f).image(mode="power"),
        lambda f, d: sx.open_scan(f).image("power"),
        np.array_equal,
        "use kind=...",
    ),
    "Dataset options by position": (
        lambda f, d: sx.Dataset([sx.open_scan(f)], 0.5, True),
        lambda f, d: sx.Dataset([sx.open_scan(f)], pad_value=0.5, unsupervised=True),
        lambda a, b: _same_dataset(a, b) and a.unsupervised and a.pad_value == 0.5,
        "pass pad_value=..., unsupervised=...",
    ),
    "sample_units name by position": (
        lambda f, d: sx.gates.sample_units("50%", "level"),
        lambda f, d: sx.gates.sample_units("50%", name="level"),
        lambda a, b: a == b == 64.0,
        "pass name=...",
    ),
    "dask.convert client by position": (
        lambda f, d: _converted(lambda i, o: sxd.convert(i, o, None), f, d.with_name("old.h5samd")),
        lambda f, d: _converted(
            lambda i, o: sxd.convert(i, o, client=None), f, d.with_name("new.h5samd")
        ),
        _same_dataset,
        "pass client=...",
    ),
    "a scan name in upper case": (
        lambda f, d: sx.open_scan(_upper_case(f)),
        lambda f, d: sx.open_scan(f),
        _same_scan,
        "rename the file to end in .h5sam",
    ),
    "a Dask array of a scan name in upper case": (
        lambda f, d: sxd.read_scan(_upper_case(f)).compute(),
        lambda f, d: sxd.read_scan(f).compute(),
        np.array_equal,
        "rename the file to end in .h5sam",
    ),
    "saving to a scan name in upper case": (
        lambda f, d: (
            make_scan().save(f.with_name("OUT.H5SAM")) or sx.open_scan(f.with_name("OUT.H5SAM"))
        ),
        lambda f, d: (
            make_scan().save(f.with_name("out.h5sam")) or sx.open_scan(f.with_name("out.h5sam"))
        ),
        lambda a, b: np.array_equal(a.read_rows(slice(None)), b.read_rows(slice(None))),
        "rename the file to end in .h5sam",
    ),
}


@pytest.fixture
def files(scan_file):
    dataset = scan_file.with_name("part.h5samd")
    sx.convert([scan_file], dataset)
    return scan_file, dataset


@pytest.mark.parametrize("case", DEPRECATED)
def test_a_deprecated_spelling_warns_and_gives_the_new_ones_result(files, case):
    old, new, same, words = DEPRECATED[case]
    with pytest.warns(DeprecationWarning) as caught:
        result = old(*files)
    warnings = [w for w in caught if issubclass(w.category, DeprecationWarning)]
    for warning in warnings:  # saving then opening a name warns twice
        message = str(warning.message)
        assert words in message and "deprecated in sonivex 0.2" in message, message
        assert warning.filename == __file__  # the caller's line, not the package's
    assert same(result, new(*files))


def test_deprecated_spellings_refuse_what_they_cannot_mean(files):
    scan_file, dataset = files
    scan = sx.open_scan(scan_file)
    with pytest.raises(TypeError, match="former name of kind"):
        scan.image("max", mode="power")
    with pytest.raises(TypeError, match="at most 2 positional"):
        sx.open_dataset(dataset, True, False)
    with pytest.raises(TypeError, match="multiple values for argument 'lazy'"):
        sx.open_scan(scan_file, True, lazy=False)


def test_the_name_rule_is_the_converters(files, tmp_path):
    """Names end in .h5sam or .h5samd in lower case: another case of .h5sam is deprecated where
    it was accepted; the converter and the dataset files never took one."""
    scan_file, dataset = files
    upper = _upper_case(scan_file)
    with pytest.raises(ValueError, match=r"must end in \.h5sam \(lower case\)"):
        sx.convert([upper], tmp_path / "o.h5samd")
    shutil.copyfile(dataset, tmp_path / "D.H5SAMD")
    with pytest.raises(ValueError, match=r"must end in \.h5samd \(lower case\)"):
        sx.open_dataset(tmp_path / "D.H5SAMD", lazy=True)
    with pytest.raises(ValueError, match=r"must end in \.h5samd \(lower case\)"):
        sx.open_dataset(dataset, lazy=False).save(tmp_path / "E.H5SAMD")
    with pytest.warns(DeprecationWarning, match="rename the file"):
        sx.ScanWriter(tmp_path / "W.H5SAM", make_scan().header).abort()
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "D.H5SAMD",
        "PART.H5SAM",
        "part.h5sam",
        "part.h5samd",
    ]
