"""Bad arguments at the boundary of the package: each call gets an error of the right type
whose message names the parameter, never a binding failure (std::bad_cast, a nanobind
signature dump), a silent cast (inf padding, float32 rounding, wrapped integers) or a
message about a hidden temporary file."""

import math
import pickle

import dask.array as da
import numpy as np
import pytest

import _sonivex
import sonivex as sx
import sonivex.dask as sxd
from sonivex.cli.png import write_png

from .conftest import make_scan, temporary_files

BIG = 10**25  # beyond every 64-bit integer


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("boundary")
    make_scan(2, 3, 16).save(d / "s.h5sam")
    sx.Dataset([make_scan(2, 3, 16)]).save(d / "d.h5samd")
    return d


def _state_with(obj, index, value):
    state = list(obj.__getstate__())
    state[index] = value
    return tuple(state)


def _restore(cls, state):
    return lambda: cls.__new__(cls).__setstate__(state)


def _masked():
    x = da.from_array(np.arange(24, dtype=np.float32).reshape(6, 4), chunks=(3, 4))
    return x[x[:, 0] > 4]  # row count known only when computed


def _packed():
    return _sonivex.io._deflate_chunks(np.zeros((4, 3), np.float32), 2, 3)


X = np.zeros((6, 16), np.float32)

# (call on the directory of the `files` fixture, expected type, words of the message)
CASES = {
    # Pad values float32 cannot hold finitely would pad with inf or NaN.
    "Dataset pad_value 1e300": (
        lambda d: sx.Dataset([make_scan()], pad_value=1e300),
        ValueError,
        "pad_value",
    ),
    "Dataset pad_value nan": (
        lambda d: sx.Dataset([make_scan()], pad_value=math.nan),
        ValueError,
        "pad_value",
    ),
    "convert pad_value 1e300": (
        lambda d: sx.convert([d / "s.h5sam"], d / "o.h5samd", pad_value=1e300),
        ValueError,
        "pad_value",
    ),
    "merge pad_value -inf": (
        lambda d: sx.merge_datasets([d / "d.h5samd"], d / "o.h5samd", pad_value=-math.inf),
        ValueError,
        "pad_value",
    ),
    "dask convert pad_value 1e39": (
        lambda d: sxd.convert([d / "s.h5sam"], d / "o.h5samd", pad_value=1e39),
        ValueError,
        "pad_value",
    ),
    "pad_value not a number": (
        lambda d: sx.Dataset([make_scan()], pad_value="0"),
        TypeError,
        "pad_value",
    ),
    "native SAMDataset pad_value": (
        lambda d: _sonivex.SAMDataset([make_scan().native], 1e300),
        ValueError,
        "pad_value",
    ),
    "native converter pad_value": (
        lambda d: _sonivex.io.convert_h5sam_to_h5samd(
            [str(d / "s.h5sam")], str(d / "o.h5samd"), 1e300
        ),
        ValueError,
        "pad_value",
    ),
    "native merge pad_value": (
        lambda d: _sonivex.io._merge_h5samd([str(d / "d.h5samd")], str(d / "o.h5samd"), math.inf),
        ValueError,
        "pad_value",
    ),
    # Flags and callables passed on to native calls.
    "convert unsupervised 'yes'": (
        lambda d: sx.convert([d / "s.h5sam"], d / "o.h5samd", unsupervised="yes"),
        TypeError,
        "unsupervised",
    ),
    "merge unsupervised 1": (
        lambda d: sx.merge_datasets([d / "d.h5samd"], d / "o.h5samd", unsupervised=1),
        TypeError,
        "unsupervised",
    ),
    "Dataset unsupervised 'no'": (
        lambda d: sx.Dataset([make_scan()], unsupervised="no"),
        TypeError,
        "unsupervised",
    ),
    "open_scan lazy 'yes'": (lambda d: sx.open_scan(d / "s.h5sam", lazy="yes"), TypeError, "lazy"),
    "open_dataset lazy 1": (lambda d: sx.open_dataset(d / "d.h5samd", lazy=1), TypeError, "lazy"),
    "open_dataset progress 5": (
        lambda d: sx.open_dataset(d / "d.h5samd", progress=5, lazy=False),
        TypeError,
        "progress",
    ),
    "convert progress 5": (
        lambda d: sx.convert([d / "s.h5sam"], d / "o.h5samd", progress=5),
        TypeError,
        "progress",
    ),
    "save progress 'x'": (
        lambda d: sx.Dataset([make_scan()]).save(d / "o.h5samd", progress="x"),
        TypeError,
        "progress",
    ),
    "to_h5samd progress 5": (
        lambda d: sxd.to_h5samd(X, d / "o.h5samd", progress=5),
        TypeError,
        "progress",
    ),
    "preprocess inplace 'yes'": (
        lambda d: sx.Dataset([make_scan()]).preprocess("detrend", inplace="yes"),
        TypeError,
        "inplace",
    ),
    "rotate inplace 1": (lambda d: make_scan().rotate(90, inplace=1), TypeError, "inplace"),
    "relabel inplace 'no'": (
        lambda d: make_scan().labels.relabel({1: 2}, inplace="no"),
        TypeError,
        "inplace",
    ),
    "batches shuffle 'yes'": (
        lambda d: sx.Dataset([make_scan()]).batches(2, shuffle="yes"),
        ValueError,
        "shuffle",
    ),
    "batches shuffle 1": (
        lambda d: sx.Dataset([make_scan()]).batches(2, shuffle=1),
        TypeError,
        "shuffle",
    ),
    "batches drop_last 1": (
        lambda d: sx.Dataset([make_scan()]).batches(2, drop_last=1),
        TypeError,
        "drop_last",
    ),
    "split shuffle 1": (
        lambda d: sx.Dataset([make_scan()]).split(0.5, shuffle=1),
        TypeError,
        "shuffle",
    ),
    "header quality 'yes'": (
        lambda d: sx.Header(nlines=1, cols=1, scanlen=1, sample_rate_mhz=1, quality="yes"),
        TypeError,
        "quality",
    ),
    # A bool is no count.
    "batches(True)": (lambda d: sx.Dataset([make_scan()]).batches(True), TypeError, "batch_size"),
    "lazy batches(True)": (
        lambda d: sx.open_dataset(d / "d.h5samd", lazy=True).batches(True),
        TypeError,
        "batch_size",
    ),
    "split test_size True": (
        lambda d: sx.Dataset([make_scan()]).split(True),
        TypeError,
        "test_size",
    ),
    "downsample factor True": (lambda d: make_scan().downsample(True), TypeError, "factor"),
    "moving_average window True": (
        lambda d: sx.preprocessing.moving_average(X, window=True),
        TypeError,
        "window",
    ),
    "medfilt kernel_size 3.0": (
        lambda d: sx.preprocessing.medfilt(X, kernel_size=3.0),
        TypeError,
        "kernel_size",
    ),
    "read_dataset chunks_per_block True": (
        lambda d: sxd.read_dataset(d / "d.h5samd", chunks_per_block=True),
        TypeError,
        "chunks_per_block",
    ),
    "header downsample_factor True": (
        lambda d: setattr(make_scan().header, "downsample_factor", True),
        TypeError,
        "downsample_factor",
    ),
    "cube_X('0')": (lambda d: sx.Dataset([make_scan()]).cube_X("0"), TypeError, "k"),
    "lazy cube_labels(True)": (
        lambda d: sx.open_dataset(d / "d.h5samd", lazy=True).cube_labels(True),
        TypeError,
        "k",
    ),
    # Integers beyond 64 bits: named, never std::bad_cast.
    "preprocess_file window 10**25": (
        lambda d: sx.preprocess_file(d / "d.h5samd", d / "o.h5samd", "moving_average", window=BIG),
        OverflowError,
        "window",
    ),
    "native preprocess option 10**25": (
        lambda d: _sonivex.io._preprocess_h5samd(
            str(d / "d.h5samd"), str(d / "o.h5samd"), [("moving_average", {"window": BIG})]
        ),
        OverflowError,
        "window",
    ),
    "native preprocess option 'x'": (
        lambda d: _sonivex.io._preprocess_h5samd(
            str(d / "d.h5samd"), str(d / "o.h5samd"), [("moving_average", {"window": "x"})]
        ),
        TypeError,
        "window",
    ),
    "medfilt kernel_size 10**25": (
        lambda d: sx.preprocessing.medfilt(X, kernel_size=BIG + 1),
        OverflowError,
        "kernel_size",
    ),
    "downsample factor 2**64": (lambda d: make_scan().downsample(2**64), OverflowError, "factor"),
    "Header nlines 10**25": (
        lambda d: sx.Header(nlines=BIG, cols=1, scanlen=1, sample_rate_mhz=1),
        OverflowError,
        "nlines",
    ),
    "Header extra 10**25": (
        lambda d: sx.Header(nlines=1, cols=1, scanlen=1, sample_rate_mhz=1, extra={"n": BIG}),
        OverflowError,
        "extra['n']",
    ),
    "crop 10**25": (lambda d: make_scan().crop(lines=(0, BIG)), OverflowError, "lines"),
    "Labels index 10**25": (lambda d: make_scan().labels[BIG], OverflowError, "index"),
    "SAMHeader state 10**25": (
        lambda d: _restore(_sonivex.SAMHeader, _state_with(_sonivex.SAMHeader(), 1, BIG))(),
        OverflowError,
        "item 1 (scanspline)",
    ),
    "SAMHeader state version 10**25": (
        lambda d: _restore(_sonivex.SAMHeader, _state_with(_sonivex.SAMHeader(), 0, BIG))(),
        ValueError,
        "not a state of this version",
    ),
    "SAMScan state rows 10**25": (
        lambda d: _restore(
            _sonivex.SAMScan,
            (
                1,
                "deferred",
                str(d / "s.h5sam"),
                _sonivex.SAMHeader(),
                _sonivex.SAMLabels(),
                None,
                BIG,
            ),
        )(),
        OverflowError,
        "item 6 (rows)",
    ),
    "SAMScan state header": (
        lambda d: _restore(_sonivex.SAMScan, _state_with(make_scan().native, 3, None))(),
        TypeError,
        "item 3 (header)",
    ),
    "SAMLabels state names": (
        lambda d: _restore(_sonivex.SAMLabels, _state_with(_sonivex.SAMLabels([0, 1]), 2, [3]))(),
        TypeError,
        "item 2 (label_names)",
    ),
    "SAMDataset state cube_shapes": (
        lambda d: _restore(
            _sonivex.SAMDataset, _state_with(sx.Dataset([make_scan()]).native, 3, [(BIG, 1)])
        )(),
        OverflowError,
        "item 3 (cube_shapes)[0]",
    ),
    "SAMDataset state pad_value": (
        lambda d: _restore(
            _sonivex.SAMDataset, _state_with(sx.Dataset([make_scan()]).native, 6, 1e300)
        )(),
        ValueError,
        "pad_value",
    ),
    "_PackedChunks state level": (
        lambda d: _restore(_sonivex.io._PackedChunks, _state_with(_packed(), 4, BIG))(),
        OverflowError,
        "item 4 (level)",
    ),
    "header downsample_factor overflow": (
        lambda d: _overflowing_downsample(),
        OverflowError,
        "downsample_factor",
    ),
    # Dask arrays: unknown block sizes, values float32 does not hold, bookkeeping.
    "map_rows of unknown chunks": (
        lambda d: sxd.map_rows(sx.preprocessing.envelope, _masked()),
        ValueError,
        "compute_chunk_sizes()",
    ),
    "to_h5samd of unknown chunks": (
        lambda d: sxd.to_h5samd(_masked(), d / "o.h5samd"),
        ValueError,
        "compute_chunk_sizes()",
    ),
    "to_h5samd complex": (
        lambda d: sxd.to_h5samd(np.ones((6, 4), np.complex64), d / "o.h5samd"),
        TypeError,
        "complex64",
    ),
    "to_h5samd int64 beyond float32": (
        lambda d: sxd.to_h5samd(np.full((6, 4), 2**24 + 1, np.int64), d / "o.h5samd"),
        ValueError,
        "X[0, 0] = 16777217",
    ),
    "to_h5samd float64 rounded": (
        lambda d: sxd.to_h5samd(np.pad(np.full((1, 4), 0.1), ((5, 0), (0, 0))), d / "o.h5samd"),
        ValueError,
        "X[5, 0] = 0.1",
    ),
    "to_h5samd Z float64 rounded": (
        lambda d: sxd.to_h5samd(X, d / "o.h5samd", Z=np.full((6, 2), 1e300)),
        ValueError,
        "Z[0, 0]",
    ),
    "to_h5samd negative cube shape": (
        lambda d: sxd.to_h5samd(X, d / "o.h5samd", cube_shapes=[(-2, -3)]),
        ValueError,
        "shape (-2, -3)",
    ),
    "to_h5samd cube shapes not the rows": (
        lambda d: sxd.to_h5samd(X, d / "o.h5samd", cube_shapes=[(2, 2)]),
        ValueError,
        "hold 4 A-scans",
    ),
    "to_h5samd scan length 0": (
        lambda d: sxd.to_h5samd(X, d / "o.h5samd", scan_lengths=[0]),
        ValueError,
        "scan length 0",
    ),
    "to_h5samd scan length beyond X": (
        lambda d: sxd.to_h5samd(X, d / "o.h5samd", scan_lengths=[17]),
        ValueError,
        "more than the 16 columns",
    ),
    "to_h5samd infinite resolution": (
        lambda d: sxd.to_h5samd(X, d / "o.h5samd", cube_resolutions_um=[math.inf]),
        ValueError,
        "cube_resolutions_um must be finite",
    ),
    "to_h5samd labels beyond int8": (
        lambda d: sxd.to_h5samd(X, d / "o.h5samd", labels=[0, 1, 2, 3, 4, 300]),
        ValueError,
        "int8",
    ),
    "to_h5samd cube shape 2.5": (
        lambda d: sxd.to_h5samd(X, d / "o.h5samd", cube_shapes=[(2.5, 2)]),
        TypeError,
        "cube_shapes",
    ),
    # Screening of untrusted files.
    "check_file timeout 0": (
        lambda d: sx.check_file(d / "s.h5sam", timeout=0),
        ValueError,
        "timeout",
    ),
    "check_file timeout nan": (
        lambda d: sx.check_file(d / "s.h5sam", timeout=math.nan),
        ValueError,
        "timeout",
    ),
    "check_file timeout '5'": (
        lambda d: sx.check_file(d / "s.h5sam", timeout="5"),
        TypeError,
        "timeout",
    ),
    "check_file memory limit True": (
        lambda d: sx.check_file(d / "s.h5sam", memory_limit_mb=True),
        TypeError,
        "memory_limit_mb",
    ),
    "check_file memory limit 10": (
        lambda d: sx.check_file(d / "s.h5sam", memory_limit_mb=10),
        ValueError,
        "memory_limit_mb",
    ),
    "open_scan check 'yes'": (
        lambda d: sx.open_scan(d / "s.h5sam", check="yes"),
        TypeError,
        "check",
    ),
    "convert check 1": (
        lambda d: sx.convert([d / "s.h5sam"], d / "o.h5samd", check=1),
        TypeError,
        "check",
    ),
    # Errors about a file name the target, not the hidden temporary file.
    "png into a missing directory": (
        lambda d: write_png(str(d / "missing" / "x.png"), np.zeros((2, 2, 3), np.uint8)),
        FileNotFoundError,
        "missing/x.png'",
    ),
}


def _overflowing_downsample():
    scan = make_scan(scanlen=64)
    scan.header.downsample_factor = 2**62
    try:
        scan.downsample(4, "sample", inplace=True)
    finally:
        assert scan.header.downsample_factor == 2**62 and scan.scanlen == 64  # unchanged


@pytest.mark.parametrize("case", CASES)
def test_bad_arguments_get_clear_errors(files, case):
    call, error, words = CASES[case]
    with pytest.raises(error) as info:
        call(files)
    message = str(info.value)
    assert words in message, message
    assert "bad_cast" not in message and "incompatible function arguments" not in message
    assert ".tmp-" not in message
    assert not (files / "o.h5samd").exists() and not temporary_files(files)


def test_values_float32_holds_are_stored_from_any_type(tmp_path):
    # Checked as written, the exact values of wider types pass.
    values = np.arange(24, dtype=np.int64).reshape(6, 4) * 2**30
    sxd.to_h5samd(
        da.from_array(values, chunks=(2, 4)),
        tmp_path / "o.h5samd",
        labels=np.array([0, 1, 0, 1, 0, 1]),
    )
    stored = sx.open_dataset(tmp_path / "o.h5samd", lazy=False)
    np.testing.assert_array_equal(stored.X, values.astype(np.float32))
    assert stored.label_values().tolist() == [0, 1, 0, 1, 0, 1]
    assert pickle.loads(pickle.dumps(stored)).X.dtype == np.float32
