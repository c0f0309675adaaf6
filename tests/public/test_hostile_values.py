"""Files whose values no reader can use are refused by name, by check_file and by
the readers alike; strings that are not UTF-8 are read with U+FFFD in place of
the bad bytes. Either way every file check_file passes opens and reads."""

import warnings

import h5py
import numpy as np
import pytest
from click.testing import CliRunner

import sonivex as sx
from sonivex.cli.app import app

from .conftest import make_scan

REPLACED = "\ufffd"


def _scan_file(path, change):
    make_scan(2, 4, 32, seed=4).save(path)
    with h5py.File(path, "a") as f:
        change(f)
    return path


def _replace(f, name, data):
    del f[name]
    f.create_dataset(name, data=data)


SCAN_STRINGS = {
    "header string": lambda f: f["header"].attrs.__setitem__("cellid", np.bytes_(b"c\xff\xfe1")),
    "header name": lambda f: f["header"].attrs.__setitem__(b"note\xff", 1),
    "label names": lambda f: _replace(f, "label_names", np.array([b"healthy", b"cr\xe2\x82ack"])),
}


@pytest.mark.parametrize("case", SCAN_STRINGS)
def test_strings_that_are_not_utf8_read_with_replacement(tmp_path, case):
    path = _scan_file(tmp_path / "text.h5sam", SCAN_STRINGS[case])
    assert sx.check_file(path).ok
    for lazy in (True, False):
        scan = sx.open_scan(path, lazy=lazy)
        texts = [scan.header.cellid, *scan.header.extra, *scan.labels.names]
        assert all(isinstance(t, str) for t in texts)
        repr(scan)
    result = CliRunner().invoke(app, ["info", str(path)])
    assert result.exit_code == 0, result.output
    out = tmp_path / "out.h5samd"
    sx.convert([path], out)
    dataset = sx.open_dataset(out, lazy=False)
    if case == "header string":
        assert dataset.cube_headers[0].cellid == f"c{REPLACED}{REPLACED}1"
    elif case == "label names":
        assert dataset.labels.names[1] == f"cr{REPLACED}{REPLACED}ack"


def _dataset_file(path, name, data):
    sx.Dataset([make_scan(2, 4, 32, seed=4)]).save(path)
    with h5py.File(path, "a") as f:
        _replace(f, name, data)
    return path


# Values of the per-cube physics that no reader can use: refused by name.
PHYSICS = {
    "header a list": ("cube_headers", np.array([b"[1, 2]"]), "does not read as one"),
    "header not JSON": ("cube_headers", np.array([b"{not json"]), "does not read as one"),
    "header nested": (
        "cube_headers",
        np.array([(b"[" * 100_000) + (b"]" * 100_000)]),
        "it nests too deeply",
    ),
    "header field type": ("cube_headers", np.array([b'{"nlines": "x"}']), "does not read as one"),
    "rate 0": ("cube_sample_rates_mhz", np.array([0.0]), "the sample rate 0.0 MHz"),
    "rate negative": ("cube_sample_rates_mhz", np.array([-5.0]), "the sample rate -5.0 MHz"),
    "rate infinite": ("cube_sample_rates_mhz", np.array([np.inf]), "the sample rate inf MHz"),
    "tzero infinite": ("cube_tzeros_ns", np.array([-np.inf]), "the time origin -inf ns"),
}

DATASET_READERS = {
    "open_dataset": lambda p, out: sx.open_dataset(p, lazy=False),
    "open_dataset lazy": lambda p, out: sx.open_dataset(p, lazy=True),
    "merge_datasets": lambda p, out: sx.merge_datasets([p], out),
    "preprocess_file": lambda p, out: sx.preprocess_file(p, out, "detrend"),
}


@pytest.mark.parametrize("case", PHYSICS)
def test_unusable_physics_is_refused_by_name(tmp_path, case):
    name, data, words = PHYSICS[case]
    path = _dataset_file(tmp_path / "physics.h5samd", name, data)
    check = sx.check_file(path)
    assert not check.ok and words in check.problem and "cube 0" in check.problem
    for reader in DATASET_READERS.values():
        with pytest.raises(sx.FileFormatError, match=words):
            reader(path, tmp_path / "out.h5samd")
    assert not (tmp_path / "out.h5samd").exists()


def test_unknown_physics_still_reads(tmp_path):
    """NaN rates and empty headers are how a file says it does not know."""
    path = _dataset_file(tmp_path / "unknown.h5samd", "cube_sample_rates_mhz", np.array([np.nan]))
    with h5py.File(path, "a") as f:
        _replace(f, "cube_headers", np.array([b""]))
    assert sx.check_file(path).ok
    dataset = sx.open_dataset(path, lazy=False)
    assert dataset.cube_headers == [None] and np.isnan(dataset.cube_times_ns(0)).all()


@pytest.mark.parametrize(
    "stored, read",
    [
        (np.array([300.0, np.nan, 1.5, -3.0]), [127, 0, 1, -3]),
        (np.array([2**40, -(2**40), 5, -3], np.int64), [127, -128, 5, -3]),
    ],
    ids=["float64", "int64"],
)
def test_samples_stored_wider_than_int8_warn_by_name_unless_clip(tmp_path, stored, read):
    """HDF5 saturates them into int8 without a word; the readers say so, naming the
    file and the type, unless clip=True asks for exactly that."""
    data = np.tile(stored, (8, 8))
    path = _scan_file(tmp_path / "wide.h5sam", lambda f: _replace(f, "data", data))
    words = f"its 'data' is stored as {stored.dtype} and read as int8"
    for lazy in (True, False):
        with pytest.warns(UserWarning, match=words):
            scan = sx.open_scan(path, lazy=lazy)
        assert scan.read_rows([0])[0, :4].tolist() == read
    with pytest.warns(UserWarning, match=words):
        sx.convert([path], tmp_path / "out.h5samd")
    sxd = pytest.importorskip("sonivex.dask")
    with pytest.warns(UserWarning, match=words):
        assert sxd.read_scan(path).compute()[0, :4].tolist() == read
    with pytest.warns(UserWarning, match=words):
        sxd.convert([path], tmp_path / "out.h5samd")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        sx.open_scan(path, clip=True).load()
        sx.convert([path], tmp_path / "out.h5samd", clip=True)
        sxd.read_scan(path, clip=True).compute()
        sxd.convert([path], tmp_path / "out.h5samd", clip=True)
        sx.open_scan(_scan_file(tmp_path / "int8.h5sam", lambda f: None))  # int8: no word
