import itertools
import os
from pathlib import Path

import h5py
import numpy as np
import pytest

import _sonivex
import sonivex as sx

from .conftest import (
    FILE_STRATEGIES,
    assert_same_files,
    convert_scans,
    make_scan,
    peak_rss,
    temporary_files,
)


class PathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return str(self.path)


@pytest.mark.parametrize("wrap", [str, Path, PathLike])
def test_open_scan_takes_any_path_and_defers_by_default(scan_file, wrap):
    scan = sx.open_scan(wrap(scan_file))
    assert not scan.loaded and scan.path == scan_file and len(scan) == 30
    eager = sx.open_scan(wrap(scan_file), lazy=False)
    assert eager.loaded
    np.testing.assert_array_equal(scan.data, eager.data)
    np.testing.assert_array_equal(eager.data, _sonivex.SAMScan(str(scan_file)).data)


def _h5(path, **datasets):
    with h5py.File(path, "w") as f:
        for name, value in datasets.items():
            if value is None:
                f.create_group(name)
            else:
                f[name] = value
    return path


def _header_group(path, nlines, cols, scanlen, **datasets):
    with h5py.File(path, "w") as f:
        g = f.create_group("header")
        g.attrs["nlines"], g.attrs["scanspline"], g.attrs["scanlen"] = nlines, cols, scanlen
        for name, value in datasets.items():
            f[name] = value
    return path


# (file maker, expected type, words the message must hold); every message names the file.
SCAN_INPUTS = {
    "missing": (lambda d: d / "missing.h5sam", FileNotFoundError, ["No such file"]),
    "directory": (
        lambda d: (d / "dir.h5sam").mkdir() or d / "dir.h5sam",
        IsADirectoryError,
        ["Is a directory"],
    ),
    "not hdf5": (
        lambda d: (d / "text.h5sam").write_text("a,b\n1,2\n") and d / "text.h5sam",
        sx.FileFormatError,
        ["not an HDF5 file"],
    ),
    "fifo": (
        lambda d: os.mkfifo(d / "pipe.h5sam") or d / "pipe.h5sam",
        sx.FileFormatError,
        ["not a regular file"],
    ),  # reading its signature would block
    "no header": (
        lambda d: _h5(d / "nh.h5sam", data=np.zeros((2, 3), np.int8)),
        sx.FileFormatError,
        ["no 'header'"],
    ),
    "no data": (lambda d: _h5(d / "nd.h5sam", header=None), sx.FileFormatError, ["no 'data'"]),
    "3-D data": (
        lambda d: _header_group(d / "3d.h5sam", 1, 2, 3, data=np.zeros((1, 2, 3), np.int8)),
        sx.FileFormatError,
        ["not 2-D"],
    ),
    "data not matching header": (
        lambda d: _header_group(d / "mm.h5sam", 2, 2, 8, data=np.zeros((3, 8), np.int8)),
        sx.FileFormatError,
        ["do not match the header"],
    ),
    "other extension": (lambda d: _h5(d / "scan.h5", header=None), ValueError, [".h5sam"]),
}


@pytest.mark.parametrize("lazy", [True, False])
@pytest.mark.parametrize("case", SCAN_INPUTS)
def test_open_scan_errors(tmp_path, case, lazy):
    make, error, words = SCAN_INPUTS[case]
    path = make(tmp_path)
    with pytest.raises(error) as info:
        sx.open_scan(path, lazy=lazy)
    assert type(info.value) is error
    message = str(info.value)
    assert str(path) in message or path.name in message
    assert all(w in message for w in words), message


def _label_names_as_numbers(d):
    path = d / "names.h5samd"
    sx.Dataset([make_scan()]).save(path)
    with h5py.File(path, "a") as f:
        del f["label_names"]
        f["label_names"] = np.arange(2)
    return path


# Each layout error of the native readers: (file maker, reader, registered type,
# words of the message as the readers always worded it, the problem in words).
# The public layer tells them from other failures by type alone.
_NATIVE_READERS = {
    "eager": lambda p: _sonivex.SAMScan(str(p)),
    "deferred": lambda p: _sonivex.SAMScan(str(p), mmap=True).load(),
    "dataset": lambda p: _sonivex.SAMDataset.load(str(p)),
}
NATIVE_LAYOUT_ERRORS = {
    "no header": (
        SCAN_INPUTS["no header"][0],
        "eager",
        _sonivex.LayoutError,
        "object 'header' doesn't exist",
        "it has no 'header' object",
    ),
    "no data": (
        SCAN_INPUTS["no data"][0],
        "deferred",
        _sonivex.LayoutError,
        "object 'data' doesn't exist",
        "it has no 'data' object",
    ),
    "3-D data": (
        SCAN_INPUTS["3-D data"][0],
        "eager",
        _sonivex.LayoutError,
        "'data' dataset must be 2-D",
        "its 'data' dataset is not 2-D",
    ),
    "data not matching header": (
        SCAN_INPUTS["data not matching header"][0],
        "eager",
        _sonivex.DataMismatchError,
        "Data mismatch with header.",
        "do not match the header's grid",
    ),
    "3-D X": (
        lambda d: _crafted_dataset(d, X=np.zeros((12, 1, 64))),
        "dataset",
        _sonivex.LayoutError,
        "expected a 2-D dataset",
        "matrix is not 2-D",
    ),
    "1-D cube_shapes": (
        lambda d: _crafted_dataset(d, cube_shapes=[2, 3]),
        "dataset",
        _sonivex.LayoutError,
        "'cube_shapes' dataset must be 2-D",
        "its 'cube_shapes' dataset is not 2-D",
    ),
    "cube_shapes of 3 columns": (
        lambda d: _crafted_dataset(d, cube_shapes=[[2, 3, 1], [3, 2, 1]]),
        "dataset",
        _sonivex.LayoutError,
        "'cube_shapes' dataset must have 2 columns",
        "not have 2 columns",
    ),
    "label_names as numbers": (
        _label_names_as_numbers,
        "dataset",
        _sonivex.LayoutError,
        "expected a string dataset",
        "does not hold strings",
    ),
}


@pytest.mark.parametrize("case", NATIVE_LAYOUT_ERRORS)
def test_native_layout_errors_are_typed(tmp_path, case):
    make, reader, error, words, problem = NATIVE_LAYOUT_ERRORS[case]
    path = make(tmp_path)
    with pytest.raises(error) as info:
        _NATIVE_READERS[reader](path)
    assert type(info.value) is error and isinstance(info.value, RuntimeError)
    assert words in str(info.value) and problem in info.value.problem
    # What the public layer makes of it: a FileFormatError with the problem, from the native error.
    public = sx.open_dataset if path.suffix == ".h5samd" else sx.open_scan
    with pytest.raises(sx.FileFormatError, match=problem.replace("'", ".")) as wrapped:
        public(path, lazy=reader == "deferred")
    assert type(wrapped.value.__cause__) is error
    # Other native failures are not layout errors.
    assert not issubclass(_sonivex.FileChangedError, _sonivex.LayoutError)


def _inconsistent_dataset(d):
    path = d / "rows.h5samd"
    sx.Dataset([make_scan()]).save(path)
    with h5py.File(path, "a") as f:
        del f["X"]
        f["X"] = np.zeros((5, 64), np.float32)  # the cube holds 12 A-scans
    return path


DATASET_INPUTS = {
    "missing": (lambda d: d / "missing.h5samd", FileNotFoundError, ["No such file"]),
    "directory": (
        lambda d: (d / "dir.h5samd").mkdir() or d / "dir.h5samd",
        IsADirectoryError,
        ["Is a directory"],
    ),
    "not hdf5": (
        lambda d: (d / "t.h5samd").write_bytes(b"\0" * 4096) and d / "t.h5samd",
        sx.FileFormatError,
        ["not an HDF5 file"],
    ),
    "no cubes": (
        lambda d: _h5(d / "empty.h5samd", other=np.zeros(3)),
        sx.FileFormatError,
        ["no cubes"],
    ),
    "rows not matching cubes": (
        _inconsistent_dataset,
        sx.FileFormatError,
        ["12 A-scans", "5 rows"],
    ),
    "upper-case extension": (
        lambda d: _h5(d / "D.H5SAMD", X=np.zeros((1, 1), np.float32)),
        ValueError,
        ["lower case"],
    ),
}


@pytest.mark.parametrize("case", DATASET_INPUTS)
def test_open_dataset_errors(tmp_path, case):
    make, error, words = DATASET_INPUTS[case]
    path = make(tmp_path)
    with pytest.raises(error) as info:
        sx.open_dataset(path, lazy=False)
    assert type(info.value) is error and path.name in str(info.value)
    assert all(w in str(info.value) for w in words), str(info.value)


@pytest.mark.parametrize(
    "target, error",
    [
        (lambda d: d, IsADirectoryError),
        (lambda d: d / "missing" / "x.h5sam", FileNotFoundError),
        (lambda d: d / "x.h5", ValueError),
    ],
)
def test_save_errors(tmp_path, target, error):
    with pytest.raises(error):
        make_scan().save(target(tmp_path))
    with pytest.raises(error):
        sx.Dataset([make_scan()]).save(Path(str(target(tmp_path)).replace(".h5sam", ".h5samd")))
    assert sorted(os.listdir(tmp_path)) == []


def test_path_arguments_of_the_wrong_type():
    with pytest.raises(TypeError):
        sx.open_scan(3)


def test_convert_equals_the_native_converter(tmp_path):
    paths = []
    for k, (nlines, cols, scanlen) in enumerate([(3, 4, 64), (2, 5, 40)]):
        paths.append(tmp_path / f"c{k}.h5sam")
        make_scan(nlines, cols, scanlen, seed=k).save(paths[-1])
    sx.convert(paths, tmp_path / "pub.h5samd", pad_value=0.25)
    _sonivex.io.convert_h5sam_to_h5samd([str(p) for p in paths], str(tmp_path / "nat.h5samd"), 0.25)
    ours, theirs = (
        sx.open_dataset(tmp_path / "pub.h5samd", lazy=False),
        sx.open_dataset(tmp_path / "nat.h5samd", lazy=False),
    )
    np.testing.assert_array_equal(ours.X, theirs.X)
    assert ours.labels == theirs.labels and ours.cube_shapes == [(3, 4), (2, 5)]
    assert ours.path == tmp_path / "pub.h5samd"
    sx.convert(paths[0], tmp_path / "one.h5samd")  # a single path
    assert len(sx.open_dataset(tmp_path / "one.h5samd", lazy=False)) == 12


@pytest.mark.parametrize(
    "inputs, output, error, words",
    [
        (
            lambda d: [d / "c0.h5sam", d / "nope.h5sam"],
            lambda d: d / "o.h5samd",
            FileNotFoundError,
            ["nope.h5sam"],
        ),
        (lambda d: [], lambda d: d / "o.h5samd", ValueError, ["at least one"]),
        (lambda d: [d / "c0.h5sam"], lambda d: d / "no" / "o.h5samd", FileNotFoundError, ["no"]),
        (lambda d: [d / "c0.h5sam"], lambda d: d / "o.h5sam", ValueError, [".h5samd"]),
    ],
)
def test_convert_errors_name_the_file(tmp_path, inputs, output, error, words):
    make_scan().save(tmp_path / "c0.h5sam")
    with pytest.raises(error) as info:
        sx.convert(inputs(tmp_path), output(tmp_path))
    assert all(w in str(info.value) for w in words)
    assert not (tmp_path / "o.h5samd").exists()


def _recorded(call):
    seen = []
    call(lambda done, total: seen.append((done, total)))
    return seen


def test_progress_counts_bytes_up_to_the_total(tmp_path):
    shapes = [(8, 8, 300), (16, 8, 200), (4, 4, 500)]
    paths = []
    for k, shape in enumerate(shapes):
        paths.append(tmp_path / f"c{k}.h5sam")
        make_scan(*shape, seed=k).save(paths[-1])
    out, copy = tmp_path / "d.h5samd", tmp_path / "copy.h5samd"
    x_bytes = sum(a * b for a, b, _ in shapes) * 500 * 4
    reports = {
        # convert: one byte per int8 input sample, as each batch of rows is written
        "convert": (
            _recorded(lambda p: sx.convert(paths, out, progress=p)),
            sum(a * b * c for a, b, c in shapes),
        ),
        # open and save: the bytes of the float32 matrix
        "open_dataset": (
            _recorded(lambda p: sx.open_dataset(out, progress=p, lazy=False)),
            x_bytes,
        ),
        "save": (
            _recorded(lambda p: sx.open_dataset(out, lazy=False).save(copy, progress=p)),
            x_bytes,
        ),
    }
    for name, (seen, total) in reports.items():
        dones = [d for d, _ in seen]
        assert {t for _, t in seen} == {total}, name
        assert dones[0] == 0 and dones[-1] == total and dones == sorted(dones), name
    assert len(reports["convert"][0]) >= 4  # at least one report per input
    np.testing.assert_array_equal(
        sx.open_dataset(copy, lazy=False).X, sx.open_dataset(out, lazy=False).X
    )


# ------------------------------------------------------ streaming file to file


@pytest.fixture(scope="module")
def pooled_file(tmp_path_factory):
    """A dataset of two cubes of different lengths, with Z and V; X in several chunks."""
    ds = sx.Dataset(
        [make_scan(40, 50, 300, seed=1), make_scan(30, 20, 260, seed=2)], pad_value=-3.0
    )
    rng = np.random.default_rng(0)
    ds.Z, ds.V = rng.normal(size=(len(ds), 5)), rng.normal(size=(len(ds), 3))
    path = tmp_path_factory.mktemp("pooled") / "pooled.h5samd"
    ds.save(path)
    return path


@pytest.mark.parametrize("strategy, params", FILE_STRATEGIES)
def test_preprocess_file_equals_load_preprocess_save(tmp_path, pooled_file, strategy, params):
    reference = tmp_path / "reference.h5samd"
    sx.open_dataset(pooled_file, lazy=False).preprocess(strategy, **params).save(reference)
    sx.preprocess_file(pooled_file, tmp_path / "streamed.h5samd", strategy, **params)
    assert_same_files(tmp_path / "streamed.h5samd", reference)


@pytest.mark.parametrize(
    "strategy, params",
    [("bandpass", {"low_hz": 5e6, "high_hz": 30e6, "fs_hz": 100e6}), ("envelope", {})],
)
def test_preprocess_file_in_several_blocks(tmp_path, strategy, params):
    # 20 MiB of X: two blocks, 873 rows per chunk (an odd number: blocks and
    # chunks do not start on the rows the kernels group in fours).
    path = tmp_path / "big.h5samd"
    sx.Dataset([make_scan(70, 125, 300, seed=1), make_scan(70, 125, 300, seed=2)]).save(path)
    reports = []
    sx.preprocess_file(
        path,
        tmp_path / "out.h5samd",
        strategy,
        progress=lambda done, total: reports.append((done, total)),
        **params,
    )
    expected = getattr(sx.preprocessing, strategy)(sx.open_dataset(path, lazy=False).X, **params)
    np.testing.assert_array_equal(np.asarray(sx.LazyMatrix(tmp_path / "out.h5samd")), expected)
    total = 17500 * 300 * 4
    done = [d for d, _ in reports]
    assert reports[0] == (0, total) and reports[-1] == (total, total) and len(reports) >= 3
    assert all(b > a and b % (873 * 300 * 4) == 0 for a, b in itertools.pairwise(done[1:-1]))


def test_preprocess_file_of_unsupervised_and_converted_files(tmp_path):
    # A converted file keeps the merged labels even when unsupervised; a saved one -1s.
    path = convert_scans(tmp_path, "conv", 2, nlines=8, cols=9, scanlen=64, unsupervised=True)
    sx.open_dataset(path, lazy=False).preprocess("detrend").save(tmp_path / "ref.h5samd")
    sx.preprocess_file(path, tmp_path / "out.h5samd", "detrend")
    assert_same_files(tmp_path / "out.h5samd", tmp_path / "ref.h5samd")


@pytest.mark.parametrize(
    "output, strategy, params, error, words",
    [
        ("same", "detrend", {}, ValueError, ["is the input file"]),
        ("o.h5sam", "detrend", {}, ValueError, [".h5samd"]),
        ("o.h5samd", "sharpen", {}, ValueError, ["'bandpass'"]),
        ("o.h5samd", "bandpass", {"low_hz": 1e6, "high_hz": 2e9}, ValueError, ["high_hz"]),
        ("o.h5samd", "bandpass", {"low_hz": 1e6, "cutoff_hz": 2e6}, TypeError, ["cutoff_hz"]),
        ("o.h5samd", "gate", {"start": 200, "end": 400}, ValueError, ["Invalid gate range"]),
        ("o.h5samd", "savgol", {"window_length": 301}, ValueError, ["window_length"]),
    ],
)
def test_preprocess_file_refuses_before_writing(
    tmp_path, pooled_file, output, strategy, params, error, words
):
    before = pooled_file.read_bytes()
    target = pooled_file if output == "same" else tmp_path / output
    if output == "o.h5samd":
        target.write_bytes(b"old")
    with pytest.raises(error) as info:
        sx.preprocess_file(pooled_file, target, strategy, **params)
    assert all(w in str(info.value) for w in words), str(info.value)
    assert pooled_file.read_bytes() == before and not temporary_files(tmp_path)
    if output == "o.h5samd":
        assert target.read_bytes() == b"old"


def test_stopping_a_streaming_operation_leaves_the_old_output(tmp_path, pooled_file):
    target = tmp_path / "out.h5samd"
    target.write_bytes(b"old")

    def stop(done, total):
        if done > 0:
            raise KeyboardInterrupt

    for run in (
        lambda: sx.preprocess_file(pooled_file, target, "envelope", progress=stop),
        lambda: sx.merge_datasets([pooled_file, pooled_file], target, progress=stop),
    ):
        with pytest.raises(KeyboardInterrupt):
            run()
        assert target.read_bytes() == b"old" and not temporary_files(tmp_path)


def test_preprocess_file_holds_a_few_blocks_whatever_the_size(tmp_path, sized_datasets):
    """Peak memory of preprocess_file, for X of 24 and 96 MiB."""
    code = """
        import sonivex as sx
        reset_peak()
        sx.preprocess_file(sys.argv[1], sys.argv[2], "bandpass", low_hz=5e6, high_hz=30e6,
                           fs_hz=100e6)
        """
    small, large = peaks = [
        peak_rss(code, path, tmp_path / f"bp{k}.h5samd") for k, path in enumerate(sized_datasets)
    ]
    assert large < 4096 * 12 * 512 * 4 / 2, peaks  # never anything like X
    assert large - small < 8 << 20, peaks  # does not grow with X


# Groupings of four scans into shards, and how their labels are named (the
# second names its classes in the opposite order, so that shard values and
# scan values of one class differ).
SHARDS = [[[0, 1], [2, 3]], [[0], [1, 2, 3]], [[0, 1, 2, 3]], [[0], [1], [2], [3]]]


def labelled_scans(tmp_path, unlabeled=()):
    names = [
        ["healthy", "crack"],
        ["healthy", "void", "crack"],
        ["healthy", "Crack", "pore"],
        ["healthy", "delamination"],
    ]
    paths = []
    for k, (shape, class_names) in enumerate(
        zip([(6, 7, 80), (5, 4, 96), (3, 9, 64), (4, 4, 96)], names, strict=True)
    ):
        scan = make_scan(*shape, seed=10 + k)
        n = len(scan)
        values = (np.arange(n) % len(class_names)).astype(np.int8) - (k % 2)
        if k in unlabeled:
            values[:] = -1
        scan.labels = sx.Labels(values, class_names)
        paths.append(tmp_path / f"scan{k}.h5sam")
        scan.save(paths[-1])
    return paths


@pytest.mark.parametrize("unsupervised, unlabeled", [(None, ()), (None, (2,)), (True, ())])
@pytest.mark.parametrize("shards", SHARDS)
def test_merge_equals_converting_all_scans_at_once(tmp_path, shards, unsupervised, unlabeled):
    scans = labelled_scans(tmp_path, unlabeled)
    sx.convert(scans, tmp_path / "all.h5samd", pad_value=0.5, unsupervised=unsupervised)
    parts = []
    for k, group in enumerate(shards):
        parts.append(tmp_path / f"shard{k}.h5samd")
        sx.convert([scans[i] for i in group], parts[-1], pad_value=0.5, unsupervised=unsupervised)
    sx.merge_datasets(parts, tmp_path / "merged.h5samd", pad_value=0.5, unsupervised=unsupervised)
    assert_same_files(tmp_path / "merged.h5samd", tmp_path / "all.h5samd")


def test_merge_of_saved_datasets_concatenates_features(tmp_path):
    scans = [make_scan(5, 6, 40, seed=1), make_scan(4, 4, 50, seed=2, labelled=False)]
    first, second = sx.Dataset(scans[:1]), sx.Dataset(scans[1:])
    for ds, k in ((first, 0), (second, 1)):
        ds.Z = np.full((len(ds), 3), k, np.float32)
        ds.save(tmp_path / f"d{k}.h5samd")
    sx.merge_datasets(
        [tmp_path / "d0.h5samd", tmp_path / "d1.h5samd"], tmp_path / "m.h5samd", pad_value=-1.0
    )
    merged = sx.open_dataset(tmp_path / "m.h5samd", lazy=False)
    both = sx.Dataset(scans, pad_value=-1.0)
    np.testing.assert_array_equal(merged.X, both.X)
    assert merged.unsupervised  # the second dataset was saved unlabeled
    assert merged.cube_shapes == [(5, 6), (4, 4)] and merged.scan_lengths == [40, 50]
    np.testing.assert_array_equal(merged.Z, np.repeat([[0.0] * 3, [1.0] * 3], [30, 16], axis=0))
    assert merged.V is None
    with pytest.raises(ValueError, match="Cube 1 is unlabeled"):
        sx.merge_datasets(
            [tmp_path / "d0.h5samd", tmp_path / "d1.h5samd"],
            tmp_path / "s.h5samd",
            unsupervised=False,
        )
    assert not (tmp_path / "s.h5samd").exists()


def test_merge_refuses(tmp_path, pooled_file):
    plain = tmp_path / "plain.h5samd"
    sx.Dataset([make_scan()]).save(plain)
    cases = [
        ([pooled_file, plain], tmp_path / "m.h5samd", ValueError, "no 'Z'"),
        ([pooled_file, plain], plain, ValueError, "is the input file"),
        ([], tmp_path / "m.h5samd", ValueError, "at least one"),
        ([plain], tmp_path / "m.h5sam", ValueError, ".h5samd"),
        ([tmp_path / "missing.h5samd"], tmp_path / "m.h5samd", FileNotFoundError, "missing"),
    ]
    for inputs, output, error, words in cases:
        with pytest.raises(error, match=words):
            sx.merge_datasets(inputs, output)
        assert not (tmp_path / "m.h5samd").exists() and not temporary_files(tmp_path)


def _crafted_dataset(d, **replace):
    """A saved dataset of two cubes (2 x 3 and 3 x 2, 64 samples) with datasets replaced."""
    path = d / "crafted.h5samd"
    sx.Dataset([make_scan(2, 3), make_scan(3, 2, seed=1)]).save(path)
    with h5py.File(path, "a") as f:
        for name, value in replace.items():
            dtype = f[name].dtype
            del f[name]
            f[name] = np.asarray(value, dtype)
    return path


# Bookkeeping that a writer could store but no dataset has: every reader
# refuses it by the same rules, naming the file and the problem.
CRAFTED_DATASETS = {
    "negative cube shape": ({"cube_shapes": [[-2, -3], [3, 2]]}, "shape (-2, -3)"),
    "scan length 0": ({"scanlens": [64, 0]}, "scan length 0"),
    "negative scan length": ({"scanlens": [-64, 64]}, "scan length -64"),
    "infinite resolution": ({"cube_resolutions": [np.inf, 25.0]}, "resolution inf"),
    "negative resolution": ({"cube_resolutions": [-1.0, 25.0]}, "resolution -1.0"),
}


@pytest.mark.parametrize("case", CRAFTED_DATASETS)
def test_dataset_readers_validate_the_bookkeeping(tmp_path, case):
    replace, words = CRAFTED_DATASETS[case]
    path = _crafted_dataset(tmp_path, **replace)
    readers = {
        "eager": lambda: sx.open_dataset(path, lazy=False),
        "lazy": lambda: sx.open_dataset(path, lazy=True),
        "preprocess_file": lambda: sx.preprocess_file(path, tmp_path / "p.h5samd", "detrend"),
        "merge_datasets": lambda: sx.merge_datasets([path], tmp_path / "m.h5samd"),
    }
    for name, read in readers.items():
        with pytest.raises(sx.FileFormatError) as info:
            read()
        assert str(path) in str(info.value) and words in str(info.value), (name, info.value)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["crafted.h5samd"]
    # What datasets do hold stays readable: resolution 0 (a header's default,
    # not recorded), scan lengths longer than the rows of a gated dataset.
    dataset = sx.Dataset([make_scan(resolution_um=0.0)])
    dataset.preprocess("gate", start=0, end=10, inplace=True)
    dataset.save(tmp_path / "g.h5samd")
    for lazy in (False, True):
        opened = sx.open_dataset(tmp_path / "g.h5samd", lazy=lazy)
        assert opened.cube_resolutions_um == [0.0] and opened.scan_lengths == [64]


# ------------------------------------------------------------------ ScanWriter


@pytest.mark.parametrize(
    "labelled, starts, blocks",
    [
        (True, True, [1, 77, 500, 622]),  # blocks across chunk boundaries, one A-scan alone
        (False, False, [1200]),  # everything at once, unlabeled
        (True, False, [40] * 30),  # a grid line at a time
    ],
)
def test_scan_writer_writes_the_file_save_writes(tmp_path, labelled, starts, blocks):
    scan = make_scan(30, 40, 200, seed=4, starts=starts, labelled=labelled)
    scan.save(tmp_path / "saved.h5sam")
    target = tmp_path / "written.h5sam"
    with sx.ScanWriter(
        target, scan.header, labels=scan.labels if labelled else None, starts=scan.starts
    ) as writer:
        first = 0
        for count in blocks:
            rows = scan.data[first : first + count]
            writer.write(rows[0] if count == 1 else rows.astype(np.int16), first=first)
            first += count
            assert writer.rows_written == first and not target.exists()
    assert writer.closed and (tmp_path / "saved.h5sam").read_bytes() == target.read_bytes()
    back = sx.open_scan(target)
    np.testing.assert_array_equal(back.data, scan.data)
    np.testing.assert_array_equal(back.labels.values, scan.labels.values)


@pytest.mark.parametrize(
    "rows, first, words",
    [
        (np.zeros((3, 199), np.int8), None, "shape (count, 200)"),
        (np.zeros((2, 3, 200), np.int8), None, "shape (count, 200)"),
        (np.zeros((1201, 200), np.int8), None, "1201 rows given with 1200 of the 1200"),
        (np.zeros((5, 200), np.int8), 10, "out of order: the next row is 0, got first=10"),
        (np.full((5, 200), 300, np.int16), None, "cannot convert int16 to int8 exactly"),
    ],
)
def test_scan_writer_refuses_bad_blocks_and_stays_usable(tmp_path, rows, first, words):
    scan = make_scan(30, 40, 200, seed=4)
    target = tmp_path / "w.h5sam"
    with sx.ScanWriter(target, scan.header, labels=scan.labels, starts=scan.starts) as writer:
        with pytest.raises(ValueError, match=words.replace("(", r"\(").replace(")", r"\)")):
            writer.write(rows, first=first)
        writer.write(scan.data, first=0)
    np.testing.assert_array_equal(sx.open_scan(target).data, scan.data)


def test_scan_writer_leaves_no_file_unless_complete(tmp_path):
    scan = make_scan(3, 4, 64)
    target = tmp_path / "w.h5sam"
    target.write_bytes(b"the previous file")
    with pytest.raises(ValueError, match="5 of 12 A-scans written; nothing was saved"):
        with sx.ScanWriter(target, scan.header) as writer:
            writer.write(scan.data[:5])
    with pytest.raises(KeyError):  # an error in the block: the write is abandoned
        with sx.ScanWriter(target, scan.header) as writer:
            writer.write(scan.data)
            raise KeyError("acquisition failed")
    writer = sx.ScanWriter(target, scan.header)
    writer.write(scan.data[:7])
    del writer  # dropped without closing
    assert target.read_bytes() == b"the previous file" and not temporary_files(tmp_path)
    with pytest.raises(ValueError, match="closed"):
        with sx.ScanWriter(target, scan.header) as writer:
            writer.abort()
            writer.write(scan.data)
    for bad, error, words in [
        (dict(labels=sx.Labels(np.zeros(5, np.int8))), ValueError, "5 labels for 12 A-scans"),
        (dict(starts=[0, 1]), ValueError, "2 start indices for 12 A-scans"),
        (dict(labels=np.zeros(12, np.int8)), TypeError, "sonivex.Labels"),
    ]:
        with pytest.raises(error, match=words):
            sx.ScanWriter(target, scan.header, **bad)
    with pytest.raises(ValueError, match="h5sam"):
        sx.ScanWriter(tmp_path / "w.h5samd", scan.header)
    with pytest.raises(FileNotFoundError):
        sx.ScanWriter(tmp_path / "missing" / "w.h5sam", scan.header)
    assert target.read_bytes() == b"the previous file" and not temporary_files(tmp_path)


@pytest.mark.slow
def test_ctrl_c_while_writing_piece_by_piece_leaves_no_file(tmp_path):
    import signal
    import subprocess
    import sys
    import time

    code = """
import sys, numpy as np, sonivex as sx
h = sx.Header(nlines=100000, cols=100, scanlen=100, sample_rate_mhz=100.0)
with sx.ScanWriter(sys.argv[1], h) as w:
    block = np.ones((100, 100), np.int8)
    print("writing", flush=True)
    while True:
        w.write(block)
"""
    target = tmp_path / "w.h5sam"
    child = subprocess.Popen(
        [sys.executable, "-c", code, str(target)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    assert child.stdout.readline() == "writing\n"
    time.sleep(0.3)
    child.send_signal(signal.SIGINT)
    _, stderr = child.communicate(timeout=30)
    assert child.returncode != 0 and "KeyboardInterrupt" in stderr
    assert not target.exists() and not temporary_files(tmp_path)


@pytest.mark.slow
def test_writing_and_converting_hold_a_block_whatever_the_size(tmp_path, sized_scans):
    """Peak memory of writing a scan piece by piece and of converting it, for 24 and 96 MiB
    of samples: neither holds the samples (nor the float32 copy, four times their size)."""
    write = """
        import numpy as np, sonivex as sx
        scan = sx.open_scan(sys.argv[1])
        reset_peak()
        with sx.ScanWriter(sys.argv[2], scan.header, labels=scan.labels) as out:
            for first, block in scan.blocks((2 << 20) // scan.scanlen):  # 2 MiB at a time
                out.write(block, first=first)
        """
    convert = """
        import sonivex as sx
        reset_peak()
        sx.convert([sys.argv[1]], sys.argv[2])
        """
    # The writer: a third of the larger scan's samples; the converter: two thirds (its writer
    # batches eight float32 chunks per thread, whatever the input).
    for code, suffix, bound in ((write, "h5sam", 32 << 20), (convert, "h5samd", 64 << 20)):
        small, large = peaks = [
            peak_rss(code, path, tmp_path / f"out{k}.{suffix}")
            for k, path in enumerate(sized_scans)
        ]
        assert large < bound, (suffix, peaks)
        assert large - small < 8 << 20, (suffix, peaks)
    assert (tmp_path / "out1.h5sam").read_bytes() == sized_scans[1].read_bytes()


def test_every_writer_writes_the_same_bytes_for_the_same_content(tmp_path):
    """HDF5 records when each object was last changed unless told not to: two saves a second
    apart would differ."""
    import time

    pytest.importorskip("dask")
    import sonivex.dask as sxd

    scans = [tmp_path / f"s{k}.h5sam" for k in range(2)]
    for k, path in enumerate(scans):
        make_scan(6, 5, 64 + 16 * k, seed=k).save(path)
    scan = sx.open_scan(scans[0], lazy=False)
    source = tmp_path / "pooled.h5samd"
    sx.convert(scans, source)

    def write_all(d):
        d.mkdir()
        scan.save(d / "saved.h5sam")
        _sonivex.io.write_h5sam(
            str(d / "native.h5sam"), scan.data, scan.header.native, scan.labels.native, scan.starts
        )
        with sx.ScanWriter(
            d / "piecewise.h5sam", scan.header, labels=scan.labels, starts=scan.starts
        ) as w:
            w.write(scan.data)
        sx.convert(scans, d / "converted.h5samd")
        sx.open_dataset(source, lazy=False).save(d / "saved.h5samd")
        sx.merge_datasets([source, source], d / "merged.h5samd")
        sx.preprocess_file(source, d / "envelope.h5samd", "envelope")
        sxd.convert(scans, d / "dask.h5samd")
        sxd.to_h5samd(sxd.read_dataset(source), d / "dask_x.h5samd", like=source)
        return d

    first = write_all(tmp_path / "a")
    time.sleep(1.1)  # the times HDF5 would record count in seconds
    second = write_all(tmp_path / "b")
    names = sorted(p.name for p in first.iterdir())
    assert len(names) == 9
    for name in names:
        assert (first / name).read_bytes() == (second / name).read_bytes(), name
    assert (first / "saved.h5sam").read_bytes() == (first / "piecewise.h5sam").read_bytes()


# ------------------------------------------------------------ float16 storage of X


def test_float16_storage_reads_back_rounded_through_every_reader(tmp_path, pooled_file):
    """Files whose X is stored as float16 (preprocessing, merging, converting) read back as
    float32 holding NumPy's float16 rounding of the float32 rows, through every reader;
    loaders visit them in the float32 file's order."""
    import xarray as xr

    import sonivex.dask

    wide, half = tmp_path / "wide.h5samd", tmp_path / "half.h5samd"
    steps = [("bandpass", {"low_hz": 5e6, "high_hz": 60e6, "fs_hz": 250e6})]
    sx.preprocess_file(pooled_file, wide, steps=steps)
    sx.preprocess_file(pooled_file, half, steps=steps, dtype="float16")
    merged = tmp_path / "merged.h5samd"
    sx.merge_datasets([wide], merged, dtype=np.float16)
    x32_all = sx.open_dataset(wide, lazy=False).X
    expected = x32_all.astype(np.float16).astype(np.float32)
    assert not np.array_equal(expected, x32_all)  # the rounding shows
    assert half.stat().st_size < 0.7 * wide.stat().st_size
    for path in (half, merged):
        eager = sx.open_dataset(path, lazy=False)
        np.testing.assert_array_equal(eager.X, expected)
        np.testing.assert_array_equal(
            eager.Z, sx.open_dataset(wide, lazy=False).Z
        )  # Z stays float32
        lazy = sx.open_dataset(path, lazy=True)
        rows = np.array([1500, 3, 3, 999, 0], np.int64)
        np.testing.assert_array_equal(lazy.X[rows], expected[rows])
        np.testing.assert_array_equal(lazy.X[17:1210], expected[17:1210])
        assert lazy.X.dtype == np.float32
        np.testing.assert_array_equal(sonivex.dask.read_dataset(path).compute(), expected)
        with xr.open_dataset(path, engine="sonivex") as opened:
            np.testing.assert_array_equal(opened["X"].values, expected)
    # Loaders of the two files: the same batches, rounded.
    lazy32, lazy16 = (sx.open_dataset(p, lazy=True) for p in (wide, half))
    for ds in (lazy32, lazy16):
        ds.split(0.3, seed=0, groups="cube")
    for make in (
        lambda ds: ds.loader(64, seed=3, return_indices=True),
        lambda ds: ds.tiles(5, (4, 5), seed=3, return_indices=True),
    ):
        pairs = zip(make(lazy32), make(lazy16), strict=True)
        for (x32, y32, i32), (x16, y16, i16) in pairs:
            assert x16.dtype == np.float32
            np.testing.assert_array_equal(i16, i32)
            np.testing.assert_array_equal(y16, y32)
            np.testing.assert_array_equal(x16, x32.astype(np.float16).astype(np.float32))
    # Converting int8 scans: every sample exact in float16.
    scans = [tmp_path / f"s{k}.h5sam" for k in range(2)]
    for k, p in enumerate(scans):
        make_scan(20, 30, 200, seed=k).save(p)
    sx.convert(scans, tmp_path / "c32.h5samd", pad_value=0.5)
    sx.convert(scans, tmp_path / "c16.h5samd", pad_value=0.5, dtype="float16")
    np.testing.assert_array_equal(
        sx.open_dataset(tmp_path / "c16.h5samd", lazy=False).X,
        sx.open_dataset(tmp_path / "c32.h5samd", lazy=False).X,
    )


def test_float16_storage_refusals(tmp_path, pooled_file):
    scan = tmp_path / "s.h5sam"
    make_scan(4, 5, 50).save(scan)
    out = tmp_path / "out.h5samd"
    for dtype in ("float64", "int8", np.float64, "half precision"):
        with pytest.raises(ValueError, match="dtype must be 'float32' or 'float16', got"):
            sx.convert(scan, out, dtype=dtype)
        with pytest.raises(ValueError, match="dtype must be 'float32' or 'float16', got"):
            sx.merge_datasets([pooled_file], out, dtype=dtype)
    # A value float16 cannot hold stops the write: no output, no temporary file.
    before = set(tmp_path.iterdir())
    short = tmp_path / "short.h5sam"
    make_scan(4, 5, 40).save(short)
    with pytest.raises(ValueError, match=r"row 20, column 40 holds 70000, beyond float16"):
        sx.convert([scan, short], out, pad_value=70000.0, dtype="float16")
    scaled = [("normalize", {"mode": "max"}), ("moving_average", {"window": 1})]
    sx.preprocess_file(pooled_file, out, steps=scaled, dtype="float16")  # in range: written
    big = tmp_path / "big.h5samd"
    ds = sx.Dataset([make_scan(3, 4, 30)])
    ds.X[1, 2] = 1e6
    ds.save(big)
    with pytest.raises(ValueError, match=r"row 1, column 2 holds 1e\+06, beyond float16"):
        sx.merge_datasets([big], tmp_path / "big16.h5samd", dtype="float16")
    assert set(tmp_path.iterdir()) == before | {short, out, big}
