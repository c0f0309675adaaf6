import warnings

import numpy as np
import pytest

import _sonivex
import sonivex as sx

from .conftest import FILE_STRATEGIES, make_scan


@pytest.fixture
def dataset():
    # 12 + 20 rows; classes healthy / crack / unlabeled in every cube.
    return sx.Dataset([make_scan(3, 4, 64, seed=1), make_scan(4, 5, 48, seed=2)], pad_value=0.5)


def test_pooling_equals_the_native_dataset(dataset):
    a, b = make_scan(3, 4, 64, seed=1), make_scan(4, 5, 48, seed=2)
    native = _sonivex.SAMDataset([a.native, b.native], 0.5)
    np.testing.assert_array_equal(dataset.X, native.X)
    assert len(dataset) == 32 and dataset.maxlen == 64 and dataset.n_cubes == 2
    assert dataset.labels == sx.Labels.from_native(native.labels)
    assert dataset.cube_shapes == [(3, 4), (4, 5)] and dataset.scan_lengths == [64, 48]
    assert dataset.cube_resolutions_um == [25.0, 25.0] and dataset.sample_rate_mhz == 100.0
    np.testing.assert_array_equal(dataset.cube_ids, native.handler_ids)
    np.testing.assert_array_equal(dataset.cube_X(1), native.get_cube_X(1))
    np.testing.assert_array_equal(dataset.cube_labels(0), native.get_cube_labels(0))
    assert dataset.pad_value == 0.5 and not dataset.unsupervised


@pytest.mark.parametrize(
    "header, quantity, values",
    [
        ({"sample_rate_mhz": 250.0}, "sample rates", ("100 MHz", "250 MHz")),
        ({"tzero_ns": 900}, "tzero", ("100 ns", "900 ns")),
        ({"downsample_factor": 2}, "downsample factors", ("x1", "x2")),
    ],
)
def test_pooling_different_acquisitions_warns_naming_scans_and_values(
    tmp_path, header, quantity, values
):
    path = tmp_path / "odd.h5sam"
    make_scan(seed=5, **header).save(path)
    scans = [make_scan(seed=4), sx.open_scan(path)]
    with pytest.warns(UserWarning, match=quantity) as record:
        dataset = sx.Dataset(scans)
    message = str(record[0].message)
    assert "scan 0" in message and "odd.h5sam" in message and all(v in message for v in values)
    assert dataset.sample_rate_mhz == (None if "sample_rate_mhz" in header else 100.0)
    with pytest.warns(UserWarning, match=quantity):
        sx.convert([scan_path(tmp_path, "a", make_scan(seed=4)), path], tmp_path / "out.h5samd")


def scan_path(tmp_path, name, scan):
    path = tmp_path / f"{name}.h5sam"
    scan.save(path)
    return path


def test_pooling_alike_scans_is_silent():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        sx.Dataset([make_scan(seed=1), make_scan(seed=2)])


def test_split_sizes_order_and_reproducibility(dataset):
    dataset.split(0.25, seed=3)
    train, test = dataset.train_indices, dataset.test_indices
    assert (len(train), len(test)) == (24, 8) and dataset.shuffled
    assert sorted(np.concatenate([train, test]).tolist()) == list(range(32))
    dataset.split(0.25, seed=3)
    np.testing.assert_array_equal(dataset.test_indices, test)
    dataset.split(5, shuffle=False)
    assert dataset.test_indices.tolist() == list(range(27, 32)) and not dataset.shuffled
    assert dataset.train_indices.tolist() == list(range(27))


def test_stratified_split_keeps_class_shares(dataset):
    dataset.split(0.5, seed=0, stratify=True)
    y = dataset.label_values()
    share = np.bincount(y + 1) / 2  # 11, 11 and 10 rows of unlabeled, healthy, crack
    for subset in (dataset.train_indices, dataset.test_indices):
        counts = np.bincount(y[subset] + 1, minlength=3)
        assert (np.floor(share) <= counts).all() and (counts <= np.ceil(share)).all()
    dataset.split(0.5, seed=0, stratify=dataset.cube_ids)
    assert np.bincount(dataset.cube_ids[dataset.test_indices]).tolist() == [6, 10]


@pytest.mark.parametrize(
    "kw, error",
    [
        ({"test_size": 0.0}, ValueError),
        ({"test_size": 1.0}, ValueError),
        ({"test_size": 32}, ValueError),  # nothing left to train on
        ({"test_size": True}, TypeError),
        ({"test_size": "0.2"}, TypeError),
        ({"stratify": True, "shuffle": False}, ValueError),
        ({"stratify": [0, 1]}, ValueError),  # one group per row
    ],
)
def test_split_refuses(dataset, kw, error):
    with pytest.raises(error):
        dataset.split(**kw)


def test_batches_cover_the_subset_with_matching_labels(dataset):
    dataset.split(0.25, seed=1)
    seen = []
    for X, y in dataset.batches(5, "train", shuffle=True, seed=2):
        rows = [int(np.flatnonzero((dataset.X == x).all(axis=1))[0]) for x in X]
        np.testing.assert_array_equal(y, dataset.labels.values[rows])
        assert X.dtype == np.float32 and y.dtype == np.int64 and len(X) <= 5
        seen += rows
    assert sorted(seen) == sorted(dataset.train_indices.tolist())
    assert [len(X) for X, _ in dataset.batches(5, "all", drop_last=True)] == [5] * 6
    assert list(dataset.batches(4, "test"))[0][0].shape == (4, 64)


def test_batches_of_an_unsupervised_dataset_are_unlabeled():
    dataset = sx.Dataset([make_scan(labelled=False)])
    assert dataset.unsupervised and dataset.labels is None
    ((X, y),) = dataset.batches(100, "all")
    assert X.shape == (12, 64) and (y == -1).all()


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda d: list(d.batches(0)), ValueError, "at least 1"),
        (lambda d: list(d.batches(4, "validation")), ValueError, "'train', 'test', 'all'"),
        (lambda d: setattr(d, "train_indices", [0, 99]), IndexError, "0..31"),
        (lambda d: d.preprocess("lp", cutoff_hz=1e6), ValueError, "'lowpass', 'bandpass'"),
        (lambda d: d.preprocess("lowpass", cuttoff_hz=1e6), TypeError, "unexpected cuttoff_hz"),
        (lambda d: d.preprocess("savgol", window_length=-3), ValueError, "at least 1"),
        (lambda d: d.preprocess("normalize", mode="MAX"), ValueError, "'max', 'zscore'"),
    ],
)
def test_dataset_refuses(dataset, call, error, match):
    with pytest.raises(error, match=match):
        call(dataset)


# Every strategy, and a filter whose fs_hz comes from the scans' headers.
@pytest.mark.parametrize(
    "strategy, params", FILE_STRATEGIES + [("bandpass", {"low_hz": 5e6, "high_hz": 30e6})]
)
def test_preprocess_equals_the_preprocessing_function(dataset, strategy, params):
    X = dataset.X.copy()
    function_params = dict(params)
    if strategy == "bandpass":
        function_params.setdefault("fs_hz", 100e6)
    expected = getattr(sx.preprocessing, strategy)(X, **function_params)
    processed = dataset.preprocess(strategy, **params)
    np.testing.assert_array_equal(processed.X, expected)
    np.testing.assert_array_equal(dataset.X, X)  # the copy form leaves the dataset alone
    assert dataset.preprocess(strategy, inplace=True, **params) is None
    np.testing.assert_array_equal(dataset.X, expected)


def test_preprocess_needs_fs_when_the_rate_is_unknown(dataset, tmp_path):
    dataset.native.save(str(tmp_path / "d.h5samd"))  # a file that does not record the rate
    opened = sx.open_dataset(tmp_path / "d.h5samd", lazy=False)
    assert opened.sample_rate_mhz is None and opened.cube_headers is None
    with pytest.raises(TypeError, match="needs fs_hz"):
        opened.preprocess("bandpass", low_hz=5e6, high_hz=30e6)
    opened.preprocess("bandpass", low_hz=5e6, high_hz=30e6, fs_hz=100e6, inplace=True)


def test_features_copy_and_repr(dataset):
    dataset.Z = np.arange(64, dtype=np.float64).reshape(32, 2)
    assert dataset.Z.dtype == np.float32 and dataset.cube_Z(1).shape == (4, 5, 2)
    dataset.split(0.25, seed=0)
    copy = dataset.copy()
    copy.X[0, 0] = 99.0
    assert dataset.X[0, 0] != 99.0 and copy.sample_rate_mhz == 100.0
    np.testing.assert_array_equal(copy.test_indices, dataset.test_indices)
    text = repr(dataset)
    for part in (
        "32 A-scans x 64 samples",
        "100 MHz",
        "padded with 0.5",
        "0: 3 x 4 x 64",
        "crack 10",
        "24 train, 8 test, shuffled",
        "Z (32, 2)",
    ):
        assert part in text
