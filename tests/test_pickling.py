import copy
import multiprocessing
import pickle

import numpy as np
import pytest

import _sonivex as sx
import sonivex
import spawn_workers
from scan_helpers import make_scan


def assert_same_labels(a, b):
    np.testing.assert_array_equal(a.labels, b.labels)
    assert a.labels.dtype == b.labels.dtype and a.label_names == b.label_names


def assert_same_scan(a, b):
    assert a.loaded == b.loaded and len(a) == len(b) and a.path == b.path
    assert a.header == b.header and a.header.json_str() == b.header.json_str()
    assert_same_labels(a.samlabels, b.samlabels)
    assert (a.starts is None) == (b.starts is None)
    if a.starts is not None:
        np.testing.assert_array_equal(a.starts, b.starts)
    if a.loaded:
        np.testing.assert_array_equal(a.data, b.data)


def assert_same_dataset(a, b):
    np.testing.assert_array_equal(a.X, b.X)
    assert (a.labels is None) == (b.labels is None)
    if a.labels is not None:
        assert_same_labels(a.labels, b.labels)
    for name in (
        "cube_shapes",
        "cube_resolutions",
        "scanlens",
        "pad_value",
        "unsupervised",
        "shuffled",
    ):
        assert getattr(a, name) == getattr(b, name), name
    for name in ("Z", "V", "train_indices", "test_indices"):
        x, y = getattr(a, name), getattr(b, name)
        assert (x is None) == (y is None) and (x is None or np.array_equal(x, y)), name


def odd_header():
    return sx.SAMHeader(
        4,
        3,
        16,
        123.25,
        -7,
        0.1,
        interpolated=True,
        quality=False,
        mode="echo",
        transducer_in="in",
        transducer_through="thru",
        cellid="c1",
        downsample_factor=3,
        extra={
            "i": -(2**62),
            "f": 1e-300,
            "b": True,
            "s": "[not json",
            "j": "[1, 2]",
            "l": [1, {"x": 2}],
        },
    )


@pytest.fixture
def dataset():
    ds = sx.SAMDataset([make_scan(3, 4, 16, seed=1), make_scan(2, 2, 10, seed=2)], pad_value=0.1)
    ds.Z = np.arange(32, dtype=np.float32).reshape(16, 2)
    ds.V = np.ones((16, 3), np.float32)
    ds.train_indices = [5, 1, 2]
    ds.test_indices = np.array([7, 0], np.int64)
    ds.shuffled = True
    return ds


ROUND_TRIPS = {
    "pickle": lambda obj: pickle.loads(pickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL)),
    "pickle protocol 2": lambda obj: pickle.loads(pickle.dumps(obj, protocol=2)),
    "deepcopy": copy.deepcopy,
    "copy": copy.copy,
}


@pytest.mark.parametrize("round_trip", ROUND_TRIPS)
def test_round_trips_are_exact_and_independent(tmp_path, dataset, round_trip):
    trip = ROUND_TRIPS[round_trip]
    h = odd_header()
    h2 = trip(h)
    assert h2 == h and h2.json_str() == h.json_str() and h2.extra["j"] == [1, 2]
    h2.cellid = "other"
    assert h.cellid == "c1"

    for labels in (sx.SAMLabels([0, 1, -1, 5], ["Healthy", "a"]), sx.SAMLabels()):
        assert_same_labels(trip(labels), labels)

    eager = make_scan()
    eager.path = "somewhere.h5sam"
    eager_copy = trip(eager)
    assert_same_scan(eager_copy, eager)
    eager_copy.data[0, 0] = ~eager.data[0, 0]
    assert eager_copy.data[0, 0] != eager.data[0, 0]

    path = tmp_path / "s.h5sam"
    make_scan(seed=9).to_h5sam(str(path))
    deferred = sx.SAMScan(str(path), mmap=True)
    deferred.header.cellid = "changed after opening"
    deferred.starts = None
    deferred_copy = trip(deferred)
    assert not deferred_copy.loaded and not deferred.loaded
    assert_same_scan(deferred_copy, deferred)
    np.testing.assert_array_equal(deferred_copy.data, sx.SAMScan(str(path)).data)

    ds_copy = trip(dataset)
    assert_same_dataset(ds_copy, dataset)
    ds_copy.X[0, 0] = 1e6
    assert dataset.X[0, 0] != 1e6


def test_public_objects_keep_what_they_know():
    ds = sonivex.Dataset(
        [sonivex.Scan(make_scan().data, sonivex.Header.from_native(make_scan().header))]
    )
    again = pickle.loads(pickle.dumps(ds))
    assert again.sample_rate_mhz == ds.sample_rate_mhz == 200.0
    np.testing.assert_array_equal(again.X, ds.X)
    assert repr(again) == repr(ds)


def test_a_deferred_scan_whose_file_changed_is_refused(tmp_path):
    path = tmp_path / "s.h5sam"
    make_scan(3, 4).to_h5sam(str(path))
    state = pickle.dumps(sx.SAMScan(str(path), mmap=True))
    make_scan(2, 4).to_h5sam(str(path))
    with pytest.raises(RuntimeError, match="holds 8 A-scans, the pickled scan 12"):
        pickle.loads(state)
    path.unlink()
    with pytest.raises(RuntimeError, match="s.h5sam"):
        pickle.loads(state)


@pytest.mark.parametrize("cls", [sx.SAMHeader, sx.SAMLabels, sx.SAMScan, sx.SAMDataset])
def test_foreign_states_are_refused(cls):
    blank = cls.__new__(cls)
    with pytest.raises(ValueError, match="not a state of this version"):
        blank.__setstate__((99,))
    with pytest.raises(TypeError):
        blank.__setstate__([1])
    state = cls().__getstate__()
    with pytest.raises(ValueError):
        blank.__setstate__((2, *state[1:]))


def test_objects_cross_a_spawned_process_pool(tmp_path, dataset):
    path = tmp_path / "s.h5sam"
    make_scan(seed=4).to_h5sam(str(path))
    header, labels, eager = odd_header(), sx.SAMLabels([0, 1], ["healthy", "a"]), make_scan()
    public_scan = sonivex.open_scan(path)
    objects = [header, labels, eager, sx.SAMScan(str(path), mmap=True), dataset, public_scan]
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        back = pool.map(spawn_workers.echo, objects)
        in_worker = pool.apply(spawn_workers.deferred_scan_in_worker, (public_scan,))
    assert back[0] == header and back[0].json_str() == header.json_str()
    assert_same_labels(back[1], labels)
    assert_same_scan(back[2], eager)
    assert_same_scan(back[3], objects[3]) and not back[3].loaded
    assert_same_dataset(back[4], dataset)
    assert isinstance(back[5], sonivex.Scan) and not back[5].loaded and back[5].path == path
    assert in_worker[:2] == (False, 12) and not public_scan.loaded
    np.testing.assert_array_equal(in_worker[2], sx.SAMScan(str(path)).data)
